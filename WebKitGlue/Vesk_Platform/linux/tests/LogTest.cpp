#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "TestSupport.h"
#include "VeskP_Log.h"

TEST(SystemLog, LinesGoToTheFileWhileOneIsSetAndToStandardErrorOtherwise) {
    const std::string dir = qztest::MakeTempDir("nslog");
    const std::string file = dir + "/NSLog.txt";
    // An old file past its size is emptied when it is taken again.
    qztest::WriteFile(file, std::string((1 << 20) + 1, '#'));
    VeskP_SetSystemLogFile(file);
    testing::internal::CaptureStderr();
    VeskP_NSLog("indexing ean:%s", "abc");
    VeskP_NSLog("second %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string text = qztest::ReadFile(file);
    EXPECT_NE(text.find("] indexing ean:abc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] second 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('#'), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Taken again when small: what it holds stays.
    VeskP_SetSystemLogFile(file);
    VeskP_NSLog("third");
    EXPECT_EQ(qztest::ReadFile(file).rfind(text, 0), 0u);

    VeskP_SetSystemLogFile(std::string());
    testing::internal::CaptureStderr();
    VeskP_NSLog("back");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("] back\n"), std::string::npos);
    // A file that cannot be opened leaves the lines on standard error.
    VeskP_SetSystemLogFile(dir + "/no such folder/NSLog.txt");
    testing::internal::CaptureStderr();
    VeskP_NSLog("still");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("] still\n"), std::string::npos);
}
