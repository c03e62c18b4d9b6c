// The package's signature and its unpacking, on files made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "HelperAppsTestSupport.h"
#include "PackageSignature.h"
#include "PackageUnzip.h"
#include "TestSupport.h"

namespace {

using helperstest::ZipEntry;

// Uses lstat, so a symbolic link is described as itself and not as its target. A path that does
// not exist gives 0, which none of the expected modes equals, so a missing entry fails its check.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string writeZip(const std::vector<ZipEntry>& entries) {
    std::string path = qztest::MakeTempDir("pkg") + "/p.zip";
    qztest::WriteFile(path, helperstest::MakeZip(entries));
    return path;
}

// Bytes that do not compress.
std::string noise(size_t length, unsigned seed) {
    std::string out(length, '\0');
    for (char& c : out) {
        // The unsigned arithmetic wraps, and the byte comes from bits 16 to 23 because the low
        // bits of such a generator repeat after short cycles. The same seed gives the same bytes
        // on each run.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

}  // namespace

// Each entry shows one rule. 04777 loses set-uid and the write bits of group and others and
// becomes 0755, 0640 stays as it is, and an entry without Unix bits gets 0644.
TEST(FarrowUnzipTest, ModesComeFromTheEntriesWithoutSetIdOrWriteForOthers) {
    std::string zip = writeZip({
        {"A.app/", "", 040755},
        {"A.app/Contents/bin/tool", "#!/bin/sh\n", 0104777},  // set-uid, world-writable
        {"A.app/Contents/data", "d", 0100640},
        {"A.app/plain", "p", 0},  // no Unix bits
        {"A.app/Locked/", "", 040500},
        {"A.app/Locked/inside", "i", 0100400},
    });
    std::string out = qztest::MakeTempDir("out");
    ReturnCode rc = Farrow::UnzipPackage(zip, out);
    ASSERT_FALSE(rc.failed()) << rc.GetInfo();
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so a set-uid bit left on
    // the tool would show as 04755 and fail.
    EXPECT_EQ(modeOf(out + "/A.app") & 07777, 0755u);
    EXPECT_EQ(modeOf(out + "/A.app/Contents/bin/tool") & 07777, 0755u);
    EXPECT_EQ(modeOf(out + "/A.app/Contents/data") & 07777, 0640u);
    EXPECT_EQ(modeOf(out + "/A.app/plain") & 07777, 0644u);
    EXPECT_EQ(modeOf(out + "/A.app/Contents") & 07777, 0755u) << "a folder made for its files";
    // The entry asks for 0500, but the owner's write bit is expected as well. The file inside is
    // stored after its folder and must still be unpacked.
    EXPECT_EQ(modeOf(out + "/A.app/Locked") & 07777, 0700u);
    EXPECT_EQ(qztest::ReadFile(out + "/A.app/Locked/inside"), "i");
    EXPECT_EQ(qztest::ReadFile(out + "/A.app/Contents/bin/tool"), "#!/bin/sh\n");
}

TEST(FarrowUnzipTest, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    // The limits are tiny so that small archives cross one each. Two entries of 800 bytes pass the
    // 1000 allowed for one but make 1600, above 1500 in all. 999 zero bytes stay under both sizes
    // but deflate to a handful of bytes, far above a ratio of 50 and past the 100-byte floor. The
    // size cases use noise so that the ratio is not what refuses them. The over-long name has 6 +
    // 600 * 7 + 1 = 4207 bytes, though each component is short.
    Farrow::UnzipLimits small;
    small.maxEntries = 3;
    small.maxEntryBytes = 1000;
    small.maxTotalBytes = 1500;
    small.ratioFloorBytes = 100;
    small.maxRatio = 50;
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"an entry too large", {{"a", noise(1001, 3)}}},
        {"too much in all", {{"a", noise(800, 1)}, {"b", noise(800, 2)}}},
        {"a high ratio", {{"a", std::string(999, '\0')}}},
        {"..", {{"A.app/../../x", "x"}}},
        {"an absolute name", {{"/tmp/x", "x"}}},
        {"a backslash", {{"A.app\\x", "x"}}},
        {"an empty component", {{"A.app//x", "x"}}},
        {"a dot component", {{"A.app/./x", "x"}}},
        {"a control character", {{"A.app/x\ny", "x"}}},
        {"another control character", {{"A.app/x\x01y", "x"}}},
        {"a component of 256 bytes", {{"A.app/" + std::string(256, 'c'), "x"}}},
        {"a name past its bound", {{"A.app/" + repeated("folder/", 600) + "x", "x"}}},
        {"a symbolic link", {{"A.app/l", "/etc", 0120777}}},
        {"a device", {{"A.app/d", "", 020644}}},
        {"a name twice", {{"a", "1"}, {"a", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string zip = writeZip(c.entries);
        std::string out = qztest::MakeTempDir("out");
        ReturnCode rc = Farrow::UnzipPackage(zip, out, small);
        EXPECT_TRUE(rc.failed());
        EXPECT_EQ(rc.GetBaseCode(), kReturnCode_MiniZipException) << rc.GetInfo();
        EXPECT_FALSE(rc.GetInfo().empty());
        // rmdir succeeds only on an empty directory, so a result of 0 shows that not even a folder
        // was left behind by the entries before the refused one.
        EXPECT_EQ(::rmdir(out.c_str()), 0) << "nothing written: " << rc.GetInfo();
    }
}

TEST(FarrowUnzipTest, DamagedArchivesFail) {
    // Noise hardly shrinks, so the compressed data fills nearly the whole archive. Offset 500 is
    // then well past the local header and the name, and half the length cuts off the central
    // directory at the end.
    std::string good = helperstest::MakeZip({{"A.app/data", noise(5000, 7)}});
    std::string flipped = good;
    // XOR with a value other than zero changes the byte whatever it was.
    flipped[500] = static_cast<char>(flipped[500] ^ 0x55);  // inside the compressed data
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut", good.substr(0, good.size() / 2)},
        {"flipped", flipped},
        {"empty", ""},
        {"a file and a folder of one name",
         helperstest::MakeZip({{"A.app/x", "file"}, {"A.app/x/y", "inside"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = qztest::MakeTempDir("pkg") + "/p.zip";
        qztest::WriteFile(path, c.bytes);
        // Only failure is asked for here, not a particular code or an empty target folder as in
        // the test of refused archives.
        EXPECT_TRUE(Farrow::UnzipPackage(path, qztest::MakeTempDir("out")).failed());
    }
}

// The signature file holds the raw 64 bytes of an Ed25519 signature, so 63 and 65 bytes are the
// nearest wrong lengths. The cases change one of signature, key and package at a time, against the
// same valid combination.
TEST(FarrowSignatureTest, OnlyTheKeysSignatureOfTheWholePackagePasses) {
    helperstest::SigningKey key;
    helperstest::SigningKey other;
    std::string folder = qztest::MakeTempDir("sig");
    std::string package = folder + "/p.zip";
    std::string bytes = "package bytes " + std::string(100000, 'b');
    qztest::WriteFile(package, bytes);
    qztest::WriteFile(folder + "/key.pem", key.publicPem());
    qztest::WriteFile(folder + "/other.pem", other.publicPem());
    // A well-formed public key of another algorithm, so this case differs from a key file that is
    // missing.
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text has to be copied out before
    // BIO_free.
    qztest::WriteFile(folder + "/ec.pem", std::string(data, static_cast<size_t>(length)));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    // Ed25519 can sign a message of no bytes, so an empty package with its matching signature
    // counts as valid, while a missing package does not.
    qztest::WriteFile(folder + "/empty.zip", "");

    struct Case {
        const char* name;
        std::string signature, keyFile, packageFile;
        bool valid;
    } cases[] = {
        {"the key's", key.sign(bytes), "key.pem", "p.zip", true},
        {"another key's", other.sign(bytes), "key.pem", "p.zip", false},
        {"of other bytes", key.sign(bytes + "x"), "key.pem", "p.zip", false},
        {"cut", key.sign(bytes).substr(0, 63), "key.pem", "p.zip", false},
        {"too long", key.sign(bytes) + "x", "key.pem", "p.zip", false},
        {"a key of another kind", key.sign(bytes), "ec.pem", "p.zip", false},
        {"no key", key.sign(bytes), "missing.pem", "p.zip", false},
        {"an empty package", key.sign(""), "key.pem", "empty.zip", true},
        {"no package", key.sign(bytes), "key.pem", "missing.zip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::WriteFile(folder + "/p.sig", c.signature);
        ReturnCode rc = Farrow::VerifyPackageSignature(folder + "/" + c.packageFile,
                                                       folder + "/p.sig", folder + "/" + c.keyFile);
        EXPECT_EQ(!rc.failed(), c.valid) << rc.GetInfo();
    }
    // Checked outside the table because the loop writes p.sig for each of its cases.
    EXPECT_TRUE(Farrow::VerifyPackageSignature(package, folder + "/none.sig", folder + "/key.pem")
                    .failed());
}
