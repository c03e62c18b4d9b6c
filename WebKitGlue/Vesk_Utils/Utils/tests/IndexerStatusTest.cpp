/*
 * Feeds a fixed run of status codes to VeskU_ProcessIndexerStatus and checks the EAN then held as
 * being worked on, the reports that reached the recording host, and the analytics stored for
 * forced ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "GlueTestSupport.h"
#include "PlatformTestSupport.h"
#include "VeskU_IndexerControl.h"

TEST(IndexerStatus, TheReaderRemembersTheBookAndReportsForcedEnds) {
    platformtest::RealStore store;
    struct Case {
        int status;
        const char* param;
        const char* workingOn;  // afterwards
    };
    // The order matters, as the remembered EAN carries over from row to row: 3 sets E1, 2 without
    // a parameter leaves it, and 4 clears it. Status 11 names E9 but leaves E3 in place.
    const Case cases[] = {
        {1, nullptr, ""}, {3, "E1", "E1"},  {2, nullptr, "E1"}, {4, "E1", ""},
        {7, "E2", "E2"},  {5, "E2", "E2"},  {6, nullptr, "E2"}, {8, "E2", ""},
        {9, "E3", "E3"},  {11, "E9", "E3"}, {10, nullptr, ""},  {3, nullptr, ""},
    };
    for (const Case& c : cases) {
        VeskU_ProcessIndexerStatus(static_cast<IndexerStatus>(c.status), c.param);
        EXPECT_EQ(VeskU_EanIndexerIsWorkingOn(), c.workingOn) << c.status;
    }
    std::vector<gluetest::IndexerReport> reports = gluetest::IndexerReports();
    ASSERT_EQ(reports.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].status, cases[i].status);
        // A null parameter is reported as empty text, so hadParam is what tells the two apart.
        EXPECT_EQ(reports[i].hadParam, cases[i].param != nullptr);
        EXPECT_EQ(reports[i].param, cases[i].param ? cases[i].param : "");
    }
    std::vector<std::string> events = gluetest::StoredAnalytics();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("Indexer was hard-terminated while processing EAN E2 (excessive "
                             "memory use)"),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[0].find("\"category\":\"INDEXER\""), std::string::npos);
    EXPECT_NE(events[0].find("\"action\":\"\""), std::string::npos);
    // The two spaces before "(hang)" are right: this record's EAN is empty.
    EXPECT_NE(events[1].find("Indexer was hard-terminated while processing EAN  (hang)"),
              std::string::npos)
        << events[1];
}
