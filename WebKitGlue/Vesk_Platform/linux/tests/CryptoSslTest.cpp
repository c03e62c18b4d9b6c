/*
 * Checks the cipher that seals stored settings values, the reading of values in an earlier form,
 * and the wipe that empties account settings while no cipher version is recorded. The cipher tests
 * work on strings in memory with a fixed key. The wipe tests open a store, put settings into it,
 * run the wipe and read the settings back, so the store must exist before a setting is written.
 * One table of keys serves both the filling and the checking. The key of the earlier cipher is
 * shared by the whole process, so the test that changes it has to put it back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LegacyCipherWriter.h"
#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "VeskP_CryptoSsl.h"
#include "VeskP_LegacyCipher.h"
#include "VeskP_Settings.h"

namespace {

// Settings the wipe must empty. fillAccount writes them and the tests loop over them afterwards,
// so another key is covered only once it stands here.
const char* const kWiped[] = {"email",
                              "password",
                              "first_name",
                              "last_name",
                              "school_code",
                              "school_name",
                              "device_id",
                              "device_name",
                              "country_code",
                              "state_code",
                              "last_products_sync",
                              "last_product_states_sync",
                              "last_bookmarks_sync",
                              "last_annotations_sync",
                              "last_folders_sync",
                              "last_sync"};

// Changes the store through a second SQLite connection, beneath the settings functions, so a test
// can rename a table or add a trigger. A failed ASSERT_EQ leaves only this helper; the calling
// test goes on.
void rawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // sqlite3_exec allocates the message, so it goes back through sqlite3_free, which also accepts
    // the null left by a success.
    sqlite3_free(error);
    sqlite3_close(db);
}

// Each key gets its own value, such as "old last_sync", so a leftover shows where it came from.
void fillAccount() {
    for (const char* key : kWiped) {
        ASSERT_EQ(VeskCC_SetValueForKey(key, std::string("old ") + key, false), kReturnCode_OK);
    }
    // Replaces the "old email" from the loop. A stored address is what makes the wipe raise its
    // flag.
    ASSERT_EQ(VeskCC_SetValueForKey("email", "reader@example.com", false), kReturnCode_OK);
}

}  // namespace

namespace {

// AES-256 takes a key of exactly 32 bytes.
const std::string kKey(32, '\x5a');

// The generator is passed by reference, so calls continue one sequence, and a fixed seed gives the
// same bytes on each run.
std::string randomText(std::mt19937& random, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text.push_back(static_cast<char>(random() & 0xFF));  // NUL and high bytes too
    }
    return text;
}

}  // namespace

TEST(CryptoSsl, SealsEveryValueAfreshAndOpensIt) {
    VeskP_CryptoSsl cipher(kKey);
    EXPECT_EQ(cipher.GetVersion(), "Crypto SSL AES-256-GCM");
    std::mt19937 random(7);
    // Lengths 1 to 64 cover each Base64 remainder and several 16-byte AES blocks. For n = 1 the
    // sealed size is 5 + (12 + 1 + 16 + 2) / 3 * 4 = 45: the prefix and ten groups of four
    // characters.
    for (size_t n = 1; n <= 64; ++n) {
        std::string text = randomText(random, n);
        std::string sealed;
        ASSERT_TRUE(cipher.Seal(text, sealed)) << n;
        EXPECT_EQ(sealed.compare(0, 5, "gcm1:"), 0);
        EXPECT_TRUE(cipher.IsCurrentForm(sealed));
        // Nonce, text and tag, in Base64.
        EXPECT_EQ(sealed.size(), 5 + (12 + n + 16 + 2) / 3 * 4) << n;
        // Equal text must seal differently each time, because GCM loses its protection when a
        // nonce repeats under one key.
        std::string again;
        ASSERT_TRUE(cipher.Seal(text, again));
        EXPECT_NE(again, sealed) << "a nonce used twice";
        std::string opened;
        EXPECT_TRUE(cipher.Open(sealed, opened));
        EXPECT_EQ(opened, text) << n;
        EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(text)), text);
    }
    // Empty text stays empty both ways, with no prefix or tag, and counts as current, so an empty
    // setting is not reported as old.
    EXPECT_EQ(cipher.Encrypt(""), "");
    EXPECT_EQ(cipher.Decrypt(""), "");
    EXPECT_TRUE(cipher.IsCurrentForm(""));
}

TEST(CryptoSsl, AnAlteredValueOrAnotherKeyOpensNothing) {
    VeskP_CryptoSsl cipher(kKey);
    VeskP_CryptoSsl other(std::string(32, '\x11'));
    std::string sealed = cipher.Encrypt("Reader-Password-1");
    // A failed Open returns false and leaves its output alone. Decrypt has no status to return, so
    // the same failure shows as an empty string.
    std::string text = "unchanged";
    EXPECT_FALSE(other.Open(sealed, text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(other.Decrypt(sealed), "");
    // Starts behind the five-character prefix. The password has 17 characters, so 12 + 17 + 16 =
    // 45 bytes are encoded, a multiple of three: there is no padding and each character carries
    // sealed bits. With another length, a change to the last character might touch only unused
    // bits.
    for (size_t at = 5; at < sealed.size(); ++at) {
        std::string altered = sealed;
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(cipher.Open(altered, text)) << at;
    }
    // Behind a good prefix: nothing, three bytes where nonce and tag alone need 28, a tag short of
    // six bytes, and characters outside Base64.
    for (const std::string& cut : {std::string("gcm1:"), std::string("gcm1:AAAA"),
                                   sealed.substr(0, sealed.size() - 8), std::string("gcm1:!!")}) {
        EXPECT_FALSE(cipher.Open(cut, text)) << cut;
    }
    // Oversized values are refused, not cut.
    std::string huge((1u << 24) + 1, 'h');
    EXPECT_FALSE(cipher.Seal(huge, text));
    EXPECT_FALSE(cipher.Open("gcm1:" + std::string(5u << 23, 'A'), text));
    // Without a key nothing is sealed: no value is stored that could not be read back.
    VeskP_CryptoSsl keyless(std::string("short"));
    std::string stored = "before";
    EXPECT_FALSE(keyless.Seal("secret", stored));
    EXPECT_EQ(keyless.Encrypt("secret"), "");
}

TEST(CryptoSsl, ValuesOfTheEarlierFormAreReadAndReportedOld) {
    VeskP_CryptoSsl cipher(kKey);
    // Frozen: stores of earlier installations hold these (checked against another DES CFB-64
    // encoder).
    EXPECT_EQ(legacytest::LegacyEncrypt("abc"), "14yc");
    // CFB keeps the length of the text and no random part enters, so the result is fixed: 18
    // characters become 18 bytes, or 24 in Base64.
    EXPECT_EQ(legacytest::LegacyEncrypt("Reader@Example.com"), "5IueV8OkxekfsL3ZCz4jPjbU");
    EXPECT_EQ(VeskP_LegacyDecrypt("5IueV8OkxekfsL3ZCz4jPjbU"), "Reader@Example.com");
    std::mt19937 random(9);
    for (size_t n = 1; n <= 40; ++n) {
        std::string text = randomText(random, n);
        std::string old = legacytest::LegacyEncrypt(text);
        EXPECT_FALSE(cipher.IsCurrentForm(old));
        std::string opened;
        EXPECT_TRUE(cipher.Open(old, opened));
        EXPECT_EQ(opened, text) << n;
    }
    // A plain word that is not Base64 was stored before it was ever encrypted.
    for (const char* plain : {"hello world", "a.b", "x,y", "pass word!"}) {
        // A space, dot, comma or exclamation mark cannot occur in Base64, which tells these words
        // from encrypted values.
        EXPECT_EQ(cipher.Decrypt(plain), plain);
        EXPECT_FALSE(cipher.IsCurrentForm(plain));
    }
}

// Both threads use one cipher object with no lock around it. Each text names its thread and round,
// so a result mixed up between calls would not compare equal.
TEST(CryptoSsl, TwoThreadsAtOnce) {
    VeskP_CryptoSsl shared(kKey);
    std::vector<std::thread> threads;
    std::vector<bool> ok(2, true);
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::string text = "secret " + std::to_string(t) + "/" + std::to_string(i);
                if (shared.Decrypt(shared.Encrypt(text)) != text) {
                    ok[t] = false;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(ok[0] && ok[1]);
}

TEST(CryptoSsl, TheEarlierKeyCanBeSetButNotToOneDesRefuses) {
    // Kept for the restore at the end; otherwise later tests would decrypt with another key.
    std::string before = VeskP_LegacyCipherKey();
    EXPECT_EQ(VeskP_SetCipherKey(std::string(8, '\x01')).GetBaseCode(),
              kReturnCode_IllegalArgumentException);  // a weak key
    EXPECT_EQ(VeskP_SetCipherKey("\x1F\x1F\x1F\x1F\x0E\x0E\x0E\x0E").GetBaseCode(),
              kReturnCode_IllegalArgumentException);  // a semi-weak one
    EXPECT_TRUE(VeskP_SetCipherKey("short").failed());
    EXPECT_EQ(VeskP_LegacyCipherKey(), before);  // the old key stays
    ASSERT_FALSE(VeskP_SetCipherKey("An0therK").failed());
    // LegacyEncrypt takes its key as an argument, while VeskP_LegacyDecrypt uses the one set for
    // the process. Without the argument the two no longer match.
    EXPECT_EQ(VeskP_LegacyDecrypt(legacytest::LegacyEncrypt("abc", "An0therK")), "abc");
    EXPECT_NE(VeskP_LegacyDecrypt(legacytest::LegacyEncrypt("abc")), "abc");
    ASSERT_FALSE(VeskP_SetCipherKey(before).failed());
    std::unique_ptr<QZUtil::Crypto> provider(VeskP_GetCryptoProvider());
    EXPECT_EQ(provider->GetVersion(), "Crypto SSL AES-256-GCM");
}

TEST(Wipe, NothingWhenTheVersionIsRecorded) {
    platformtest::RealStore store;
    fillAccount();
    VeskCC_SetValueForKey("cryptoVersion", "1", false);
    VeskP_CryptoSsl::WipeCorruptedData();
    EXPECT_EQ(VeskCC_GetValueForKey("email", false), "reader@example.com");
    EXPECT_EQ(VeskCC_GetValueForKey("last_sync", false), "old last_sync");
    EXPECT_FALSE(VeskP_HasSecureDataBeenWiped());
}

// The flag depends on the address, not on the clearing: a lone password is emptied and the version
// recorded, yet no wipe is reported.
TEST(Wipe, WithoutAnAddressClearsButDoesNotFlag) {
    platformtest::RealStore store;
    VeskCC_SetValueForKey("password", "old", false);
    VeskP_CryptoSsl::WipeCorruptedData();
    for (const char* key : kWiped) {
        // Starts non-empty to prove that the read wrote to it. kReturnCode_OK also means that the
        // key exists with an empty value, even where this test never set it.
        std::string value = "unread";
        EXPECT_EQ(VeskCC_GetValueForKey(key, value, false), kReturnCode_OK) << key;
        EXPECT_EQ(value, "") << key;
    }
    EXPECT_EQ(VeskCC_GetValueForKey("cryptoVersion", false), "1");
    EXPECT_FALSE(VeskP_HasSecureDataBeenWiped());
}

TEST(Wipe, AnAccountWithAnAddressIsClearedOnceAndFlagged) {
    platformtest::RealStore store;
    fillAccount();
    VeskCC_SetValueForKey("unrelated", "kept", false);
    VeskP_CryptoSsl::WipeCorruptedData();
    for (const char* key : kWiped) {
        EXPECT_EQ(VeskCC_GetValueForKey(key, false), "") << key;
    }
    EXPECT_EQ(VeskCC_GetValueForKey("unrelated", false), "kept");
    EXPECT_EQ(VeskCC_GetValueForKey("cryptoVersion", false), "1");
    EXPECT_TRUE(VeskP_HasSecureDataBeenWiped());
    // An address entered after the wipe must survive the next call, which does not lower the flag
    // either.
    VeskCC_SetValueForKey("email", "new@example.com", false);
    VeskP_CryptoSsl::WipeCorruptedData();  // recorded now: nothing more
    EXPECT_EQ(VeskCC_GetValueForKey("email", false), "new@example.com");
    EXPECT_TRUE(VeskP_HasSecureDataBeenWiped());
}

// A missing version leads to a wipe, but a version that cannot be read must not, or a passing
// store error would cost the account.
TEST(Wipe, AFailedReadWipesNothing) {
    platformtest::RealStore store;
    fillAccount();
    // The version cannot be read at all: the settings table is gone (a damaged store).
    rawExec(store.path(), "ALTER TABLE qz_internal_key_value_table RENAME TO moved_aside");
    VeskP_CryptoSsl::WipeCorruptedData();
    EXPECT_FALSE(VeskP_HasSecureDataBeenWiped());
    // The table must be back before the checks, which read through it.
    rawExec(store.path(), "ALTER TABLE moved_aside RENAME TO qz_internal_key_value_table");
    EXPECT_EQ(VeskCC_GetValueForKey("email", false), "reader@example.com");
    EXPECT_EQ(VeskCC_GetValueForKey("password", false), "old password");
    std::string version;
    EXPECT_EQ(VeskCC_GetValueForKey("cryptoVersion", version, false),
              kReturnCode_NotFoundException);
}

TEST(Wipe, ARefusedWriteLeavesTheVersionUnrecorded) {
    platformtest::RealStore store;
    fillAccount();
    // Added after fillAccount, since the trigger would refuse that write of school_code too. The
    // wipe carries on past the refused key but records no version, so a later call tries again.
    rawExec(store.path(),
            "CREATE TRIGGER refuse BEFORE INSERT ON qz_internal_key_value_table "
            "WHEN NEW.key = 'school_code' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    VeskP_CryptoSsl::WipeCorruptedData();
    EXPECT_EQ(VeskCC_GetValueForKey("email", false), "");
    EXPECT_EQ(VeskCC_GetValueForKey("last_sync", false), "");
    EXPECT_EQ(VeskCC_GetValueForKey("school_code", false), "old school_code");
    std::string version;
    EXPECT_EQ(VeskCC_GetValueForKey("cryptoVersion", version, false),
              kReturnCode_NotFoundException);
    EXPECT_TRUE(VeskP_HasSecureDataBeenWiped());  // the address was cleared
}
