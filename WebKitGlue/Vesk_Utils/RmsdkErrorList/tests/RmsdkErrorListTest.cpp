/*
 * Checks how error strings map to codes, which log line and analytics row each one gives, and
 * which error the list reports. A table of strings drives the first test, with a new store, log
 * capture and list for each; the others cover null text and one list taken through adding,
 * querying and Reset.
 */
#include "VeskU_RmsdkErrorList.h"

#include <gtest/gtest.h>

#include "Librarian.h"
#include "LogCapture.h"
#include "PlatformTestSupport.h"

namespace {

unsigned analyticsRows() {
    unsigned count = 0;
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    // The instance taken above is given back by release() once the count is read, so nothing may
    // use lib after that.
    lib->HasAnalytics(count);
    lib->release();
    return count;
}

struct Case {
    const char* text;
    QZReturnCode code;
    const char* logged;  // the message of the one log line
    // True for the strings that begin with "E_", whether or not the table maps them.
    bool analytics;
};

TEST(RmsdkErrorList, MapsLogsAndReportsTheKitsErrorStrings) {
    const Case cases[] = {
        {"E_STREAM_ERROR: CURL returned 28 (1C)", kReturnCode_NetworkException,
         "RmsdkError: E_STREAM_ERROR: CURL returned 28 (1C)", true},
        {"W_PKG_PAGEMAP_UNREADABLE OEBPS/page-map.xml",
         kWebserviceError_AdobePackagePagemapUnreadable,
         "RmsdkError: W_PKG_PAGEMAP_UNREADABLE OEBPS/page-map.xml", false},
        {"F_PDF_T3_DOC_EXCEPTION bad font", kWebserviceError_AdobeBadDocument,
         "RmsdkError: F_PDF_T3_DOC_EXCEPTION bad font", false},
        {"E_ADEPT_CORE_NOT_MAPPED x", kReturnCode_GenericErrorException,
         "RmsdkError is not mapped: E_ADEPT_CORE_NOT_MAPPED x", true},
        {"W_SOMETHING y", kReturnCode_GenericErrorException,
         "RmsdkError is not mapped: W_SOMETHING y", false},
        // A prefix match is a byte comparison over the table text only.
        {"E_STREAM_ERRORX", kReturnCode_NetworkException, "RmsdkError: E_STREAM_ERRORX", true},
        {"e_stream_error", kReturnCode_GenericErrorException,
         "RmsdkError is not mapped: e_stream_error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Made inside the loop because the row counts below are absolute: a row left by an earlier
        // case would turn an expected 0 into 1.
        platformtest::RealStore store;
        qztest::LogCapture log;
        VeskU_RmsdkErrorList list;
        EXPECT_EQ(c.code, list.MapErrorStringToId(c.text).GetBaseCode());
        std::vector<std::string> lines = log.matching("RmsdkError");
        // An ASSERT, since lines[0] is read below and must exist.
        ASSERT_EQ(1u, lines.size());
        if (c.analytics) {
            // The analytics route logs the message behind a category and an action, the plain
            // route logs it bare, so the line also shows which route was taken.
            EXPECT_EQ(
                "ERROR [GLUE] Category:GLUE, Action:VeskU_RmsdkErrorList::MapErrorStringToId, "
                "Message:" +
                    std::string(c.logged),
                lines[0]);
            EXPECT_EQ(1u, analyticsRows());
        } else {
            EXPECT_EQ("ERROR [GLUE] " + std::string(c.logged), lines[0]);
            EXPECT_EQ(0u, analyticsRows());
        }
    }
}

TEST(RmsdkErrorList, NullTextIsGenericAndSilent) {
    qztest::LogCapture log;
    VeskU_RmsdkErrorList list;
    EXPECT_EQ(kReturnCode_GenericErrorException, list.MapErrorStringToId(nullptr).GetBaseCode());
    EXPECT_TRUE(log.lines().empty());
}

TEST(RmsdkErrorList, TheFirstSpecificCodeWins) {
    qztest::LogCapture log;
    VeskU_RmsdkErrorList list;
    EXPECT_EQ(kReturnCode_OK, list.GetFirstError().GetBaseCode());

    list.AddError("W_UNKNOWN one");
    list.AddError("E_STREAM_ERROR two");
    list.AddError("W_PKG_PAGEMAP_UNREADABLE three");
    // "W_UNKNOWN one" maps to the generic code and is passed over; of the two specific codes after
    // it, the earlier is reported.
    EXPECT_EQ(kReturnCode_NetworkException, list.GetFirstError().GetBaseCode());
    EXPECT_TRUE(list.HasError(ReturnCode(kWebserviceError_AdobePackagePagemapUnreadable, "x", 1)));
    EXPECT_FALSE(list.HasError(ReturnCode(kReturnCode_PasswordRequired, "x", 1)));

    // Without this the network code from above would still win; now both entries are generic, one
    // mapped and one handed in.
    list.Reset();
    list.AddError("W_UNKNOWN one");
    list.AddError(ReturnCode(kReturnCode_GenericErrorException, "elsewhere.cpp", 7));
    ReturnCode first = list.GetFirstError();
    EXPECT_EQ(kReturnCode_GenericErrorException, first.GetBaseCode());
    EXPECT_NE("elsewhere.cpp", first.GetFile());  // a fresh one, not a copy of an entry

    // Base codes only: a code made anywhere matches.
    list.AddError(ReturnCode(kReturnCode_PasswordRequired, "here.cpp", 1));
    EXPECT_TRUE(list.HasError(ReturnCode(kReturnCode_PasswordRequired, "there.cpp", 2)));
    // The entry itself comes back, with its own file, although two generic ones stand before it.
    EXPECT_EQ("here.cpp", list.GetFirstError().GetFile());
}

}  // namespace
