// The combined log: each file's header, a missing file, a file cut to its tail, and the local
// user's secrets and note texts masked while the client runs.
#include "Client.h"
#include "DataStore.h"
#include "Librarian.h"
#include "LibraryTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_Log.h"
#include "VeskU_Zip.h"

namespace {

// The dashes make all three lines equally wide: for a five-character path each is 11 + 5 + 11 = 27
// characters before the line break.
std::string header(const std::string& path) {
    std::string line = "|----------" + std::string(path.size(), '-') + "----------|\r\n";
    return line + "|========= " + path + " =========|\r\n" + line;
}

class CombinedLogTest : public librarytest::LibraryFixture {
  protected:
    // The log's folder has to exist before a test writes the log file itself, so it is made once
    // the base set-up has run.
    void SetUp() override {
        LibraryFixture::SetUp();
        VeskP_CreateDirectory(VeskP_PathOnlyFromFullPath(VeskU_NonClientApiLogPath()));
    }
};

TEST_F(CombinedLogTest, AMissingFileGivesItsHeaderAndAnEmptyLine) {
    const std::string missing = VeskU_GetIndexFolderPath() + "QZClientLog.txt";
    const std::string log = VeskU_GetCombinedLog();
    EXPECT_NE(log.find(header(missing) + "\r\n"), std::string::npos);
    // The order of the files is fixed. If the first header were absent, find would return npos,
    // the largest value, and the check would fail as well.
    EXPECT_EQ(log.find(header(VeskU_NonClientApiLogPath())) < log.find(header(missing)), true);
}

TEST_F(CombinedLogTest, EachFileAddsAtMostItsTailAfterALineSayingSo) {
    // The default is 4 MiB, read before the call below changes the limit.
    EXPECT_EQ(VeskU_GetCombinedLogFileLimit(), 4u << 20);
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line " + std::to_string(1000 + i) + "\n";  // 1000 bytes
    qztest::WriteFile(VeskU_NonClientApiLogPath(), text);
    VeskU_SetCombinedLogFileLimit(100);
    const std::string log = VeskU_GetCombinedLog();
    EXPECT_NE(log.find(header(VeskU_NonClientApiLogPath()) +
                       "[first 900 bytes of 1000 left out]\r\n" + text.substr(900) + "\r\n"),
              std::string::npos);
}

TEST_F(CombinedLogTest, TheLocalUsersSecretsAreMasked) {
    // One secret lies in the secure storage and the others are set as keys, so masking has to draw
    // on both.
    ASSERT_FALSE(client().m_dataStorage.SetSecure("password", "Reader-Password-1").failed());
    SetKey("accountAuthToken", "ACCOUNT-TOKEN-VALUE");
    SetKey("deviceHash", "abc");  // too short to mask
    qztest::WriteFile(VeskU_NonClientApiLogPath(),
                      "sign-in with Reader-Password-1 gave ACCOUNT-TOKEN-VALUE; abc\n");
    const std::string log = VeskU_GetCombinedLog();
    EXPECT_EQ(log.find("Reader-Password-1"), std::string::npos);
    EXPECT_EQ(log.find("ACCOUNT-TOKEN-VALUE"), std::string::npos);
    // The mask is eight asterisks for both the 17-character password and the 19-character token,
    // so it doesn't give away the length.
    EXPECT_NE(log.find("sign-in with ******** gave ********; abc"), std::string::npos);
}

TEST_F(CombinedLogTest, TheTextOfTheUsersNotesIsMasked) {
    // The line break checks that a note is masked as one text across lines.
    const std::string note = "MY-PRIVATE-NOTE-TEXT with a line\nbreak";
    const std::string highlight = "the passage I marked";
    // This beginning of the note must stay readable when it stands alone, since only the full text
    // is masked.
    const std::string prefixOfBoth = "MY-PRIVATE";
    {
        // The rows as the store keeps notes the user wrote.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction hold(true, false);
        // Both holds end with this block, before the combined log is asked for. The second row has
        // a short note and an empty highlight, and neither may lead to masking.
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        ASSERT_FALSE(store
                         ->execute("INSERT INTO AnnotationV1 (qz_uid, ean, note, highlightedText) "
                                   "VALUES ('n1', '9780000000001', ?, ?), ('n2', '1', 'short', '')",
                                   {note, highlight})
                         .failed());
    }
    std::string text = "old dump: note: \"" + note + "\" highlightedText: \"" + highlight + "\"; " +
                       prefixOfBoth + " stays; short stays\n";
    // Doubling three times gives eight copies, so masking only the first occurrence would fail the
    // checks below.
    for (int i = 0; i < 3; ++i) {
        text += text;
    }
    qztest::WriteFile(VeskU_NonClientApiLogPath(), text);
    const std::string log = VeskU_GetCombinedLog();
    EXPECT_EQ(log.find(note), std::string::npos);
    EXPECT_EQ(log.find(highlight), std::string::npos);
    EXPECT_EQ(log.find("MY-PRIVATE-NOTE"), std::string::npos);
    EXPECT_NE(log.find("old dump: note: \"********\" highlightedText: \"********\"; MY-PRIVATE "
                       "stays; short stays"),
              std::string::npos);
}

}  // namespace
