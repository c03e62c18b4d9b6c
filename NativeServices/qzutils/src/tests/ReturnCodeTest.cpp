/*
 * Checks how result codes become names, messages and a failed flag, and how factories turn HTTP,
 * libcurl, SQLite, errno, server, MiniZip and simulated cloud errors into one result type. A
 * result carries a base code, an extended code holding the source's own number, a message and a
 * place in the source. Success is a flag of its own, so the tests check failed() beside the base
 * code. The last test follows a result that reports itself to a callback when its scope ends.
 */
#include "ReturnCode.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "CallbackBase.h"
#include "Logger.h"
#include "TestSupport.h"

namespace {

// The cast lets the tables use plain numbers, including ones without a named code such as 3000.
// The fixed file and line are compared again after copying and assignment below.
ReturnCode make(int code) {
    return ReturnCode(static_cast<QZReturnCode>(code), "f.cpp", 10);
}

}  // namespace

TEST(ReturnCode, NamesAndBaseStrings) {
    // The name and the base string come from separate lookups that can disagree: 1026 has a base
    // string but no name, 1030 and 1042 have a name but no base string, and 1027 has neither. A
    // new code needs checking in both.
    struct Case {
        int code;
        const char* name;
        const char* base;
    } cases[] = {
        {1000, "kReturnCode_OK", "OK"},
        {1009, "kReturnCode_GenericErrorException", "GenericErrorException"},
        {1026, "*** UNKNOWN ERROR ***", "MiniZip Exception"},
        {1028, "kReturnCode_SQLiteException", "SQLiteException"},
        {1030, "kReturnCode_HTTPRangeNotSupported", "Unknown error code"},
        {1042, "kReturnCode_NotInitialized", "Unknown error code"},
        {1043, "kReturnCode_NoTextSelected", "NoTextSelected"},
        {1044, "kReturnCode_SampleProductNotSupported", "kReturnCode_SampleProductNotSupported"},
        {2001, "kWebserviceError_SERVER_ERROR", "SERVER ERROR"},
        {2106, "kWebserviceError_SchoolNotSet", "SchoolNotSet"},
        {2105, "kWebserviceError_AdobePackagePagemapUnreadable", "AdobePackagePagemapUnreadable"},
        {2114, "kWebserviceError_AdobeBadDocument", "AdobeBadDocument"},
        {1027, "*** UNKNOWN ERROR ***", "Unknown error code"},
        {1045, "*** UNKNOWN ERROR ***", "Unknown error code"},
        {3000, "*** UNKNOWN ERROR ***", "Unknown error code"},
        {1002, "*** UNKNOWN ERROR ***", "Unknown error code"},
    };
    for (const Case& c : cases) {
        // The trace adds the code to any failure message, since the rows share the same checks.
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(QZUtil::returnCodeToString(static_cast<QZReturnCode>(c.code)), c.name);
        EXPECT_STREQ(make(c.code).GetBaseString(), c.base);
    }
}

TEST(ReturnCode, SimpleConstructorAndInit) {
    ReturnCode ok(kReturnCode_OK, "f", 1);
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(ok.GetErrorCode(), "CC1000");
    EXPECT_EQ(ok.GetInfo(), "kReturnCode_OK (1000)");
    // Comparing with a code looks at the base code, while comparing with a string looks at the
    // error code text, "CC" followed by the number.
    EXPECT_TRUE(ok == kReturnCode_OK);
    EXPECT_TRUE(ok == std::string("CC1000"));
    EXPECT_TRUE(ok != "CC1001");

    ReturnCode direct(kReturnCode_HTTP2xxSuccess, "f", 1);
    EXPECT_TRUE(direct.failed());  // only a factory makes 1025 a success

    ReturnCode copy(make(1009));
    EXPECT_EQ(copy.GetInfo(), "kReturnCode_GenericErrorException (1009)");  // not appended twice
    EXPECT_EQ(copy.GetErrorCode(), "CC1009");
    // The target starts with another code, file and line, so the checks below show that assignment
    // replaces the location as well as the code and text.
    ReturnCode assigned(kReturnCode_OK, "", -1);
    assigned = copy;
    EXPECT_EQ(assigned.GetInfo(), copy.GetInfo());
    EXPECT_EQ(assigned.GetLine(), 10);
    EXPECT_EQ(assigned.GetFile(), "f.cpp");
    EXPECT_EQ(static_cast<QZReturnCode>(assigned), kReturnCode_GenericErrorException);
}

TEST(ReturnCode, DescriptiveError) {
    // The text is built as location, code with base string, error code, then message. With no
    // message it ends after the last separator.
    ReturnCode located(kReturnCode_DataStoreException, "store", 120);
    EXPECT_EQ(located.GetDescriptiveError(), "store:120 ; (1008) DataStoreException ; CC1008; ");
    EXPECT_STREQ(located.what(), "store:120 ; (1008) DataStoreException ; CC1008; ");
    // The location needs both a file and a line: a line of 0 drops it here, and a missing file
    // name drops it in the next check.
    EXPECT_EQ(ReturnCode(kReturnCode_DataStoreException, "store", 0).GetDescriptiveError(),
              "; (1008) DataStoreException ; CC1008; ");
    EXPECT_EQ(ReturnCode(kReturnCode_NotInitialized, "", 5).GetDescriptiveError(),
              "; (1042) Unknown error code ; CC1042; ");
    // The last part is the text for SQLite status 5, not the "busy" passed by the caller, which
    // goes to the info instead.
    ReturnCode sql = ReturnCode::GetReturnCodeFromSQLite(5, "busy", "db.cpp", 7);
    EXPECT_EQ(sql.GetDescriptiveError(),
              "db.cpp:7 ; (1028) SQLiteException ; CC1028; The database file is locked");
}

TEST(ReturnCode, HttpStatusFactory) {
    // The hundreds of the status choose the base code: 204 and 299 both give 1025, and 503 and 508
    // both give 1016. An unlisted status changes just the message, so 299 is still a success.
    // Statuses outside the known ranges, such as 99 and 700, fall back to 2000.
    struct Case {
        unsigned long status;
        int base;
        bool failed;
        const char* message;
    } cases[] = {
        {100, 1024, false, "100 Continue"},
        {204, 1025, false, "204 No Content"},
        {299, 1025, false, "299 ***Unknown HTTP status code ***"},
        {302, 1014, true, "302 Found"},
        {404, 1015, true, "404 Not Found"},
        {418, 1015, true, "418 I'm a teapot"},
        {503, 1016, true, "503 Service Unavailable"},
        {510, 1016, true, "510 Not Extended (RFC 2774)"},
        {508, 1016, true, "508 ***Unknown HTTP status code ***"},
        {600, 1019, true, "600 ***Unknown HTTP status code ***"},
        {700, 2000, true, "700 ***Unknown HTTP status code ***"},
        {99, 2000, true, "99 ***Unknown HTTP status code ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ReturnCode rc = ReturnCode::GetReturnCodeFromHTTPStatusCode(c.status, "h", 1);
        EXPECT_EQ(rc.GetBaseCode(), c.base);
        EXPECT_EQ(rc.failed(), c.failed);
        EXPECT_EQ(rc.GetCategory(), 2);
        EXPECT_EQ(rc.GetExtendedCode(), c.status);
        EXPECT_EQ(rc.GetMessage(), c.message);
    }
}

TEST(ReturnCode, LibcurlFactory) {
    // Codes 5, 6 and 7, libcurl's failures to resolve or connect, share 1001, and 42, an abort by
    // callback, gives 1021. The other nonzero codes here, negative ones included, fall back to the
    // generic 1009.
    struct Case {
        int curl;
        int base;
        bool failed;
    } cases[] = {{0, 1000, false}, {4, 1009, true},  {5, 1001, true}, {6, 1001, true},
                 {7, 1001, true},  {42, 1021, true}, {8, 1009, true}, {-1, 1009, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        ReturnCode rc = ReturnCode::GetReturnCodeFromLibcurl(c.curl, "connect", "c", 1);
        EXPECT_EQ(rc.GetBaseCode(), c.base);
        EXPECT_EQ(rc.failed(), c.failed);
        EXPECT_EQ(rc.GetCategory(), 4);
        // The code is widened with its sign before it becomes unsigned, so -1 is stored as
        // 18446744073709551615 and not as the 32-bit 4294967295.
        EXPECT_EQ(rc.GetExtendedCode(),
                  static_cast<unsigned long long>(static_cast<long long>(c.curl)));
        EXPECT_FALSE(rc.GetMessage().empty());
    }
    // The caller's text is joined directly to the code's text, so a caller who wants a gap between
    // them must end its own text with a space.
    EXPECT_EQ(ReturnCode::GetReturnCodeFromLibcurl(6, "connect", "c", 1).GetInfo(),
              "connectkReturnCode_ConnectionException (1001)");
    EXPECT_EQ(ReturnCode::GetReturnCodeFromLibcurl(6, "", "c", 1).GetMessage(),
              "Couldn't resolve host name");
}

TEST(ReturnCode, SQLiteFactory) {
    // Row ready (100) and done (101) count as success yet keep base code 1028, so callers must ask
    // failed() and not compare the base code with OK. Codes without a listed text give an empty
    // message. 2067 is 8 * 256 + 19, an extended form of 19, and it is not reduced to the text of
    // 19.
    struct Case {
        int code;
        int base;
        bool failed;
        const char* message;
    } cases[] = {
        {0, 1000, false, "Successful result"},
        {1, 1028, true, "SQL error or missing database"},
        {19, 1028, true, "Abort due to constraint violation"},
        {26, 1028, true, "File opened that is not a database file"},
        {27, 1028, true, ""},
        {100, 1028, false, "sqlite3_step() has another row ready"},
        {101, 1028, false, "sqlite3_step() has finished executing"},
        {-3, 1028, true, ""},
        {2067, 1028, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(c.code, "q", "s", 1);
        EXPECT_EQ(rc.GetBaseCode(), c.base);
        EXPECT_EQ(rc.failed(), c.failed);
        EXPECT_EQ(rc.GetMessage(), c.message);
        EXPECT_EQ(rc.GetCategory(), 4);
        EXPECT_EQ(rc.GetExtendedCode(),
                  static_cast<unsigned long long>(static_cast<long long>(c.code)));
    }
}

TEST(ReturnCode, ErrnoServerAndMiniZipFactories) {
    // The caller picks the base code. The errno value goes to the extended code and its system
    // text to the message, while the info still names the base code.
    ReturnCode e = ReturnCode::GetReturnCodeFromErrno(ENOENT, kReturnCode_GenericStdCError, "e", 3);
    EXPECT_EQ(e.GetBaseCode(), kReturnCode_GenericStdCError);
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(e.GetExtendedCode(), static_cast<unsigned long long>(ENOENT));
    EXPECT_EQ(e.GetMessage(), "No such file or directory");
    EXPECT_EQ(e.GetCategory(), 4);
    EXPECT_EQ(e.GetInfo(), "kReturnCode_GenericStdCError (1023)");
    EXPECT_FALSE(ReturnCode::GetReturnCodeFromErrno(0, kReturnCode_OK, "e", 3).failed());

    // Here the extended code and the message are both taken as the caller gives them, with no
    // lookup.
    ReturnCode s =
        ReturnCode::GetReturnCodeFromServer(kReturnCode_WebserviceException, 77, "down", "s", 4);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.GetExtendedCode(), 77u);
    EXPECT_EQ(s.GetMessage(), "down");
    EXPECT_EQ(s.GetCategory(), 4);

    // The base code is the MiniZip one even for status 0, so success shows in failed() alone. An
    // unlisted status puts its number into the message.
    struct Case {
        int status;
        bool failed;
        const char* message;
    } cases[] = {
        {0, false, "ok"},
        {-100, true, "End of File"},
        {-102, true, "Parameter error"},
        {-103, true, "Bad Zip File"},
        {-104, true, "Internal Error"},
        {-105, true, "CRC error"},
        {-7, true, "-7 ***Unknown MiniZip status code ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ReturnCode z = ReturnCode::GetReturnCodeFromMiniZipStatusCode(c.status, "z", 1);
        EXPECT_EQ(z.GetBaseCode(), kReturnCode_MiniZipException);
        EXPECT_EQ(z.failed(), c.failed);
        EXPECT_EQ(z.GetMessage(), c.message);
        EXPECT_EQ(z.GetCategory(), 4);
    }
    // Status -1 means that the cause is in errno, so the result carries EIO and its text in place
    // of -1. errno is set right before the call because other library calls in between could
    // change it.
    errno = EIO;
    ReturnCode io = ReturnCode::GetReturnCodeFromMiniZipStatusCode(-1, "z", 1);
    EXPECT_TRUE(io.failed());
    EXPECT_EQ(io.GetExtendedCode(), static_cast<unsigned long long>(EIO));
    EXPECT_EQ(io.GetMessage(), "Input/output error");
    // Library calls do not reset errno on success, so the EIO from above has to be cleared by
    // hand.
    errno = 0;
    ReturnCode silent = ReturnCode::GetReturnCodeFromMiniZipStatusCode(-1, "z", 1);
    EXPECT_TRUE(silent.failed());  // a failed call that left errno at 0 is still a failure
    EXPECT_EQ(silent.GetBaseCode(), kReturnCode_MiniZipException);
}

TEST(ReturnCode, SimulatedCloudErrors) {
    // A listed code replaces the usual "CC" text with its own, while the base code stays the
    // generic 1009. Code that tells these errors apart must therefore compare GetErrorCode.
    ReturnCode known = ReturnCode::GetReturnCodeFromSimulatedCloudError("AD1102", "a", 1);
    EXPECT_EQ(known.GetBaseCode(), kReturnCode_GenericErrorException);
    EXPECT_TRUE(known.failed());
    EXPECT_EQ(known.GetErrorCode(), "AD1102");
    EXPECT_EQ(known.GetMessage(), "Incorrect password. Please try again.");
    EXPECT_EQ(known.GetErrorDesc(), "Incorrect password. Please try again.");
    EXPECT_EQ(ReturnCode::GetReturnCodeFromSimulatedCloudError("AD1308", "a", 1).GetMessage(),
              "We do not have a credit card on file for you. Please update your information to "
              "continue.");
    // An unlisted code is not kept: the error code falls back to the one built from the base code,
    // and the message is empty.
    ReturnCode unknown = ReturnCode::GetReturnCodeFromSimulatedCloudError("ZZ0001", "a", 1);
    EXPECT_EQ(unknown.GetErrorCode(), "CC1009");
    EXPECT_EQ(unknown.GetMessage(), "");
    EXPECT_EQ(CLOUD_ERROR_ACCOUNT_AUTH_TOKEN_EXPIRED, "AD1002");
}

namespace {
// Counts completion reports and keeps the last base code. The fields are mutable because the
// overridden method is const.
struct Recorder : QZClient::CallbackBase {
    mutable int calls = 0;
    mutable int lastCode = 0;
    bool DownloadingComplete(const ReturnCode& result) const override {
        ++calls;
        lastCode = result.GetBaseCode();
        return false;
    }
};
}  // namespace

TEST(ReturnCode, AutoCallbackReportsExactlyOnce) {
    Recorder recorder;
    {
        // The result starts as a success with line -1, so a scope that assigns nothing would
        // report success. It refers to the recorder when it ends, so the recorder is declared
        // outside the block and outlives it.
        QZClient::ReturnCodeAutoCallback rc(__FILE__, recorder);
        EXPECT_EQ(rc.GetLine(), -1);
        EXPECT_FALSE(rc.failed());
        // Assigning replaces the held result without reporting it. The one report comes when the
        // block closes, with the last result assigned.
        rc = ReturnCode(kReturnCode_DownloadCanceled, "x", 1);
        EXPECT_EQ(recorder.calls, 0);
    }
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.lastCode, kReturnCode_DownloadCanceled);

    QZClient::CallbackBase plain;  // listens to nothing and never stops a transfer
    EXPECT_FALSE(plain.DownloadingProgress(10, 5));
    // By default completion answers true, unlike the Recorder above, which answers false.
    EXPECT_TRUE(plain.DownloadingComplete(make(1000)));
}
