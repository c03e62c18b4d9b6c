// The client's start-up and shutdown on a real store, with the doubles for the service and
// the time server and the account and sync stand-ins.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "Librarian.h"
#include "MachineClock.h"
#include "StandIns.h"
#include "TestSupport.h"
#include "TimeService.h"

namespace {

using QZClient::Client;
using transporttest::ClientFixture;

// True for a file and a folder alike; a failure of stat for whatever reason counts as absent.
bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Unlike a fixture that starts the client in SetUp, this one leaves Start() to each test, because
// many of them change params first or look at the client before it runs.
class ClientTest : public ClientFixture {
  protected:
    // Rows of a table as a second connection sees them; -1 when the table does not exist.
    int CountRows(const std::string& table) {
        // The path is folder plus default name with nothing between, so this works only while
        // params keep a folder that ends in a separator and the default file name.
        sqlite3* db = nullptr;
        sqlite3_open_v2((params.databaseFolder + "QZDatabase.db3").c_str(), &db,
                        SQLITE_OPEN_READONLY, nullptr);
        // The client's own threads may be writing: wait for them rather than read nothing.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        int count = -1;
        // The argument is pasted behind FROM, so it may carry a WHERE clause, as the time exchange
        // test uses it. A missing table makes the prepare fail and leaves the count at -1, which
        // keeps it apart from an empty table's 0.
        if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
        }
        // The statement goes first, since SQLite will not close a connection that still has one
        // open. Finalizing a null statement, after a failed prepare, does nothing.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }
};

TEST_F(ClientTest, StartUpAndShutdownLinesComeInOrder) {
    Start();
    Stop();
    std::string text = qztest::ReadFile(params.dataFolder + "/QZClientLog.txt");
    const char* const lines[] = {
        "=======================================",
        "ClientAPI is being initialized",
        "/data/QZClientLog.txt",
        "Pulsing TimeService",
        "---------------------------------------",
        "ClientAPI is shutting down",
        "Shutting down...",
        "ThreadExitEvent detected, so terminating self",
        "Completed shutting down.",
        "ClientAPI has completed shutting down",
        "=======================================",
    };
    size_t position = 0;
    for (const char* line : lines) {
        // Each search starts just behind the previous match, which is what checks the order. Other
        // lines may stand in between, and the row of equals signs, listed first and last, has to
        // be found twice.
        size_t found = text.find(line, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        position = found + 1;
    }
}

// A client started again in this process (after a sign-out) has its time exchanges again: the
// worker its shutdown joined is replaced at the next start-up. (Before, none ran again.)
TEST_F(ClientTest, AClientStartedAgainExchangesTimeAgain) {
    // The count is a total since the time server double began, not since the last call, so a
    // caller that wants a new exchange asks for the earlier count plus one.
    auto waitForDatagrams = [this](size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (timeServer.datagramCount() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return timeServer.datagramCount() >= count;
    };
    Start();
    ASSERT_TRUE(waitForDatagrams(1));
    Stop();
    QZClient::TimeService* clock = QZClient::TimeService::GetInstance();
    EXPECT_FALSE(clock->IsWorkerRunning());
    // Taken after the shutdown has joined the worker, so no exchange of the first run can still
    // raise it and be mistaken for one of the second.
    size_t before = timeServer.datagramCount();
    // Later by more than the least time between two exchanges.
    timeval later{};
    gettimeofday(&later, nullptr);
    // One hour ahead. The clock is frozen before the second Start(), so the new worker already
    // sees the later time when it decides whether an exchange is due.
    later.tv_sec += 3600;
    QZClient::MachineClock::FreezeForTests(later);
    Start();
    EXPECT_TRUE(clock->IsWorkerRunning());
    EXPECT_TRUE(waitForDatagrams(before + 1)) << "no exchange after the second start-up";
    Stop();
    // The frozen clock is shared by the process; left in place, it would reach into the tests that
    // follow.
    QZClient::MachineClock::UseSystemClock();
}

// The clock's first exchange commits the row cache; a test begins only after it, so rows the
// test leaves pending stay pending however slowly the exchange comes.
TEST_F(ClientTest, StartReturnsOnceTheFirstTimeExchangeIsStored) {
    transporttest::TimeServerDouble::Behaviour slow;
    // The reply is held back for 300 ms, so a Start() that did not wait for it would return before
    // the row exists and the count below would not be 1.
    slow.transitMs = 300;
    timeServer.SetBehaviour(slow);
    Start();
    EXPECT_EQ(CountRows("qz_internal WHERE qz_uid = 'TimeService_lastSyncTime'"), 1);
    EXPECT_GE(timeServer.datagramCount(), 1u);
}

TEST_F(ClientTest, AnIncompleteRecordIsRefusedBeforeAnythingStarts) {
    struct Case {
        const char* what;
        void (*spoil)(QZClient::QZInitParams&);
    };
    const Case cases[] = {
        {"source", [](QZClient::QZInitParams& p) { p.sourceId.clear(); }},
        {"version", [](QZClient::QZInitParams& p) { p.clientVersion.clear(); }},
        {"name", [](QZClient::QZInitParams& p) { p.deviceName.clear(); }},
        {"proxy", [](QZClient::QZInitParams& p) { p.netProxy = nullptr; }},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so exactly one field is missing at a time and the refusal
        // can be traced to it.
        QZClient::QZInitParams spoilt = params;
        c.spoil(spoilt);
        ReturnCode rc = client().Initialize(spoilt);
        EXPECT_EQ(rc, kReturnCode_IllegalArgumentException) << c.what;
        // Nothing said beyond the code itself.
        EXPECT_EQ(rc.GetInfo(), QZ_RC(kReturnCode_IllegalArgumentException).GetInfo()) << c.what;
    }
    // Looked at after the last case: none of the refused calls got as far as creating the log or
    // the database.
    EXPECT_FALSE(Exists(params.dataFolder + "/QZClientLog.txt"));
    EXPECT_FALSE(Exists(params.databaseFolder + "QZDatabase.db3"));
    EXPECT_EQ(client().GetDefaultProxy(), nullptr);
    EXPECT_FALSE(client().IsNetworkActive());
}

TEST_F(ClientTest, AModelOutsideOneToFourIsRefusedAfterTheStoreOpens) {
    // The values lie just outside the range on both sides, plus a negative one. This check comes
    // later than those for the missing fields: the store is already open and the source identifier
    // written, but there is no transport yet.
    for (int model : {0, 5, -1}) {
        params.modelType = model;
        ReturnCode rc = client().Initialize(params);
        EXPECT_EQ(rc, kReturnCode_IllegalArgumentException) << model;
        EXPECT_EQ(rc.GetInfo(), "missing parameters in initParams");
        EXPECT_TRUE(Exists(params.databaseFolder + "QZDatabase.db3"));
        EXPECT_EQ(Key("sourceId"), "source-A");
        EXPECT_EQ(client().GetDefaultProxy(), nullptr);
        // A refused start leaves the store open, so it is shut down before the next round
        // initializes again.
        client().Shutdown(false);
    }
    EXPECT_NE(qztest::ReadFile(params.dataFolder + "/QZClientLog.txt")
                  .find("missing parameters in initParams"),
              std::string::npos);
    // The account is not written in any of the three rounds, so a refused model leaves no device
    // record behind.
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), 0UL);
}

TEST_F(ClientTest, FoldersAndTheDatabasePath) {
    params.dataFolder = folder + "/a/b";
    ::mkdir((folder + "/a").c_str(), 0777);
    ::mkdir((folder + "/a/b").c_str(), 0777);
    params.databaseFolder = folder + "/db";  // no separator: the name is appended as it is
    Start();
    // A data folder without a final separator gets one, and the log folder comes out the same as
    // the data folder here.
    EXPECT_EQ(client().dataFolder(), folder + "/a/b/");
    EXPECT_EQ(client().logFolder(), folder + "/a/b/");
    EXPECT_TRUE(Exists(folder + "/a/b/QZClientLog.txt"));
    EXPECT_TRUE(Exists(folder + "/dbQZDatabase.db3"));
    Stop();

    // A backslash at the end counts as a separator too, so nothing is added. The log folder is now
    // set by itself and gets its own slash, and the named database file replaces the default one.
    params.dataFolder = folder + "/a/b\\";
    params.logFolder = folder + "/a";
    params.databaseFolder = folder + "/";
    params.databaseFile = "Other.db";
    Start();
    EXPECT_EQ(client().dataFolder(), folder + "/a/b\\");
    EXPECT_EQ(client().logFolder(), folder + "/a/");
    EXPECT_TRUE(Exists(folder + "/a/QZClientLog.txt"));
    EXPECT_TRUE(Exists(folder + "/Other.db"));
}

// The store outlives the shutdown, so the second start finds the identifier of the first and keeps
// it over the one in params.
TEST_F(ClientTest, TheFirstSourceIdentifierWins) {
    Start();
    EXPECT_EQ(client().sourceId(), "source-A");
    Stop();
    params.sourceId = "source-B";
    Start();
    EXPECT_EQ(client().sourceId(), "source-A");
    EXPECT_EQ(Key("sourceId"), "source-A");
    // The user agent is built from the stored identifier as well, not from the source-B that was
    // passed in.
    EXPECT_EQ(client().GetDefaultProxy()->getUserAgent(),
              "QZ ClientAPI CPP/1.0.1.554 (partner;Reading Desk;2.5.0;source-A)");
}

// The write counter runs on over the restarts: 1 after the first start, still 1 after an unchanged
// one, 2 after the new version, and 4 after two starts without a fingerprint.
TEST_F(ClientTest, TheAccountIsWrittenOnlyWhenADeviceFieldChanged) {
    Start();
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), 1UL);
    EXPECT_EQ(Key("serialNumber"), "fingerprint-1");
    EXPECT_EQ(Key("deviceName"), "Reading Desk");
    EXPECT_EQ(Key("appVersion"), "2.5.0");
    EXPECT_EQ(Key("softwareVersion"), "2.5.0");
    EXPECT_EQ(Key("deviceType"), "4");
    EXPECT_EQ(Key("modelId"), "MACZPM");
    Stop();
    Start();
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), 1UL);
    Stop();
    params.clientVersion = "2.6.0";
    Start();
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), 2UL);
    EXPECT_EQ(Key("softwareVersion"), "2.6.0");
    Stop();
    // Without a fingerprint each start makes a new one, so the record is written each time.
    params.deviceFingerprint.clear();
    Start();
    std::string first = Key("serialNumber");
    Stop();
    Start();
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), 4UL);
    EXPECT_NE(Key("serialNumber"), first);
    // The generated serial numbers differ from start to start but have the same length.
    EXPECT_EQ(Key("serialNumber").size(), first.size());
}

TEST_F(ClientTest, TheRowCapFollowsTheMemoryModel) {
    // Model 1 gives 1000 rows; the values on either side of it, 0 and 2, both give 200.
    for (int model : {1, 0, 2}) {
        params.memoryModel = model;
        Start();
        QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
        EXPECT_EQ(lib->getRowMax(), model == 1 ? 1000u : 200u) << model;
        // The instance taken above is given back before Stop(), so the test holds no reference to
        // the store while the client shuts down.
        lib->release();
        Stop();
    }
}

TEST_F(ClientTest, TheTransportCarriesTheUserAgent) {
    EXPECT_EQ(client().GetDefaultProxy(), nullptr);
    Start();
    ASSERT_NE(client().GetDefaultProxy(), nullptr);
    EXPECT_EQ(client()->GetDefaultProxy(), params.netProxy);
    transporttest::ScriptedReply ok;
    server.Script("/s", ok);
    // The post goes through the installed transport to the double, so the header is checked as it
    // was received and not just as the proxy reports it.
    std::stringstream response;
    EXPECT_EQ(client().GetDefaultProxy()->post(server.url("/s"), "", {}, response,
                                               QZClient::CallbackBase(), ""),
              kReturnCode_OK);
    ASSERT_EQ(server.requestsTo("/s").size(), 1u);
    EXPECT_EQ(server.requestsTo("/s")[0].header("User-Agent"),
              "QZ ClientAPI CPP/1.0.1.554 (partner;Reading Desk;2.5.0;source-A)");
}

// The switch can be turned off and on again within one run, and the shutdown turns it off without
// a separate stop.
TEST_F(ClientTest, NetworkActivityFollowsStartStopAndShutdown) {
    EXPECT_FALSE(client().IsNetworkActive());
    Start();
    EXPECT_TRUE(client().IsNetworkActive());
    client().StopNetworkActivity();
    EXPECT_FALSE(client().IsNetworkActive());
    client().StartNetworkActivity();
    EXPECT_TRUE(client().IsNetworkActive());
    Stop();
    EXPECT_FALSE(client().IsNetworkActive());
}

// Checks that taking the mask and clearing it are one step. Were they two, a bit added in between
// would be wiped without being returned. The client is not started: the pending mask works without
// it.
TEST_F(ClientTest, NoPendingBitIsLostWhileThreadsAddAndOneClears) {
    const int kAdders = 8;
    const int kRounds = 500;
    // Each adder owns four bits and sets one again only once the clearer has taken it.
    std::vector<std::atomic<int>> seen(32);
    std::atomic<bool> done{false};
    std::thread clearer([&] {
        while (!done) {
            unsigned int mask = client().GetAndClearPendingCategoriesToSync();
            for (int bit = 0; bit < 32; ++bit) {
                if (mask & (1u << bit)) {
                    ++seen[static_cast<size_t>(bit)];
                }
            }
        }
    });
    // Set by the first adder that runs out of time; the others see it when they begin their next
    // round and give up.
    std::atomic<bool> stuck{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < kAdders; ++t) {
        adders.emplace_back([&, t] {
            for (int round = 0; round < kRounds && !stuck; ++round) {
                for (int b = 0; b < 4; ++b) {
                    // Eight adders with four bits each fill the 32 bits without overlap: adder 3,
                    // for example, owns bits 12 to 15.
                    int bit = t * 4 + b;
                    client().AddPendingCategoryToSync(
                        static_cast<QZClient::DatastoreName>(1u << bit));
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    // Setting a bit that is already set leaves no trace, so two adds before one
                    // clear would count once. Waiting until the clearer has seen this round's bit
                    // makes each add countable; a lost bit shows as a wait that never ends, which
                    // the deadline turns into a failure.
                    while (seen[static_cast<size_t>(bit)] < round + 1) {
                        if (std::chrono::steady_clock::now() > deadline) {
                            stuck = true;
                            return;
                        }
                        std::this_thread::yield();
                    }
                }
            }
        });
    }
    for (auto& adder : adders) {
        adder.join();
    }
    // Told to stop only after the adders have ended, because they depend on the clearer to get on.
    // By then the bits they added have been taken, so none is left behind.
    done = true;
    clearer.join();
    EXPECT_FALSE(stuck) << "a bit was lost";
    for (int bit = 0; bit < 32; ++bit) {
        // The count must match exactly: fewer than 500 means a lost bit, more means that one add
        // was handed out twice.
        EXPECT_EQ(seen[static_cast<size_t>(bit)], kRounds) << bit;
    }
    EXPECT_FALSE(client().HasPendingCategoriesToSync());
    client().AddPendingCategoryToSync(QZClient::DS_LIST);
    EXPECT_TRUE(client().HasPendingCategoriesToSync());
    // The call returns the mask as it was before the clear, here the single bit of DS_LIST.
    EXPECT_EQ(client().GetAndClearPendingCategoriesToSync(), 512u);
}

TEST_F(ClientTest, CommitResetAndDeleteTheStore) {
    Start();
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        // The lock object converts to the store it guards. The rows written through it stay in the
        // row cache when the scope ends, which the count below relies on.
        QZInternal::Librarian& lib = store;
        lib["Shelf"]["own"]["name"] = std::string("mine");
        lib["Shelf"]["own"]["qz_sideloaded"] = std::string("1");
        lib["Shelf"]["bought"]["name"] = std::string("theirs");
        lib["Shelf"]["bought"]["qz_sideloaded"] = std::string("0");
    }
    EXPECT_LE(CountRows("Shelf"), 0);  // no table yet, or an empty one
    client().CommitCache();
    EXPECT_EQ(CountRows("Shelf"), 2);
    // With true, the row marked as sideloaded with "1" stays and the one marked "0" goes; the
    // later call with false removes the remaining one too. The client's own keys survive both.
    EXPECT_EQ(client().ResetContent(true), kReturnCode_OK);
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        EXPECT_EQ(store.getLib().getAll("Shelf", "qz_uid"), std::list<std::string>{"own"});
    }
    EXPECT_EQ(Key("sourceId"), "source-A");
    EXPECT_EQ(client().ResetContent(false), kReturnCode_OK);
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        EXPECT_TRUE(store.getLib().getAll("Shelf", "qz_uid").empty());
    }
    EXPECT_EQ(Key("sourceId"), "source-A");
    // The store answers with its removal's errno result: not failed.
    EXPECT_FALSE(client().DeleteDatabase().failed());
    EXPECT_FALSE(Exists(params.databaseFolder + "QZDatabase.db3"));
}

}  // namespace
