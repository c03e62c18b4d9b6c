// The cloud client started on a real store for a test: the service and time-server doubles,
// settings pointing at them, a start-up record, and helpers to read the client's log and set
// the local user's rows. The service double speaks TLS and a sealing cipher protects the record's
// secrets, as the platform's does in the programs. The client and the time service live for the
// whole process, so each test needs a process of its own (CTest runs every test so).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Client.h"
#include "Crypto.h"
#include "HttpServiceDouble.h"
#include "TimeServerDouble.h"
#include "TransportTestSupport.h"

namespace transporttest {

class ClientFixture : public ::testing::Test {
  protected:
    ClientFixture();
    void SetUp() override;
    void TearDown() override;

    // Starts the client with params; fails the test unless it returns 1000.
    void Start();
    void Stop();
    QZClient::Client& client() { return QZClient::Client::GetClient(); }
    // The client's own log file so far (after Stop: all of it).
    std::string ClientLog();
    // Sets a row of the key/value table and commits it; a secret of the local user record
    // goes through the installed cipher, as the record stores it.
    void SetKey(const std::string& key, const std::string& value);
    std::string Key(const std::string& key);
    // The row as stored, secret or not, and its writing as it is.
    std::string RawKey(const std::string& key);
    void SetRawKey(const std::string& key, const std::string& value);

    std::string folder;
    LoopbackSettings settings;
    HttpServiceDouble server;
    TimeServerDouble timeServer;
    QZClient::QZInitParams params;
    bool started = false;
    // Set before SetUp: a cipher of secure values is installed (else the store's built-in
    // encoding, under which no secret is kept): this one, or the fixture's own sealing cipher.
    bool withCipher = true;
    QZUtil::Crypto* cipher = nullptr;
};

}  // namespace transporttest
