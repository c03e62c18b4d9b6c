// Bringing the native stack up and down as the reader and as the indexer: a reader bundle with
// its configuration and the helper program as Corvina, the client on the real store against the
// service double (which answers the production environment here), and the test host.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Applications.h"
#include "AutoRunningExclusiveThreadsList.h"
#include "ClientTestSupport.h"
#include "GlueTestSupport.h"
#include "HelperBundle.h"
#include "Kit.h"
#include "LegacyCipherWriter.h"
#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "SearchLibrary.h"
#include "StartupHost.h"
#include "SyncModel.h"
#include "TestSupport.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Network.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Log.h"
#include "VeskU_Startup.h"
#include "VeskU_Strings.h"
#include "accounts/Account.pb.h"

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A database file holding one table of that name.
void MakeDatabase(const std::string& path, const std::string& table) {
    // The ASSERT macros need a void function, and a failure leaves only this helper: the calling
    // test is marked failed but runs on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, ("CREATE TABLE " + table + " (x)").c_str(), nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
}

bool HasTable(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    // Opened read-only so that asking about a missing file answers false instead of creating an
    // empty database there.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same; closing null does nothing.
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    // Each step runs only if the one before it succeeded, so any SQLite error reads as "no such
    // table". Finalizing a statement that was never prepared is harmless, as it is still null.
    bool found =
        sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

std::string Sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string text;
    for (unsigned char b : digest) {
        // Two digits and the terminating zero. The byte 0x0A becomes "0A", so the text has twice
        // as many characters as the digest has bytes.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// Generous: a sanitized program on a loaded machine takes its time to end.
bool waitFor(const std::function<bool()>& condition, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // The condition is tested before the clock, so one that holds already returns true at once,
    // without a sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives each test a reader bundle, a helper program acting as its indexer, a service double and a
// reset host. Tests go through Up() and Down(), which remember the role and whether a shut-down is
// still owed, so TearDown can finish what a failed assertion left running.
class Startup : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // Must be in place before a client starts: the start-up picks environment 1, and its
        // requests have to reach the double instead of a real service.
        settings.values.serviceBaseUrls[1] = server.baseUrl();
        settings.apply();
        server.HandleCommand("sync", [this](const envelope::EnvelopeRequestV1& envelope) {
            return model.Answer(envelope);
        });
        dir = qztest::MakeTempDir("startup");
        ready = dir + "/ready";
        // The helper creates the ready file once it runs, which is how the tests notice a launch.
        // The 60 seconds bound its life should nothing end it.
        reader = gluetest::MakeReaderWithIndexer(dir, {"--ready", ready, "--run-seconds", "60"});
        html = reader.bundle + "/Contents/Resources/ostrand";
        // Start-up parses this file, so it has to exist before Up(). "desk" is the device name
        // that the tests look for later.
        WriteConfig("desk");
        // Ten checks this far apart give a stopped indexer five seconds to end, room for a
        // sanitizer build on a loaded machine.
        VeskU_SetIndexerCheckInterval(std::chrono::milliseconds(500));
        // Shortens the wait between two looks at the running threads; the test of running threads
        // counts on these 10 ms.
        VeskU_SetRunningThreadsCheckInterval(std::chrono::milliseconds(10));
        data = VeskU_GetApplicationDataFolderPath(true);
        database = data + g_strDatabaseName;
        // The host outlives each test, so it is reset here; otherwise the logged calls and set
        // answers of the previous test would show up in this one.
        gluetest::Host() = gluetest::StartupHost();
    }
    void TearDown() override {
        // Reached with up still true when a test ended early or chose not to call Down().
        if (up) {
            VeskU_ShutdownExternalComponents(forIndexing, false);
        }
        // Shut-down asks the indexer to end without waiting for it, so leftovers are ended here
        // before the base fixture is taken apart.
        gluetest::EndIndexers(reader.indexerId);
        ClientFixture::TearDown();
    }
    void WriteConfig(const std::string& deviceName) {
        platformtest::WriteTree(html, "config.xml",
                                "<appSettings><appTitle value=\"Tessaly\"/><app><revId "
                                "value=\"r9\"/></app><deviceName value=\"" +
                                    deviceName + "\"/></appSettings>");
    }
    ReturnCode Up(bool indexer) {
        forIndexing = indexer;
        // Set before the attempt, because a start-up that fails half-way also needs its shut-down.
        up = true;
        return VeskU_InitExternalComponents(indexer);
    }
    void Down() {
        VeskU_ShutdownExternalComponents(forIndexing, false);
        up = false;
    }
    std::string NonClientLog() { return qztest::ReadFile(VeskU_NonClientApiLogPath()); }

    synctest::SyncModel model;
    gluetest::ReaderWithIndexer reader;
    std::string dir, ready, html, data, database;
    // True from the moment a start-up is attempted, whether or not it succeeds, until Down().
    bool up = false;
    // The role given to the last Up(); shut-down must be told the same one.
    bool forIndexing = false;
};

}  // namespace

TEST_F(Startup, TheReaderStartsItsClientAndItsFollowUpsThenShutsAllDown) {
    // Start-up has to succeed before anything else is worth checking, hence ASSERT: the globals
    // and providers read below would not be there.
    ASSERT_EQ(Up(false), kReturnCode_OK);
    EXPECT_TRUE(g_bClientApiInitialized);
    EXPECT_TRUE(exists(database));
    // The exact list also fixes the order: the provider exists before the hooks run, and the
    // import from the old database comes after the check for unsynced changes.
    EXPECT_EQ(
        gluetest::Host().calls,
        (std::vector<std::string>{"create provider", "EnsureNoUnsynced", "InitDbFromClient10Db"}));
    EXPECT_EQ(client().logFolder(), VeskU_GetLogsFolderPath());
    EXPECT_EQ(g_strDeviceName, "desk");
    // Searches consult the library through the API.
    QzIndexer::SearchLibrary* library = QzIndexer::GetSearchLibrary();
    // ASSERT rather than EXPECT, since the pointer is used on the next lines and a null would
    // crash the test program.
    ASSERT_NE(library, nullptr);
    EXPECT_FALSE(library->HasProduct("9780000000001"));
    EXPECT_TRUE(library->ProductEans().empty());
    EXPECT_EQ(library->IndexFilePath("9780000000001"),
              VeskU_GenerateIndexFilePath("9780000000001"));
    // The kit: started with its providers.
    EXPECT_NE(dpnet::NetProvider::getProvider(), nullptr);
    EXPECT_NE(dpres::ResourceProvider::getProvider(), nullptr);
    ASSERT_NE(dpcrypt::CryptProvider::getProvider(), nullptr);
    // The follow-ups: the session folder, the indexer on its fresh copy.
    const std::string session = VeskU_GetSessionTempFolderPath();
    EXPECT_TRUE(VeskP_PathIsDirectory(session));
    EXPECT_TRUE(qztest::WaitForFile(ready, 60));  // a sanitizer build starts slowly
    EXPECT_TRUE(exists(data + g_strDatabaseNameForIndexing));
    // The parameters, as one request shows them: environment 1 (the double answers it), the
    // model of this system, the three-field version, partner "QZ" (none configured).
    transporttest::RecordingCallback callback;
    ASSERT_EQ(VeskCC_Synchronize(callback), kReturnCode_OK);
    std::vector<transporttest::RecordedRequest> sent = server.requests();
    ASSERT_FALSE(sent.empty());
    // The last request is the one examined, as start-up or the synchronization may have sent
    // others before it.
    EXPECT_EQ(sent.back().queryFields["Qz-Model"], "MACZRPM");
    EXPECT_EQ(sent.back().queryFields["Qz-Swversion"], VeskU_GetVersionStringThreeFields());
    EXPECT_NE(sent.back().header("User-Agent").find("(QZ;desk;"), std::string::npos)
        << sent.back().header("User-Agent");
    // The banner of the unit-test log.
    const std::string title =
        "*** Executing Unit Tests for Tessaly " + VeskP_GetVersionString() + " (r9) ***";
    // The frame is as long as the title, so the expected text follows the version without being
    // edited.
    const std::string stars(title.size(), '*');
    EXPECT_EQ(qztest::ReadFile(VeskU_UnitTestLogPath()),
              "\n\n" + stars + "\n" + title + "\n" + stars + "\n\n");

    Down();
    EXPECT_FALSE(g_bClientApiInitialized);
    // Shut-down has to undo each part: the kit's providers, the platform provider and the session
    // folder. A provider left registered would leak into the next start-up of this process.
    EXPECT_EQ(dpnet::NetProvider::getProvider(), nullptr);
    EXPECT_EQ(dpres::ResourceProvider::getProvider(), nullptr);
    EXPECT_EQ(g_pPlatformProvider, nullptr);
    EXPECT_EQ(gluetest::Host().calls.back(), "delete provider");
    EXPECT_FALSE(exists(session));
    // Asked to end, not waited for.
    EXPECT_TRUE(waitFor([] { return !VeskP_IsIndexerAppRunning(); }));
    // Shut-down adds two more line ends to the same log, so the banner is now followed by four
    // instead of two.
    EXPECT_EQ(qztest::ReadFile(VeskU_UnitTestLogPath()),
              "\n\n" + stars + "\n" + title + "\n" + stars + "\n\n\n\n");

    // A second start-up in the process keeps the first configuration and makes the session
    // folder again.
    WriteConfig("other");
    ASSERT_EQ(Up(false), kReturnCode_OK);
    EXPECT_EQ(g_strDeviceName, "desk");
    EXPECT_TRUE(VeskP_PathIsDirectory(VeskU_GetSessionTempFolderPath()));
}

TEST_F(Startup, TheIndexerOpensItsCopyAndTouchesNothingOfTheReaders) {
    // Sets out the three things a reader would act on: a database, a backup that would replace it
    // and a sign-out pill that would delete it. The table names tell later which file is which.
    MakeDatabase(database, "readers");
    const std::string backup = data + "RezaVadiz._bakup_";
    MakeDatabase(backup, "backup");
    VeskU_WriteSignOutPill();
    ASSERT_EQ(Up(true), kReturnCode_OK);
    // The indexer logs into the index folder, not into the reader's log folder, so the two
    // processes do not write the same log.
    EXPECT_EQ(client().logFolder(), VeskU_GetIndexFolderPath());
    EXPECT_TRUE(exists(data + g_strDatabaseNameForIndexing));
    EXPECT_TRUE(HasTable(database, "readers"));
    EXPECT_TRUE(HasTable(backup, "backup"));
    EXPECT_TRUE(exists(GetSignOutPillPath()));
    // Compared with the reader's list, InitDbFromClient10Db is missing: the indexer does not
    // import an old database.
    EXPECT_EQ(gluetest::Host().calls,
              (std::vector<std::string>{"create provider", "EnsureNoUnsynced"}));
    EXPECT_FALSE(exists(VeskU_UnitTestLogPath()));
    Down();
    // The helper creates this file when it runs, so its absence proves that an indexer does not
    // launch another one.
    EXPECT_FALSE(exists(ready));  // no indexer was started, none is ended
    EXPECT_TRUE(HasTable(database, "readers"));
}

TEST_F(Startup, AReaderThatOnlyReadsTheLibraryLeavesItsIndexerAlone) {
    // The library's indexer, started before this reader.
    ASSERT_TRUE(VeskP_LaunchIndexerApp());
    ASSERT_TRUE(qztest::WaitForFile(ready, 60));
    // The ready file holds the helper's process id. It is deleted next, so that its return would
    // give away a second copy.
    const std::string pid = qztest::ReadFile(ready);
    ::unlink(ready.c_str());
    VeskU_SetReaderDrivesIndexer(false);
    // Captures both the start-up and the shut-down, as a request to end could come from either.
    testing::internal::CaptureStdout();
    const ReturnCode rc = Up(false);
    Down();
    const std::string said = testing::internal::GetCapturedStdout();
    // Restored before the first assertion. The switch is process-wide, and a failing ASSERT would
    // leave the test and hand the changed setting to the tests after it.
    VeskU_SetReaderDrivesIndexer(true);
    ASSERT_EQ(rc, kReturnCode_OK);
    EXPECT_EQ(said, "");          // nobody was asked to end
    EXPECT_FALSE(exists(ready));  // no other copy was started
    // Exactly one process, with the old id: the indexer was neither ended nor replaced.
    ASSERT_EQ(VeskP_LibraryIndexerPids().size(), 1u);
    EXPECT_EQ(std::to_string(VeskP_LibraryIndexerPids().front()), pid);
    EXPECT_FALSE(exists(data + g_strDatabaseNameForIndexing));  // nor handed a copy
}

TEST_F(Startup, ABackupReplacesTheDatabaseWithItsJournalTaken) {
    // The two files hold differently named tables, so the one found at the database's path
    // afterwards shows which file won.
    MakeDatabase(database, "current");
    qztest::WriteFile(database + "-journal", "");  // an empty journal is no hot journal
    MakeDatabase(data + "RezaVadiz._bakup_", "backup");
    ASSERT_EQ(Up(false), kReturnCode_OK);
    // Shut down before looking, so the client no longer holds the file while HasTable opens it.
    Down();
    EXPECT_TRUE(HasTable(database, "backup"));
    EXPECT_FALSE(HasTable(database, "current"));
    EXPECT_FALSE(exists(data + "RezaVadiz._bakup_"));
    // Restoring a backup skips the check for unsynced changes, unlike the ordinary start-up.
    EXPECT_EQ(std::count(gluetest::Host().calls.begin(), gluetest::Host().calls.end(),
                         "EnsureNoUnsynced"),
              0);
}

TEST_F(Startup, ABackupWithoutADatabaseStaysAndANewOneIsMade) {
    // Only the backup exists here. A backup is taken solely as the replacement of a present
    // database, so it must neither move nor lend its content to the new one.
    MakeDatabase(data + "RezaVadiz._bakup_", "backup");
    ASSERT_EQ(Up(false), kReturnCode_OK);
    Down();
    EXPECT_TRUE(HasTable(data + "RezaVadiz._bakup_", "backup"));
    EXPECT_FALSE(HasTable(database, "backup"));
    // Entry 0 is "create provider", so entry 1 is the first database hook. Here it runs, because
    // no backup was restored.
    EXPECT_EQ(gluetest::Host().calls[1], "EnsureNoUnsynced");
}

TEST_F(Startup, AnOldVersionsDatabaseMovesInOnlyWhereThereIsNone) {
    const std::string old = data + g_strOldDatabaseName;
    // First round: no current database, so the old file is moved, not copied, and its name is free
    // afterwards.
    MakeDatabase(old, "old");
    ASSERT_EQ(Up(false), kReturnCode_OK);
    Down();
    EXPECT_TRUE(HasTable(database, "old"));
    EXPECT_FALSE(exists(old));

    // Second round: the database now exists from the first one, so another old file must stay
    // where it is and the current data must survive.
    MakeDatabase(old, "older");
    ASSERT_EQ(Up(false), kReturnCode_OK);
    Down();
    EXPECT_TRUE(HasTable(old, "older"));
    EXPECT_FALSE(HasTable(database, "older"));
}

TEST_F(Startup, ASignOutPillTakesTheDatabaseWithItsCompanionsThenGoes) {
    MakeDatabase(database, "signedOutUser");
    // A write-ahead log belongs to one particular database. Left behind, it would lie next to the
    // new file under the matching name.
    qztest::WriteFile(database + "-wal", "stale");
    VeskU_WriteSignOutPill();
    // The test does not call Down(), so it looks at the files while the client is up; TearDown()
    // shuts it down.
    ASSERT_EQ(Up(false), kReturnCode_OK);
    EXPECT_FALSE(exists(GetSignOutPillPath()));
    EXPECT_FALSE(HasTable(database, "signedOutUser"));
    // Compares content rather than existence, since the new database may well have a "-wal" file
    // of its own by now.
    EXPECT_NE(qztest::ReadFile(database + "-wal"), "stale");
    EXPECT_EQ(gluetest::Host().calls[1], "EnsureNoUnsynced");
}

TEST_F(Startup, AnUndeletableSignedOutDatabaseKeepsTheClientDown) {
    MakeDatabase(database, "signedOutUser");
    VeskU_WriteSignOutPill();
    // Keeps the file from being deleted until release() and must be made before Up(), which is
    // where the deletion is tried.
    gluetest::Undeletable held(database);
    // Where the system or the user's rights allow no such file, the deletion would succeed and the
    // checks below would mean nothing.
    if (!held.made()) {
        GTEST_SKIP() << "no way to make an undeletable file here";
    }
    ReturnCode rc = Up(false);
    EXPECT_EQ(rc, kReturnCode_GenericStdCError);
    // The return code is a generic one, so the extended code has to carry the detail of the failed
    // deletion.
    EXPECT_NE(rc.GetExtendedCode(), 0u);
    EXPECT_FALSE(g_bClientApiInitialized);
    // The pill must outlast the failure: it is the record that this database still belongs to a
    // signed-out user. Were it gone, the next start would open that data.
    EXPECT_TRUE(exists(GetSignOutPillPath()));
    held.release();
    EXPECT_TRUE(HasTable(database, "signedOutUser"));
    EXPECT_NE(NonClientLog().find("Signed out, but"), std::string::npos);
    EXPECT_NE(NonClientLog().find("InitClientAPI failed ("), std::string::npos);
    Down();  // a failed start-up shuts down
    EXPECT_EQ(g_pPlatformProvider, nullptr);
}

TEST_F(Startup, ARefusingHookOrAMissingPartKeepsTheClientDown) {
    // The hook's own code must come back from start-up unchanged, which is why a distinctive one
    // is used.
    gluetest::Host().ensureAnswer = ReturnCode(kReturnCode_NotRegisteredException, __FILE__, 1);
    EXPECT_EQ(Up(false), kReturnCode_NotRegisteredException);
    EXPECT_FALSE(g_bClientApiInitialized);
    // The hook is asked before the client creates its file, so a refusal leaves nothing on disk.
    EXPECT_FALSE(exists(database));
    EXPECT_NE(NonClientLog().find("InitClientAPI failed ("), std::string::npos);
    Down();

    // The refusing answer from above is still set. Getting the generic error instead of it shows
    // that the platform provider is needed before the hook is asked at all.
    gluetest::Host().provideNothing = true;
    EXPECT_EQ(Up(false), kReturnCode_GenericErrorException);
    EXPECT_NE(NonClientLog().find("VeskP_CreatePlatformProvider failed"), std::string::npos);
    Down();
}

TEST_F(Startup, WithoutConfigurationNothingStarts) {
    ::unlink((html + "/config.xml").c_str());
    EXPECT_EQ(Up(false), kReturnCode_GenericErrorException);
    EXPECT_NE(NonClientLog().find("VeskU_ParseConfig failed"), std::string::npos);
    EXPECT_EQ(dpnet::NetProvider::getProvider(), nullptr);
    EXPECT_FALSE(exists(database));
    Down();
}

TEST_F(Startup, TheFingerprintIsTheDigestOfTheAddressAndTheUserName) {
    // The test does not start the stack, so it registers the cryptography that the fingerprint
    // needs by itself.
    dp::cryptRegisterOpenSSL();
    // The raw address bytes come first and the user name follows without a separator; another
    // order or a textual address would give another digest, and so another device.
    std::vector<unsigned char> mac = VeskP_GetMacAddress();
    const std::string expected =
        Sha1Hex(std::string(mac.begin(), mac.end()) + VeskP_GetOsUsername());
    EXPECT_EQ(VeskU_GetDeviceFingerprint(), expected);
    // SHA-1 gives 20 bytes, written as two digits each.
    EXPECT_EQ(expected.size(), 40u);
}

TEST_F(Startup, RunningThreadsAreReportedAndWaitedFor) {
    EXPECT_TRUE(VeskU_CheckForRunningThreadsOnShutdown(false));  // none: no question
    ASSERT_EQ(Up(false), kReturnCode_OK);
    // Drops what start-up logged, so that an empty list below means that no question was asked.
    gluetest::Host().calls.clear();
    {
        // Registered for the length of this block, which deliberately includes Down(): the
        // shut-down must find it still running.
        VeskU_AutoRunningThreadsList worker("worker");
        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(VeskU_CheckForRunningThreadsOnShutdown(true));  // silent: 25 waits, no question
        // 25 waits of 10 ms, the interval from SetUp(), make 250 ms. The bound of 240 leaves a
        // little room for rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(240));
        EXPECT_TRUE(gluetest::Host().calls.empty());
        // The user's answer decides the result: refusing gives false, agreeing gives true although
        // the thread still runs.
        gluetest::Host().confirmAnswer = false;
        EXPECT_FALSE(VeskU_CheckForRunningThreadsOnShutdown(false));
        gluetest::Host().confirmAnswer = true;
        EXPECT_TRUE(VeskU_CheckForRunningThreadsOnShutdown(false));
        // One question for each of the two calls that were not silent. The size is asserted first
        // because entry 0 is read next.
        ASSERT_EQ(gluetest::Host().calls.size(), 2u);
        EXPECT_EQ(gluetest::Host().calls[0],
                  "confirm: Your Tavrin & Mossel eVantor is still synchronizing to your online "
                  "eBooks Library.\nClosing the application will interrupt this process and you "
                  "may lose your information.\nDo you still want to continue?");
        // Shutting down with a thread still registered is reported, not refused, and leaves the
        // ERROR line checked below.
        Down();
    }
    // Read after the shut-down, so both messages are in it: the one from the checks and the one
    // from Down().
    std::string log = ClientLog();
    EXPECT_NE(log.find("Application is trying to close while there are 1 running thread(s): "
                       "worker, "),
              std::string::npos);
    EXPECT_NE(log.find("ERROR!!! Application is shutting down while there are 1 running "
                       "thread(s): worker, "),
              std::string::npos)
        << log;
}

TEST_F(Startup, RememberedDocumentPasswordsOfAnEarlierVersionAreStoredAgainSealed) {
    ASSERT_EQ(Up(false), kReturnCode_OK);
    const std::string ean = "9780000000017";
    // The text as an earlier version would have stored it. It is kept to search the database file
    // for it at the end.
    const std::string old = legacytest::LegacyEncrypt("Document-Pass-7");
    // Lists the documents that have a remembered password. The upgrade has to find the entry
    // "pswd_" plus the number through it.
    SetRawKey("pswdEans", ean);
    SetRawKey("pswd_" + ean, old);
    // Written through to the database, since the next start-up has to find these rows there.
    VeskCC_CommitCache();
    EXPECT_EQ(VeskCC_GetValueForKey("pswd_" + ean, true), "Document-Pass-7");  // read already
    Down();
    ASSERT_EQ(Up(false), kReturnCode_OK);
    // The raw value, before deciphering. Its first five characters name the new format, so the
    // check looks at those alone.
    std::string sealed = RawKey("pswd_" + ean);
    EXPECT_EQ(sealed.compare(0, 5, "gcm1:"), 0) << sealed;
    EXPECT_EQ(VeskCC_GetValueForKey("pswd_" + ean, true), "Document-Pass-7");
    Down();
    // Searches the bytes of the file instead of asking for the key: an overwritten row could
    // otherwise survive in unused pages. This runs after Down(), when the client has let go of the
    // file.
    EXPECT_EQ(qztest::ReadFile(params.databaseFolder + QZClient::DatabaseName).find(old),
              std::string::npos);
}

TEST_F(Startup, AStoredPasswordIsEncipheredAndSurvivesANewVersion) {
    // A first start-up under the bundle's original version. The rows below are stored through it
    // and have to be found again by the second one.
    ASSERT_EQ(Up(false), kReturnCode_OK);
    // A registered device with a signed-in user.
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{
             {"uniqueId", "Mac-ZRPM-fingerprint-1"},
             {"deviceRand", "42"},
             {"deviceIdString", "Mac-ZRPM-fingerprint-1|MACZRPM|42"},
             {"deviceHash", "DEVICE-HASH-VALUE"},
             {"deviceId", "77"},
             {"deviceAuthToken", "DEVICE-TOKEN-VALUE"},
             {"email", "reader@example.org"}}) {
        // Together these rows let the client act as registered and signed in, which the account
        // request at the end depends on.
        SetKey(row.first, row.second);
    }
    ASSERT_EQ(VeskCC_SetValueForKey("password", "Secret-Pass-1", true), kReturnCode_OK);
    VeskCC_CommitCache();
    // The stored form, kept for comparison after the restart. It must not contain the password and
    // must start with the mark of the current format.
    const std::string enciphered = RawKey("password");
    EXPECT_EQ(enciphered.find("Secret-Pass-1"), std::string::npos);
    EXPECT_EQ(enciphered.compare(0, 5, "gcm1:"), 0) << enciphered;
    EXPECT_EQ(Key("password"), "Secret-Pass-1");
    Down();

    // The next version starts: the client rewrites the account record for its new version.
    const std::string plist = reader.bundle + "/Contents/Info.plist";
    std::string info = qztest::ReadFile(plist);
    // Inserts without overwriting: "<dict>\n" is 7 characters long, so the position is just behind
    // it, and the length 0 replaces nothing.
    info.replace(info.find("<dict>\n") + 7, 0,
                 "<key>CFBundleVersion</key><string>9.8.7</string>\n");
    qztest::WriteFile(plist, info);
    ASSERT_EQ(Up(false), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetValueForKey("password", true), "Secret-Pass-1");
    EXPECT_EQ(RawKey("password"), enciphered);  // current already: not written again
    // Proves that the client noticed the changed version; without that, the surviving password
    // would say nothing about an upgrade.
    EXPECT_EQ(Key("softwareVersion"), "9.8.7");

    // The transport's re-authentication sends it.
    account::RegisterAccountDeviceResponseV1 reply;
    reply.mutable_account()->set_accountid(4242);
    reply.mutable_accounttoken()->set_token("ACCOUNT-TOKEN-2");
    envelope::EnvelopeResponseV1 answer;
    // The partial form serializes without insisting on required fields, so only the fields that
    // matter here are filled in.
    answer.set_payload(reply.SerializePartialAsString());
    server.ScriptCommand("EndpointRegisterAccount", answer);
    ASSERT_EQ(client().account().Cloud_RegisterDeviceAccount(), kReturnCode_OK);
    bool sent = false;
    // Goes through all the requests, because others have been sent besides the registration. The
    // flag sent keeps the test from passing when the loop finds none.
    for (const envelope::EnvelopeRequestV1& request : server.envelopes()) {
        if (request.command() == "EndpointRegisterAccount") {
            account::RegisterAccountDeviceRequestV1 payload;
            // ASSERT, because the password of a payload that cannot be parsed would be
            // meaningless.
            ASSERT_TRUE(payload.ParsePartialFromString(request.payload()));
            EXPECT_EQ(payload.password(), "Secret-Pass-1");
            sent = true;
        }
    }
    EXPECT_TRUE(sent);
}
