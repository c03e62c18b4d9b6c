// Service error records turned into result codes.
#include <gtest/gtest.h>

#include <string>

#include "Logger.h"
#include "ReturnCode.h"
#include "TestSupport.h"
#include "common/Common.pb.h"

// Feeds service error records to GetReturnCodeFromCloudError and checks the result code, then the
// log it left. A code found in the text replaces the record's own. The logger is started first,
// because four calls must leave log lines to read back, and shut down before the file is read.
// Records run through one table, each under its text as trace.
TEST(ReturnCode, CloudErrorsFromServiceRecords) {
    std::string logPath = qztest::MakeTempDir("log") + "/cloud.log";
    ASSERT_TRUE(QZUtil::Logger::initializeLoggerInstance(logPath.c_str(), QZUtil::kLogLevel_Info,
                                                         QZUtil::kLogType_File));
    struct Case {
        const char* code;
        const char* text;
        const char* desc;  // null: not set
        const char* expectCode;
        int expectBase;
        // True where the info gains the UNKNOWN prefix; AD1142 maps to base 1007 and gets none.
        bool logged;
    } cases[] = {
        {"AD1002", "expired", "renew", "AD1002", 1006, true},
        {"BS0003", "wrapped error AD1308", nullptr, "AD1308", 1006, true},
        {"BS0003", "AD1308 and AB12", nullptr, "AB0012", 1006, true},
        {"BS0003", "ADx and ABy", nullptr, "BS0003", 1006, true},
        {"BS0003", "AB then AD0042", nullptr, "AD0042", 1006, true},
        {"AD1142", "bad argument", nullptr, "AD1142", 1007, false},
    };
    // In "AD1308 and AB12" the AB code wins over the earlier AD one and is padded to AB0012. "AB
    // then AD0042" has no digits after AB, so AD0042 is taken; "ADx and ABy" has neither, so
    // BS0003 stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        commons::Error error;
        error.set_errorcode(c.code);
        error.set_errortext(c.text);
        if (c.desc) {
            error.set_errordesc(c.desc);
        }
        ReturnCode rc = ReturnCode::GetReturnCodeFromCloudError(
            &error, "ctx", kReturnCode_WebserviceException, "cloud.cpp", 42);
        EXPECT_EQ(rc.GetBaseCode(), c.expectBase);
        EXPECT_TRUE(rc.failed());
        EXPECT_EQ(rc.GetCategory(), 0);
        EXPECT_EQ(rc.GetExtendedCode(), 0u);
        EXPECT_EQ(rc.GetErrorCode(), c.expectCode);
        EXPECT_EQ(rc.GetMessage(), c.text);
        EXPECT_EQ(rc.GetErrorDesc(), c.desc ? c.desc : "");
        EXPECT_TRUE(rc == std::string(c.expectCode));
        std::string info = std::string("ctxkReturnCode_WebserviceException (1006)");
        EXPECT_EQ(
            rc.GetInfo(),
            c.logged ? "UNKNOWN Cloud error \"" + std::string(c.expectCode) + "\" ." + info : info);
    }
    QZUtil::Logger::shutdownLoggerInstance();
    std::string log = qztest::ReadFile(logPath);
    EXPECT_NE(log.find("ERROR [GetReturnCodeFromCloudError] [cloud.cpp:42] [Log] ReturnCode - "
                       "err:[cloud.cpp:42 ; (1006) WebserviceException ; AD1002; expired] "
                       "info:[UNKNOWN Cloud error \"AD1002\" .ctxkReturnCode_WebserviceException "
                       "(1006)]"),
              std::string::npos)
        << log;
    // The AD1142 record must leave no trace in the log, not even its text.
    EXPECT_EQ(log.find("bad argument"), std::string::npos);
}
