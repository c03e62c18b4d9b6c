#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "VeskP_CryptoSsl.h"
#include "VeskP_Settings.h"

namespace {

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

void rawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

void fillAccount() {
    for (const char* key : kWiped) {
        ASSERT_EQ(VeskCC_SetValueForKey(key, std::string("old ") + key, false), kReturnCode_OK);
    }
    ASSERT_EQ(VeskCC_SetValueForKey("email", "reader@example.com", false), kReturnCode_OK);
}

}  // namespace

TEST(CryptoSsl, RoundTripsAndTheStoredForm) {
    VeskP_CryptoSsl cipher;
    EXPECT_EQ(cipher.GetVersion(), "Crypto SSL");
    // Frozen: stored secrets depend on these (checked against another DES CFB-64 encoder).
    EXPECT_EQ(cipher.Encrypt("abc"), "14yc");
    EXPECT_EQ(cipher.Encrypt("Reader@Example.com"), "5IueV8OkxekfsL3ZCz4jPjbU");
    EXPECT_EQ(cipher.Decrypt("5IueV8OkxekfsL3ZCz4jPjbU"), "Reader@Example.com");
    std::mt19937 random(7);
    for (size_t n = 1; n <= 64; ++n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            text.push_back(static_cast<char>(random() & 0xFF));  // NUL and high bytes too
        }
        std::string encrypted = cipher.Encrypt(text);
        EXPECT_EQ(encrypted.size(), (n + 2) / 3 * 4) << n;
        EXPECT_EQ(cipher.Encrypt(text), encrypted);  // same key, same IV: deterministic
        EXPECT_EQ(cipher.Decrypt(encrypted), text) << n;
    }
    std::string one = cipher.Encrypt("x");
    EXPECT_EQ(one.size(), 4u);
    EXPECT_EQ(one.substr(2), "==");
    std::string utf8 = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC";
    EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(utf8)), utf8);
    EXPECT_EQ(cipher.Encrypt(""), "");
    EXPECT_EQ(cipher.Decrypt(""), "");
    for (const char* plain : {"hello world", "a.b", "x,y", "pass word!"}) {
        EXPECT_EQ(cipher.Decrypt(plain), plain);
    }
}

TEST(CryptoSsl, TwoThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<bool> ok(2, true);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            VeskP_CryptoSsl cipher;
            for (int i = 0; i < 2000; ++i) {
                std::string text = "secret " + std::to_string(t) + "/" + std::to_string(i);
                if (cipher.Decrypt(cipher.Encrypt(text)) != text) {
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

TEST(CryptoSsl, KeysDesRefusesAreRefused) {
    VeskP_CryptoSsl cipher;
    std::string before = cipher.Encrypt("abc");
    EXPECT_EQ(VeskP_SetCipherKey(std::string(8, '\x01')).GetBaseCode(),
              kReturnCode_IllegalArgumentException);  // a weak key
    EXPECT_EQ(VeskP_SetCipherKey("\x1F\x1F\x1F\x1F\x0E\x0E\x0E\x0E").GetBaseCode(),
              kReturnCode_IllegalArgumentException);  // a semi-weak one
    EXPECT_TRUE(VeskP_SetCipherKey("short").failed());
    EXPECT_EQ(cipher.Encrypt("abc"), before);  // the old key stays
    ASSERT_FALSE(VeskP_SetCipherKey("An0therK").failed());
    EXPECT_NE(cipher.Encrypt("abc"), before);
    EXPECT_EQ(cipher.Decrypt(cipher.Encrypt("abc")), "abc");
    std::unique_ptr<QZUtil::Crypto> provider(VeskP_GetCryptoProvider());
    EXPECT_EQ(provider->GetVersion(), "Crypto SSL");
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

TEST(Wipe, WithoutAnAddressClearsButDoesNotFlag) {
    platformtest::RealStore store;
    VeskCC_SetValueForKey("password", "old", false);
    VeskP_CryptoSsl::WipeCorruptedData();
    for (const char* key : kWiped) {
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
    VeskCC_SetValueForKey("email", "new@example.com", false);
    VeskP_CryptoSsl::WipeCorruptedData();  // recorded now: nothing more
    EXPECT_EQ(VeskCC_GetValueForKey("email", false), "new@example.com");
    EXPECT_TRUE(VeskP_HasSecureDataBeenWiped());
}

TEST(Wipe, AFailedReadWipesNothing) {
    platformtest::RealStore store;
    fillAccount();
    // The version cannot be read at all: the settings table is gone (a damaged store).
    rawExec(store.path(), "ALTER TABLE qz_internal_key_value_table RENAME TO moved_aside");
    VeskP_CryptoSsl::WipeCorruptedData();
    EXPECT_FALSE(VeskP_HasSecureDataBeenWiped());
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
