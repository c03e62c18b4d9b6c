// The installation's key of the secure values: made once, kept in the user's config folder
// (never the data folder) for the user alone, the same for every process, and never made a
// second time over a key that is recorded but cannot be had.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VeskP_CryptoSsl.h"
#include "VeskP_SecretKey.h"

namespace {

std::string configFolder() {
    return std::string(::getenv("XDG_CONFIG_HOME")) + "/Tavrin & Mossel";
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SecretKeyTest : public ::testing::Test {
  protected:
    void SetUp() override { qztest::RemoveTree(configFolder()); }
};

TEST_F(SecretKeyTest, MadeOnceInTheConfigFolderForTheUserAlone) {
    EXPECT_EQ(VeskP_SecretKeyFilePath(), configFolder() + "/secure-values.key");
    std::string key;
    std::string where;
    ASSERT_EQ(VeskP_LoadSecretKey(key, &where), kReturnCode_OK);
    EXPECT_EQ(where, "file");
    EXPECT_EQ(key.size(), kVeskP_SecretKeyBytes);
    EXPECT_EQ(modeOf(VeskP_SecretKeyFilePath()), 0600u);
    EXPECT_EQ(modeOf(configFolder()), 0700u);
    std::string again;
    ASSERT_EQ(VeskP_LoadSecretKey(again), kReturnCode_OK);
    EXPECT_EQ(again, key);
    // Nothing of it below the data folder.
    std::string data = ::getenv("XDG_DATA_HOME");
    EXPECT_NE(VeskP_SecretKeyFilePath().compare(0, data.size(), data), 0);
    EXPECT_EQ(qztest::ReadFile(VeskP_SecretKeyFilePath()).compare(0, 4, "key "), 0);

    // A value sealed by one cipher object opens in another: one key per installation.
    VeskP_CryptoSsl first;
    VeskP_CryptoSsl second;
    EXPECT_EQ(second.Decrypt(first.Encrypt("Reader-Password-1")), "Reader-Password-1");
}

TEST_F(SecretKeyTest, ManyAtOnceMakeOneKey) {
    const int kMakers = 8;
    std::vector<std::string> keys(kMakers);
    std::vector<std::thread> makers;
    for (int i = 0; i < kMakers; ++i) {
        makers.emplace_back([&keys, i] { VeskP_LoadSecretKey(keys[i]); });
    }
    for (std::thread& maker : makers) {
        maker.join();
    }
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(keys[0].size(), kVeskP_SecretKeyBytes);
}

TEST_F(SecretKeyTest, AFileOpenToOthersIsClosedAgain) {
    std::string key;
    ASSERT_EQ(VeskP_LoadSecretKey(key), kReturnCode_OK);
    ASSERT_EQ(::chmod(VeskP_SecretKeyFilePath().c_str(), 0644), 0);
    std::string again;
    ASSERT_EQ(VeskP_LoadSecretKey(again), kReturnCode_OK);
    EXPECT_EQ(again, key);
    EXPECT_EQ(modeOf(VeskP_SecretKeyFilePath()), 0600u);
}

TEST_F(SecretKeyTest, ARecordedKeyThatCannotBeHadIsNeverReplaced) {
    struct Case {
        const char* name;
        std::string content;  // empty: a link to another file
    } cases[] = {
        {"malformed", "key not-base64!\n"},
        {"too short a key", "key AAAA\n"},
        {"oversized", std::string(4096, 'k')},
        {"in a Secret Service that does not answer", "secret-service\n"},
        {"a link", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::RemoveTree(configFolder());
        ::mkdir(configFolder().c_str(), 0700);
        std::string path = VeskP_SecretKeyFilePath();
        if (c.content.empty()) {
            std::string target = configFolder() + "/elsewhere";
            qztest::WriteFile(target, "key AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        } else {
            qztest::WriteFile(path, c.content);
        }
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        std::string key;
        EXPECT_EQ(VeskP_LoadSecretKey(key), kReturnCode_CryptoProviderException);
        EXPECT_TRUE(key.empty());
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (!c.content.empty()) {
            EXPECT_EQ(qztest::ReadFile(path), c.content);
        }
        // The cipher stores nothing it could not read back.
        VeskP_CryptoSsl cipher;
        std::string sealed;
        EXPECT_FALSE(cipher.Seal("secret", sealed));
    }
}

TEST_F(SecretKeyTest, WithoutASecretServiceOnTheBusTheFileServes) {
    // The test command's session bus has no Secret Service: the choice falls to the file.
    const char* forced = ::getenv("QZ_SECRET_STORE");
    std::string saved = forced ? forced : "";
    ::unsetenv("QZ_SECRET_STORE");
    EXPECT_FALSE(VeskP_SecretServiceAnswers());
    std::string key;
    std::string where;
    EXPECT_EQ(VeskP_LoadSecretKey(key, &where), kReturnCode_OK);
    EXPECT_EQ(where, "file");
    EXPECT_EQ(modeOf(VeskP_SecretKeyFilePath()), 0600u);
    if (forced) {
        ::setenv("QZ_SECRET_STORE", saved.c_str(), 1);
    }
}

}  // namespace
