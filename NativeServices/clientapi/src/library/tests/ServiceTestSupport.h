// The library's calls to the cloud service on a started client: the service double on a
// loopback port, a real store file, the sync service's stand-ins (queue and merge), and
// helpers to script replies, read the requests the double received and look at the file.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "envelope/envelope.pb.h"

namespace librarytest {

class ServiceFixture : public transporttest::ClientFixture {
  public:
    static envelope::EnvelopeResponseV1 Reply(const google::protobuf::Message& payload);
    static envelope::EnvelopeResponseV1 RawReply(const std::string& payload);

  protected:
    void SetUp() override;
    void TearDown() override;

    // A library item (with its catalogue record under "item", sharing its identifier) and its
    // state for the EAN, committed; returns the item's identifier.
    std::string addProduct(const std::string& ean, const std::string& deliveryId,
                           bool sideloaded = false);
    // Commits and empties the row cache.
    void flush();
    // Deletes the key's rows of the key/value table.
    void removeKey(const std::string& key);

    // The request envelopes of the command, and their payloads parsed.
    std::vector<envelope::EnvelopeRequestV1> Sent(const std::string& command);
    template <class Message>
    std::vector<Message> Requests(const std::string& command) {
        std::vector<Message> out;
        for (const envelope::EnvelopeRequestV1& sent : Sent(command)) {
            out.emplace_back();
            out.back().ParsePartialFromString(sent.payload());
        }
        return out;
    }

    std::string DatabasePath() const;
    // A column of one stored row, "<NULL>" when unset, "" when the row is missing.
    std::string stored(const std::string& table, const std::string& uid, const std::string& column);
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    int rowCount(const std::string& table);
};

}  // namespace librarytest
