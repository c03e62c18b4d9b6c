// The reader's control of its indexer, with the helper program as Corvina on the session bus
// and the client on a real store file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Applications.h"
#include "GlueTestSupport.h"
#include "HelperBundle.h"
#include "TestSupport.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskP_Settings.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_IndexerControl.h"

namespace {

// How long a helper may take to start: a process start under a sanitizer can take seconds.
const double kStartSeconds = 60;

// A database file's bytes without the header's change counters: a transaction that changed
// nothing (another thread's, after the copy) moves only those.
std::string Content(const std::string& path) {
    std::string bytes = qztest::ReadFile(path);
    for (size_t at : {24, 25, 26, 27, 92, 93, 94, 95}) {
        if (at < bytes.size())
            bytes[at] = 0;
    }
    return bytes;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

class Indexer : public gluetest::GlueClient {
  protected:
    void SetUp() override {
        GlueClient::SetUp();
        dir = qztest::MakeTempDir("indexer");
        // Ten checks this far apart give a stopped indexer five seconds to end, room for a
        // sanitizer build on a loaded machine.
        VeskU_SetIndexerCheckInterval(std::chrono::milliseconds(500));
    }
    void TearDown() override {
        if (!reader.indexerId.empty()) {
            gluetest::EndIndexers(reader.indexerId);
        }
        GlueClient::TearDown();
    }
    void MakeReader(const std::vector<std::string>& arguments) {
        reader = gluetest::MakeReaderWithIndexer(dir, arguments);
    }
    std::string Copy() const {
        return VeskU_GetApplicationDataFolderPath(true) + g_strDatabaseNameForIndexing;
    }
    // A book's file and what the indexer made for it.
    std::string MakeBook(const std::string& ean) {
        std::string book = qztest::MakeTempDir("library") + "/" + ean + ".epub";
        qztest::WriteFile(book, "book");
        qztest::WriteFile(VeskU_GenerateIndexFilePath(ean), "qzx");
        qztest::WriteFile(VeskU_GenerateExtrasFilePath(ean), "<extras/>");
        qztest::WriteFile(VeskU_GenerateThumbFilePath(ean, 0), "jpg");
        return book;
    }
    bool IndexerFilesGone(const std::string& ean) {
        return !exists(VeskU_GenerateIndexFilePath(ean)) &&
               !exists(VeskU_GenerateExtrasFilePath(ean)) &&
               !exists(VeskU_GenerateThumbFilePath(ean, 0));
    }

    std::string dir;
    gluetest::ReaderWithIndexer reader;
};

}  // namespace

TEST_F(Indexer, DeletingTheBookItWorksOnRestartsItOnAFreshCopy) {
    const std::string ready = dir + "/ready", term = dir + "/term", log = dir + "/commands";
    MakeReader({"--serve", "--log", log, "--ready", ready, "--term-file", term});
    StartGlue();
    VeskU_CopyDbAndLaunchIndexerApp();
    ASSERT_TRUE(qztest::WaitForFile(ready, kStartSeconds));
    const std::string first = qztest::ReadFile(ready);
    EXPECT_EQ(Content(Copy()), Content(DatabasePath()));
    const std::string oldCopy = Content(Copy());

    const std::string working = "9781000000001", other = "9781000000002";
    const std::string book = MakeBook(working), otherBook = MakeBook(other);
    VeskU_ProcessIndexerStatus(kIndexerStatus_IndexingEan, working.c_str());
    SetKey("changedSinceTheCopy", "yes");  // the fresh copy must have it
    ::unlink(ready.c_str());

    EXPECT_TRUE(VeskU_DeleteDownloadedFile(working, book, false));
    EXPECT_EQ(qztest::ReadFile(term), "TERM");  // stopped
    EXPECT_FALSE(exists(book));
    EXPECT_TRUE(IndexerFilesGone(working));
    ASSERT_TRUE(qztest::WaitForFile(ready, kStartSeconds));  // started again
    EXPECT_NE(qztest::ReadFile(ready), first);
    EXPECT_EQ(Content(Copy()), Content(DatabasePath()));
    EXPECT_NE(Content(Copy()), oldCopy);
    std::vector<std::string> names;
    VeskP_FindProductFiles(VeskU_GetApplicationDataFolderPath(true), "", "", names, false, false,
                           false, true);
    for (const std::string& name : names) {
        EXPECT_EQ(name.rfind(g_strDatabaseNameForIndexing + ".", 0), std::string::npos) << name;
    }

    // Another book: the indexer runs on untouched.
    ::unlink(term.c_str());
    const std::string second = qztest::ReadFile(ready);
    EXPECT_TRUE(VeskU_DeleteDownloadedFile(other, otherBook, false));
    EXPECT_FALSE(exists(otherBook));
    EXPECT_TRUE(IndexerFilesGone(other));
    EXPECT_FALSE(exists(term));
    ASSERT_EQ(QZPlatform::RunningApplications(reader.indexerId).size(), 1u);
    EXPECT_EQ(std::to_string(QZPlatform::RunningApplications(reader.indexerId).front().pid),
              second);

    // A book without a file: nothing to delete is no failure; keepIndexerFiles keeps them.
    const std::string kept = "9781000000003";
    MakeBook(kept);
    EXPECT_TRUE(VeskU_DeleteDownloadedFile(kept, dir + "/none.epub", true));
    EXPECT_FALSE(IndexerFilesGone(kept));
}

TEST_F(Indexer, AnIndexerThatDoesNotQuitIsKilledAfterTheGrace) {
    const std::string ready = dir + "/ready";
    MakeReader({"--ignore-term", "--ready", ready, "--run-seconds", "120"});
    VeskU_SetIndexerCheckInterval(std::chrono::milliseconds(100));
    VeskP_SetIndexerStopGrace(1.0);
    StartGlue();
    ASSERT_TRUE(VeskP_LaunchIndexerApp());
    ASSERT_TRUE(qztest::WaitForFile(ready, kStartSeconds));
    auto asked = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const bool ended = VeskU_TerminateIndexerAppSynchronously();
    const std::string said = testing::internal::GetCapturedStdout();
    auto waited = std::chrono::steady_clock::now() - asked;
    VeskP_SetIndexerStopGrace(10.0);
    EXPECT_TRUE(ended);  // the caller is told
    EXPECT_EQ(said,
              "    indexer has been terminated amicably\n"
              "    indexer has been forced to terminate\n");
    EXPECT_GE(waited, std::chrono::milliseconds(950));  // the grace first
    // Each check scans the process table, slow under a sanitizer on a loaded machine; a wait for
    // the indexer's own end would last its 120 s.
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_NE(ClientLog().find("The indexer did not end within 1.0 s: killed"), std::string::npos);
    // Nothing runs: nothing to wait for, nothing said.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(VeskU_TerminateIndexerAppSynchronously());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Indexer, AFailedCopyKeepsTheOldOneAndStartsNothing) {
    const std::string ready = dir + "/ready";
    MakeReader({"--ready", ready, "--run-seconds", "60"});
    // The client's database is elsewhere: there is no library database to copy.
    params.databaseFolder = qztest::MakeTempDir("elsewhere") + "/";
    StartGlue();
    qztest::WriteFile(Copy(), "the old copy");
    VeskU_CopyDbAndLaunchIndexerApp();
    EXPECT_EQ(qztest::ReadFile(Copy()), "the old copy");
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_FALSE(exists(ready));
    EXPECT_NE(ClientLog().find("Copying the library database for the indexer failed"),
              std::string::npos);
    std::vector<std::string> names;
    VeskP_FindProductFiles(VeskU_GetApplicationDataFolderPath(true), "", "", names, false, false,
                           false, true);
    EXPECT_EQ(names, (std::vector<std::string>{g_strDatabaseNameForIndexing}));
}
