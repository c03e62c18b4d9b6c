// The name and size checks both zip readers of the tree apply to an archive's directory.
#include <gtest/gtest.h>

#include <string>

#include "ZipChecks.h"

TEST(ZipChecks, NamesNoReaderWrites) {
    QZUtil::ZipLimits limits;
    limits.maxNameBytes = 600;
    struct Case {
        std::string name;
        const char* fault;  // what the reason names; null when the name passes
    } cases[] = {
        {"plain.txt", nullptr},
        {"folder/inner/file", nullptr},
        {"d\xc3\xa9j\xc3\xa0 vu", nullptr},  // UTF-8 is not a control character
        {"a\\b", nullptr},                   // the readers decide about backslashes
        {std::string(255, 'x') + "/" + std::string(255, 'y'), nullptr},
        {"", "empty"},
        {"a\nb.txt", "control character"},
        {"a\tb", "control character"},
        {"\x1f", "control character"},
        {"del\x7f", "control character"},
        {std::string("nul\0x", 5), "NUL"},
        {std::string(256, 'c'), "longer than 255"},
        {"a\\" + std::string(256, 'c'), "longer than 255"},
        {std::string(601, 'a'), "longer than 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 16));
        const std::string fault = QZUtil::ZipNameFault(c.name, limits);
        if (!c.fault) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        }
    }
}

TEST(ZipChecks, TheBudgetCountsEntriesSizesRatiosAndTheTotal) {
    QZUtil::ZipLimits limits;
    limits.maxEntries = 10;
    limits.maxEntryBytes = 1000;
    limits.maxTotalBytes = 2500;
    limits.ratioFloorBytes = 100;
    limits.maxRatio = 10;
    QZUtil::ZipBudget budget(limits);
    EXPECT_EQ(budget.admit(0, 0), "");      // an empty entry
    EXPECT_EQ(budget.admit(1, 100), "");    // at the floor: any ratio
    EXPECT_EQ(budget.admit(100, 999), "");  // ratio 9.99
    EXPECT_NE(budget.admit(100, 1000).find("inflates 1000 bytes from 100"), std::string::npos);
    EXPECT_NE(budget.admit(5000, 1001).find("an entry of 1001 bytes"), std::string::npos);
    EXPECT_EQ(budget.totalBytes(), 1099u);

    limits.maxEntries = 4;
    QZUtil::ZipBudget total(limits);
    EXPECT_EQ(total.admit(1000, 1000), "");
    EXPECT_EQ(total.admit(1000, 1000), "");
    EXPECT_NE(total.admit(1000, 501).find("more than 2500 bytes"), std::string::npos);
    EXPECT_EQ(total.admit(1000, 500), "");  // exactly the total
    EXPECT_NE(total.admit(0, 0).find("more than 4 entries"), std::string::npos);

    // Sizes near 2^64 neither wrap the total nor the ratio.
    limits.maxEntryBytes = UINT64_MAX;
    limits.maxRatio = UINT64_MAX;
    QZUtil::ZipBudget huge(limits);
    EXPECT_EQ(huge.admit(UINT64_MAX, 2000), "");
    EXPECT_NE(huge.admit(UINT64_MAX, UINT64_MAX - 1000).find("bytes unpacked"), std::string::npos);
    EXPECT_EQ(huge.totalBytes(), 2000u);
}
