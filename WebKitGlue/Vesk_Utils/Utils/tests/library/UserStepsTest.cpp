// Sign-out, the upgrade after registration, the e-mail change and the other user steps, on a
// signed-in client with a real store file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "AccountTestSupport.h"
#include "File.h"
#include "LibraryTestSupport.h"
#include "RezaVadiz.h"
#include "RezaVadizProducts.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"
#include "VeskU_Log.h"
#include "accounts/KivoStudy.pb.h"

using librarytest::WriteEpub;
using QZClient::Product;

namespace {

bool exists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

typedef std::tuple<int, int, int, int> Report;  // status, result, count, index
std::vector<Report> g_reports;
// The callback is a plain function and the tests pass no context pointer, so it collects into the
// global list. SetUp empties the list, and a test that runs the upgrade twice has to empty it in
// between.
void record(ProgressStatusEx status, ReturnCode result, int count, int index, void*) {
    g_reports.emplace_back(status, static_cast<int>(result.GetBaseCode()), count, index);
}

// Fixture for the user steps. The application data path is taken while the client is up and kept,
// because the sign-out tests look into that folder after the client has gone down.
class UserStepsTest : public librarytest::LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // A short interval keeps steps that wait on the indexer from slowing the tests.
        VeskU_SetIndexerCheckInterval(std::chrono::milliseconds(1));
        SignInUser("reader@example.org");
        appData = VeskU_GetApplicationDataFolderPath(true);
        g_reports.clear();
    }
    // Sign-out takes the stack down (the client with it).
    void signOut() {
        VeskU_DoSignOutAndDeleteAppDataFolder();
        // The sign-out has already taken the client down, so the fixture's own flag must follow.
        // Records cannot be read through the client after this call; the tests look at the files
        // instead.
        started = false;
        EXPECT_FALSE(g_bClientApiInitialized);
    }
    // A sideloaded product without a cover.
    std::string sideload(const std::string& where, const std::string& name) {
        std::string path = WriteEpub(where, name, name, "W", "text of " + name);
        Product product("");
        // Dated as the sideloading dates it (0, "now", has the model read the clock under its
        // lock).
        EXPECT_EQ(
            VeskCC_AddSideLoadedContent(path, static_cast<long>(VeskCC_GetCurrentTime()), product),
            kReturnCode_OK);
        VeskCC_CommitCache();
        return product.getEan();
    }
    std::string appData;
};

// One file of the older version, one folder with a cached file and the client's own database are
// present before the sign-out. Only the first may be there afterwards, with its content unchanged.
TEST_F(UserStepsTest, SignOutLeavesAFreshFolderHoldingOnlyTheOlderDatabase) {
    qztest::WriteFile(appData + "ClientAPI.db", "the older version's database");
    VeskP_CreateDirectory(appData + "extras");
    qztest::WriteFile(appData + "extras/x.xml", "cached");
    // The name that a copy kept beside the data folder would have. It must not exist once the
    // sign-out is done.
    const std::string backup =
        VeskU_GetApplicationDataFolderPath(false) + g_strApplicationDataFolderName + ".2.0/";
    signOut();
    EXPECT_EQ(librarytest::NamesIn(appData), std::vector<std::string>{"ClientAPI.db"});
    EXPECT_EQ(qztest::ReadFile(appData + "ClientAPI.db"), "the older version's database");
    struct stat status;
    EXPECT_NE(::stat(backup.c_str(), &status), 0);
}

std::string g_journal;  // what the failing deletion leaves beside the closed database

// When the folder cannot be deleted, the database must still not stay under its live name. It is
// renamed, and its journal with it.
TEST_F(UserStepsTest, AFolderThatCannotGoKeepsItsDatabaseAsideWithItsJournal) {
    g_journal = appData + "RezaVadiz.db-journal";
    // Stands in for the real deletion: it leaves a journal behind and reports failure. The lambda
    // captures nothing, so the path reaches it through the global.
    VeskU_Internal::SetAppDataFolderDeleter([](const std::string&) {
        qztest::WriteFile(g_journal, "hot journal");
        return false;
    });
    signOut();
    // The replacement is global, so it is taken back at once; otherwise later sign-outs would fail
    // in the same way.
    VeskU_Internal::SetAppDataFolderDeleter(nullptr);
    EXPECT_FALSE(exists(appData + "RezaVadiz.db"));
    EXPECT_FALSE(exists(appData + "RezaVadiz.db-journal"));
    // SQLite looks for a journal under the database's name with "-journal" added. The renamed pair
    // keeps that relation: "RezaVadiz.db.signedout" and "RezaVadiz.db.signedout-journal".
    EXPECT_EQ(qztest::ReadFile(appData + "RezaVadiz.db.signedout-journal"), "hot journal");
    // The client went down with its tables dropped: the user's records are gone from it. (The
    // journal written here is no SQLite journal: it goes before the database is opened.)
    ASSERT_EQ(::unlink((appData + "RezaVadiz.db.signedout-journal").c_str()), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((appData + "RezaVadiz.db.signedout").c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    // Counts the tables in the schema but leaves out SQLite's internal ones, such as
    // sqlite_sequence, which can remain after the other tables are dropped.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                 "name NOT LIKE 'sqlite%'",
                                 -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// Here the real deletion runs and meets a file it cannot remove. That file stays, but the live
// database name must be gone all the same.
TEST_F(UserStepsTest, AFileThatCannotBeDeletedLeavesNoLiveDatabase) {
    qztest::WriteFile(appData + "held.txt", "held");
    gluetest::Undeletable held(appData + "held.txt");
    // Whether such a file can be made depends on the system and the rights of the running user, so
    // the test is skipped where it cannot.
    if (!held.made()) {
        GTEST_SKIP() << "no undeletable file here";
    }
    signOut();
    // Released before the checks, so that the file does not stay undeletable if one of them fails.
    held.release();
    EXPECT_TRUE(exists(appData + "held.txt"));
    EXPECT_FALSE(exists(appData + "RezaVadiz.db"));
}

// One of four books is deleted behind the library's back. Its record goes first, which is why the
// cover reports count to three and not four.
TEST_F(UserStepsTest, TheUpgradeRemovesVanishedFilesAndCoversEachProductOncePerDatabase) {
    const std::string sideloaded = GetSideloadedSubFolderPath("");
    const std::string kept1 = sideload(sideloaded, "One.epub");
    const std::string kept2 = sideload(sideloaded, "Two.epub");
    const std::string kept3 = sideload(sideloaded, "Three.epub");
    const std::string gone = sideload(sideloaded, "Gone.epub");
    ASSERT_EQ(::unlink((sideloaded + "Gone.epub").c_str()), 0);

    VeskU_UpgradeDatabaseAndOtherStuff(record, nullptr, false);
    EXPECT_FALSE(Product(gone).hasItem());
    EXPECT_EQ(VeskU_Internal::PendingDeletedSideloadedEans(), std::set<std::string>{gone});
    EXPECT_EQ(g_reports, (std::vector<Report>{{4, 1000, 3, 1}, {4, 1000, 3, 2}, {4, 1000, 3, 3}}));
    for (const std::string& ean : {kept1, kept2, kept3}) {
        EXPECT_FALSE(Product(ean).largeImage().getURL().empty()) << ean;
    }
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("sideloadedCoverArtUpdated", 0), 1);
    // The last argument decides about the note upgrade: false leaves the counter at 0, true raises
    // it to 1 below.
    EXPECT_EQ(librarytest::NoteUpgrades(), 0);

    g_reports.clear();
    VeskU_UpgradeDatabaseAndOtherStuff(record, nullptr, true);
    // No cover reports come the second time, because the key set by the first run holds the cover
    // step back.
    EXPECT_EQ(g_reports, (std::vector<Report>{{3, 1000, 0, 0}}));  // the notes only
    EXPECT_EQ(librarytest::NoteUpgrades(), 1);
}

// A product needs no new cover when either image has an address. The large one is emptied
// explicitly, so the small one alone must prevent the step from filling it.
TEST_F(UserStepsTest, ASmallImageWithAnAddressIsKeptAsTheCover) {
    const std::string sideloaded = GetSideloadedSubFolderPath("");
    const std::string ean = sideload(sideloaded, "Small.epub");
    Product product(ean);
    product.smallImage()["url"] = "file:///small.png";
    product.largeImage()["url"] = "";
    VeskCC_CommitCache();
    VeskU_UpgradeDatabaseAndOtherStuff(nullptr, nullptr, false);
    EXPECT_EQ(Product(ean).largeImage().getURL(), "");
    EXPECT_EQ(Product(ean).smallImage().getURL(), "file:///small.png");
}

// The order matters for the loose book. Lying directly in the user's folder it would count as
// another user's and lose its record, so it has to be moved to the sideloaded folder before that
// check.
TEST_F(UserStepsTest, TheUpkeepRunsImportGuideMoveAndOtherUsersInThatOrder) {
    g_strUserGuideFileName = "Guide.epub";
    WriteEpub(bundle.html, "Guide.epub", "Guide", "Maker");
    const std::string userFolder = VeskU_GetUserLibraryFolderPath("");
    const std::string sideloaded = GetSideloadedSubFolderPath("");
    const std::string mainLibrary = VeskU_GetMainLibraryFolderPath(false);
    const std::string loose = sideload(userFolder, "Loose.epub");
    // Written without a record: only the import step can make it a product, and it is recorded
    // where it lies.
    WriteEpub(mainLibrary, "Dropped.epub", "Dropped", "W");

    VeskU_UpgradeDatabaseAndOtherStuff(nullptr, nullptr, false);
    // Moved before the check of other users' folders, so its record stays.
    EXPECT_TRUE(Product(loose).hasItem());
    EXPECT_EQ(AssetPath(loose), sideloaded + "Loose.epub");
    // Collected in a set, since the order in which the EANs are listed does not matter here.
    std::set<std::string> paths;
    for (const std::string& ean : SideloadedEans()) paths.insert(AssetPath(ean));
    EXPECT_EQ(paths, (std::set<std::string>{sideloaded + "Loose.epub", mainLibrary + "Dropped.epub",
                                            bundle.html + "/Guide.epub"}));
}

// A change in letter case alone is not remembered. A real change stores the old address and also
// drops the cached folder path, which until then still names the old folder although the e-mail
// key has changed.
TEST_F(UserStepsTest, AnEmailChangeApartFromCaseIsRememberedAndFormsTheFolderAnew) {
    const std::string before = VeskU_GetUserLibraryFolderPath("");
    VeskU_RememberUserEmailChange("Reader@Example.org", "reader@example.ORG");
    EXPECT_EQ(VeskCC_GetStringValueForKey("oldEmailValue", ""), "");

    SetKey("email", "new@example.org");  // the cache still names the old folder
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath(""), before);
    VeskU_RememberUserEmailChange("reader@example.org", "new@example.org");
    EXPECT_EQ(VeskCC_GetStringValueForKey("oldEmailValue", ""), "reader@example.org");
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath(""),
              VeskU_GetMainLibraryFolderPath(false) + "new@example.org/");
}

// Both steps delete the files listed in "dead", but only registering upgrades the notes. Each
// round uses its own file and compares with the counter read just before the call.
TEST_F(UserStepsTest, PostRegisterAndPostUnregisterStepsClearDeadFiles) {
    for (bool registering : {true, false}) {
        SCOPED_TRACE(registering);
        const std::string dead = appData + (registering ? "dead-1.txt" : "dead-2.txt");
        qztest::WriteFile(dead, "to go");
        VeskU_AddToStringValueArray("dead", dead, false);
        const int notes = librarytest::NoteUpgrades();
        EXPECT_EQ(registering ? VeskU_DoPostRegisterUserSteps() : VeskU_DoPostUnregisterUserSteps(),
                  kReturnCode_OK);
        EXPECT_FALSE(exists(dead));
        EXPECT_EQ(librarytest::NoteUpgrades(), notes + (registering ? 1 : 0));
    }
}

// The service answers with an error first and with the account second. The call must get past the
// error and store the values of the second answer; the numeric school id 12 is kept as the text
// "12".
TEST_F(UserStepsTest, TheLocalUserRecordIsRefreshedFromTheService) {
    account::GetKivoStudyAccountResponseV1 reply;
    reply.mutable_school()->set_id(12);
    reply.mutable_school()->set_name("North College");
    server.ScriptCommand("GetKivoStudyAccount",
                         std::vector<envelope::EnvelopeResponseV1>{
                             accounttest::AccountFixture::ServiceError("XY0005", false),
                             accounttest::AccountFixture::Reply(reply)});
    ASSERT_EQ(VeskU_UpdateLocalUserInfo(), kReturnCode_OK);
    EXPECT_EQ(Key("schoolName"), "North College");
    EXPECT_EQ(Key("schoolCode"), "12");
}

}  // namespace
