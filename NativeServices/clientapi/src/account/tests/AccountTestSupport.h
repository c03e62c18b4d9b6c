// The account on a started client: the service double on a loopback port, a real store file,
// model type 2 ("MACZRPM"), the platform's cipher for the secrets, and helpers to script
// replies from the schema's messages, read the requests the double received and look at the
// file's rows.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Account.h"
#include "ClientTestSupport.h"
#include "envelope/envelope.pb.h"

namespace accounttest {

class AccountFixture : public transporttest::ClientFixture {
  public:
    // Envelopes the double answers with.
    static envelope::EnvelopeResponseV1 Reply(const google::protobuf::Message& payload);
    static envelope::EnvelopeResponseV1 RawReply(const std::string& payload);
    static envelope::EnvelopeResponseV1 ServiceError(const std::string& code, bool framework);
    // A sign-in's reply: the account with that id and the token.
    static envelope::EnvelopeResponseV1 SignedInReply(const std::string& token,
                                                      int64_t accountId = 4242);

  protected:
    void SetUp() override;

    QZClient::Account& account() { return client().account(); }
    // The record's text under a key, as GetLocalUserInfo reads it.
    std::string Stored(const std::string& key);

    // The reply goes out only after ms: time for the test to act while the call waits.
    void ScriptHeld(const std::string& command, const envelope::EnvelopeResponseV1& reply, int ms);

    // The payloads the double received for the command, parsed.
    template <class Message>
    std::vector<Message> Requests(const std::string& command) {
        std::vector<Message> out;
        for (const envelope::EnvelopeRequestV1& sent : server.envelopes()) {
            if (sent.command() == command) {
                out.emplace_back();
                out.back().ParsePartialFromString(sent.payload());
            }
        }
        return out;
    }
    long Sent(const std::string& command);

    // Rows as a registered device, and as a signed-in user on it.
    void RegisteredDevice();
    void SignedIn();

    // The rows of a key as the file holds them, through a connection of the test's own.
    std::vector<std::string> Rows(const std::string& key);
    // Counts from now on the rows the store inserts for the key (a key of letters only).
    void WatchWrites(const std::string& key);
    int Writes(const std::string& key);
    int RowCount();
    // The database file's bytes with its journal's.
    std::string DatabaseBytes();
    std::string DatabasePath() const;

    // The key's rows opened with the cipher the client stores secrets with; a row that is not
    // in the cipher's current form, or that holds its text in the clear, fails the test.
    std::vector<std::string> SealedRows(const std::string& key);
};

}  // namespace accounttest
