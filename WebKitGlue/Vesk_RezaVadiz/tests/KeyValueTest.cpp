/*
 * Checks the host's key/value calls against a real store: single values, lists under one key,
 * enciphered values and numbers kept as text. The last argument of the string calls chooses
 * between the plain and the secure form, and both share the same keys, so a plain read of a secure
 * value shows its stored form. Secure reads and writes need a platform cipher set beforehand.
 * Reads that fail leave the caller's variable as it was.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "CryptoFactory.h"
#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "VeskP_CryptoSsl.h"

using Strings = std::list<std::string>;

TEST(KeyValue, PlainValuesAndLists) {
    platformtest::RealStore store;
    std::string value = "untouched";
    EXPECT_EQ(VeskCC_GetValueForKey("missing", value, false), kReturnCode_NotFoundException);
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(VeskCC_GetValueForKey("missing", false), "");
    EXPECT_EQ(VeskCC_GetStringValueForKey("missing", "fallback"), "fallback");

    ASSERT_EQ(VeskCC_SetValueForKey("k", "v1", false), kReturnCode_OK);
    // A second Set replaces the first value instead of adding to it. The quotes and the SQL text
    // must come back literally, which shows that values are not pasted into a statement.
    ASSERT_EQ(VeskCC_SetValueForKey("k", "v2 'quoted' ; DROP TABLE x", false), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetValueForKey("k", false), "v2 'quoted' ; DROP TABLE x");
    ASSERT_EQ(VeskCC_AddValueForKey("list", "a", false), kReturnCode_OK);
    ASSERT_EQ(VeskCC_AddValueForKey("list", "b", false), kReturnCode_OK);
    // The repeated "a" is kept: a key holds an ordered list, not a set. Deleting "b" below then
    // leaves both copies of "a".
    ASSERT_EQ(VeskCC_AddValueForKey("list", "a", false), kReturnCode_OK);
    Strings values;
    ASSERT_EQ(VeskCC_GetValuesForKey("list", values, false), kReturnCode_OK);
    EXPECT_EQ(values, (Strings{"a", "b", "a"}));
    ASSERT_EQ(VeskCC_DeleteKeyValuePair("list", "b"), kReturnCode_OK);
    values.clear();
    VeskCC_GetValuesForKey("list", values, false);
    EXPECT_EQ(values, (Strings{"a", "a"}));
    ASSERT_EQ(VeskCC_DeleteValuesForKey("list", false), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetValueForKey("list", value, false), kReturnCode_NotFoundException);
    EXPECT_TRUE(VeskCC_SetValueForKey("", "x", false).failed());
}

TEST(KeyValue, SecureValuesAreStoredEncrypted) {
    platformtest::RealStore store;
    // Has to precede the first secure call; without it such calls are refused, as the next test
    // shows.
    QZClient::CryptoFactory::GetInstance()->setDefaultCrypto(VeskP_GetCryptoProvider());
    ASSERT_EQ(VeskCC_SetValueForKey("password", "s3cret pass", true), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetValueForKey("password", true), "s3cret pass");
    std::string stored = VeskCC_GetValueForKey("password", false);
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(stored, "s3cret pass");
    ASSERT_EQ(VeskCC_AddValueForKey("pswd", "one", true), kReturnCode_OK);
    ASSERT_EQ(VeskCC_AddValueForKey("pswd", "two", true), kReturnCode_OK);
    Strings values;
    ASSERT_EQ(VeskCC_GetValuesForKey("pswd", values, true), kReturnCode_OK);
    EXPECT_EQ(values, (Strings{"one", "two"}));
    ASSERT_EQ(VeskCC_DeleteValuesForKey("pswd", true), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetValueForKey("pswd", true), "");
}

TEST(KeyValue, SecureCallsAreRefusedUnderTheBuiltInEncoding) {
    platformtest::RealStore store;
    ASSERT_EQ(VeskCC_SetValueForKey("pswd", "plain", false), kReturnCode_OK);
    EXPECT_EQ(VeskCC_SetValueForKey("password", "s3cret", true),
              kReturnCode_CryptoProviderException);
    EXPECT_EQ(VeskCC_AddValueForKey("password", "s3cret", true),
              kReturnCode_CryptoProviderException);
    Strings values;
    // The refused writes must leave no row at all, not even a plain one, so a plain read finds
    // nothing.
    EXPECT_EQ(VeskCC_GetValuesForKey("password", values, false), kReturnCode_NotFoundException);
    std::string value = "kept";
    // The key does hold a plain value, but a secure read is refused rather than handing it out as
    // if it had been enciphered.
    EXPECT_EQ(VeskCC_GetValueForKey("pswd", value, true), kReturnCode_CryptoProviderException);
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(VeskCC_GetValuesForKey("pswd", values, true), kReturnCode_CryptoProviderException);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(VeskCC_DeleteValuesForKey("pswd", true), kReturnCode_OK);  // needs no cipher
    EXPECT_EQ(VeskCC_GetValueForKey("pswd", value, false), kReturnCode_NotFoundException);
}

TEST(KeyValue, Numbers) {
    platformtest::RealStore store;
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("n", 7), 7);
    VeskCC_SetNumericValueForKey<int>("n", -3);
    EXPECT_EQ(VeskCC_GetValueForKey("n", false), "-3");
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("n", 7), -3);
    // Parsing takes the leading number and ignores the rest: "12abc" gives 12, "abc" has no number
    // and gives the default 7, and "  +42" gives 42 despite the spaces and the sign.
    VeskCC_SetValueForKey("n", "12abc", false);
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("n", 7), 12);
    VeskCC_SetValueForKey("n", "abc", false);
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("n", 7), 7);
    VeskCC_SetValueForKey("n", "  +42", false);
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("n", 7), 42);

    // 5000000000 does not fit into 32 bits, so a detour through int would show here.
    ASSERT_EQ(VeskCC_SetValueForKey("long", 5000000000L), kReturnCode_OK);
    long number = 1;
    ASSERT_EQ(VeskCC_GetValueForKey("long", number), kReturnCode_OK);
    EXPECT_EQ(number, 5000000000L);
    VeskCC_AddValueForKey("long", -1L);
    Strings values;
    VeskCC_GetValuesForKey("long", values, false);
    EXPECT_EQ(values, (Strings{"5000000000", "-1"}));
    VeskCC_SetValueForKey("word", "none", false);
    // Text without a number still answers OK, so the caller must preset the variable to notice it.
    number = 9;
    EXPECT_EQ(VeskCC_GetValueForKey("word", number), kReturnCode_OK);
    EXPECT_EQ(number, 9);  // no number: kept
}

// No store is opened here. The fallback of the last call thus covers a failed read as well as a
// missing key.
TEST(KeyValue, WithoutAnOpenStoreReadsFail) {
    std::string value = "kept";
    EXPECT_TRUE(VeskCC_GetValueForKey("k", value, false).failed());
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(VeskCC_GetStringValueForKey("k", "d"), "d");
}
