/*
 * Checks the text encoders, the digest and the block cipher against fixed expected values, and the
 * reversible ones also by feeding their output back into their decoders. The fixed values catch a
 * change of the encoded form that a round trip would miss if both directions changed together.
 * Refused input is expected to give an empty result, so the tests compare with empty and do not
 * wait for an exception. Binary values are written as hex and converted by the helpers at the top,
 * and each test builds its own objects.
 */
#include "Crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using QZUtil::AesCryptoBytes;
using QZUtil::Base64JavaCrypto;
using QZUtil::Base64JavaCryptoBytes;
using QZUtil::Md5CryptoBytes;
using QZUtil::SimpleCrypto;

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per byte, so "fbff" gives 0xfb, 0xff. An odd last digit is dropped silently, so
// vectors need an even number of digits.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies by range, so zero bytes inside the data survive.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every byte value, zero bytes included, at every length up to 260 (all three tails).
std::vector<std::string> sampleTexts() {
    std::vector<std::string> texts;
    // The lengths are 0 to 8 one by one, then 45, 82, 119, 156, 193 and 230. As 37 leaves 1 when
    // divided by 3, each long step moves on to the next tail length.
    for (size_t n = 0; n <= 260; n += (n < 8 ? 1 : 37)) {
        std::string t;
        for (size_t i = 0; i < n; ++i) {
            // 167 is odd, so its multiples do not repeat modulo 256 within 256 steps, and no byte
            // occurs twice in one of these texts. Adding n shifts the start: length 2 gives the
            // bytes 2 and 169.
            t.push_back(static_cast<char>((i * 167 + n) & 0xFF));
        }
        texts.push_back(t);
    }
    // The explicit length is needed: without it the string would end at the first zero byte and be
    // empty.
    texts.push_back(std::string("\0\0\0", 3));
    return texts;
}

}  // namespace

// The texts are compared character for character, so even a tidied spelling fails here.
TEST(Crypto, VersionTexts) {
    EXPECT_EQ(SimpleCrypto().GetVersion(), "DefaultEncoding");
    EXPECT_EQ(Base64JavaCrypto().GetVersion(), "JavaBase64Decoding");
    EXPECT_EQ(Base64JavaCryptoBytes().GetVersion(), "JavaBase64Decoding_bytes");
    EXPECT_EQ(Md5CryptoBytes().GetVersion(), "Md5Decoding__Bytes");
    EXPECT_EQ(AesCryptoBytes().GetVersion(), "Aes128Encryption_EBC_NoSalt_NoHash__Bytes");

    // Through the interfaces, as the registry of providers sees them.
    std::unique_ptr<QZUtil::Crypto> text(new SimpleCrypto);
    std::unique_ptr<QZUtil::ByteCrypto> bytes(new AesCryptoBytes);
    EXPECT_EQ(text->GetVersion(), "DefaultEncoding");
    EXPECT_EQ(bytes->GetVersion(), "Aes128Encryption_EBC_NoSalt_NoHash__Bytes");
}

// The default encoding is a stored format: these texts must never change.
TEST(SimpleCrypto, GoldenVectors) {
    struct Case {
        std::string hex;
        std::string encoded;
    };
    // The last two characters of this alphabet are "_" for 62 and "-" for 63, the reverse of the
    // usual URL-safe Base64. The bytes fb ff split into the six-bit values 62, 63 and 60, which
    // gives "_-8"; a stock URL-safe codec would write "-_8".
    const Case cases[] = {
        {"", ""},
        {"4d", "TQ"},
        {"fbff", "_-8"},
        {"001083", "ABCD"},
        {"48656c6c6f", "SGVsbG8"},
        {"ffffff", "----"},
        // All 64 characters in the order of their values.
        {"00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e3"
         "9ebbf3dfbf",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"},
    };
    SimpleCrypto crypto;
    for (const Case& c : cases) {
        EXPECT_EQ(crypto.Encrypt(text(fromHex(c.hex))), c.encoded);
        EXPECT_EQ(crypto.Decrypt(c.encoded), text(fromHex(c.hex)));
    }
}

// The string and the byte class must agree on the standard alphabet with padding. The bytes fb ff
// give "+/8=" here, where the default encoding gives "_-8".
TEST(Base64JavaCrypto, StandardVectors) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64JavaCrypto().Encrypt(c.plain), c.encoded);
        EXPECT_EQ(Base64JavaCrypto().Decrypt(c.encoded), c.plain);
        Bytes bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(Base64JavaCryptoBytes().Encrypt(bytes), c.encoded);
        EXPECT_EQ(Base64JavaCryptoBytes().Decrypt(c.encoded), bytes);
    }
}

TEST(Crypto, EncodedSizes) {
    // Input bytes -> characters without and with padding.
    const size_t cases[][3] = {{0, 0, 0}, {1, 2, 4}, {2, 3, 4}, {3, 4, 4}, {4, 6, 8}, {5, 7, 8}};
    for (const auto& c : cases) {
        std::string input(c[0], 'x');
        EXPECT_EQ(SimpleCrypto().Encrypt(input).size(), c[1]);
        std::string padded = Base64JavaCrypto().Encrypt(input);
        EXPECT_EQ(padded.size(), c[2]);
        // Padding has to start exactly where the unpadded text would end: 4 input bytes make 6
        // characters, so the first "=" is at index 6 of 8. When both sizes are equal, as for 3
        // bytes, there must be no "=" at all.
        EXPECT_EQ(padded.find('='), c[1] == c[2] ? std::string::npos : c[1]);
        EXPECT_EQ(Base64JavaCryptoBytes().Encrypt(Bytes(c[0], 'x')), padded);
    }
}

TEST(Crypto, DecodersInvertTheirEncoders) {
    for (const std::string& t : sampleTexts()) {
        EXPECT_EQ(SimpleCrypto().Decrypt(SimpleCrypto().Encrypt(t)), t);
        EXPECT_EQ(Base64JavaCrypto().Decrypt(Base64JavaCrypto().Encrypt(t)), t);
        Bytes bytes(t.begin(), t.end());
        EXPECT_EQ(Base64JavaCryptoBytes().Decrypt(Base64JavaCryptoBytes().Encrypt(bytes)), bytes);
    }
}

TEST(Crypto, DecodersRefuseForeignCharacters) {
    // Base64 text -> what both Base64 decoders give ("!" marks a refusal: empty).
    struct Case {
        std::string encoded;
        std::string decoded;
    };
    const Case base64[] = {
        {"Zg", "f"},
        {"Zg=", "f"},
        {"Zg==", "f"},
        {"Zg====", "f"},
        {"====", ""},
        {"", ""},
        {"Zm 9v", "!"},
        {"Zm9v\n", "!"},
        {"Zm=9v", "!"},
        {"=Zm9v", "!"},
        {"Zm9v_", "!"},
        {"Zm9v-", "!"},
        {"Zm9v.", "!"},
        {"Zm9\xc3\xa9", "!"},
        {std::string("Zm\0v", 4), "!"},
        // A lone last character holds fewer than eight bits: they are dropped.
        {"Zm9vY", "foo"},
    };
    for (const Case& c : base64) {
        // A refusal and a valid text without data, such as "====", both decode to empty. The "!"
        // only tells the reader of the table which of the two is meant.
        std::string expected = c.decoded == "!" ? "" : c.decoded;
        EXPECT_EQ(Base64JavaCrypto().Decrypt(c.encoded), expected) << c.encoded;
        EXPECT_EQ(text(Base64JavaCryptoBytes().Decrypt(c.encoded)), expected) << c.encoded;
    }
    // The default encoding knows no padding and no "+" or "/".
    const char* simpleRefused[] = {"TQ=", "T=Q", "TQ==", "Zm+v", "Zm/v", "Zm 9", "\xc3\xa9"};
    for (const char* encoded : simpleRefused) {
        EXPECT_EQ(SimpleCrypto().Decrypt(encoded), "") << encoded;
    }
    // Shows that the two characters foreign to standard Base64 are accepted here.
    EXPECT_EQ(SimpleCrypto().Decrypt("_-8"), "\xfb\xff");
}

TEST(Md5CryptoBytes, DigestsAndNoWayBack) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    Md5CryptoBytes md5;
    for (const Case& c : cases) {
        Bytes input(c.input.begin(), c.input.end());
        // The digest comes back as 16 raw bytes, not as hex text, hence the conversion of the
        // expected value.
        EXPECT_EQ(md5.Encrypt(input), fromHex(c.digest));
        EXPECT_TRUE(md5.Decrypt(input).empty());
    }
    // Even a genuine digest decrypts to nothing.
    EXPECT_TRUE(md5.Decrypt(fromHex(cases[1].digest)).empty());
}

TEST(AesCryptoBytes, KnownAnswerAndSizes) {
    AesCryptoBytes aes;
    // Without a key, both directions give an empty result.
    EXPECT_TRUE(aes.Encrypt(Bytes{1, 2, 3}).empty()) << "not initialised";
    EXPECT_TRUE(aes.Decrypt(Bytes(16, 0)).empty());

    // An assertion that stops the test, because without a key each comparison below would fail for
    // the same reason.
    ASSERT_TRUE(aes.Init(fromHex("000102030405060708090a0b0c0d0e0f")));
    // The standard's example block, then a whole block of padding.
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher =
        fromHex("69c4e0d86a7b0430d8cdb78070b4c55a954f64f2e4e86e9eee82d20216684899");
    EXPECT_EQ(aes.Encrypt(plain), cipher);
    EXPECT_EQ(aes.Encrypt(plain), cipher) << "every call starts afresh";
    EXPECT_EQ(aes.Decrypt(cipher), plain);
    EXPECT_EQ(aes.Decrypt(cipher), plain);
    // Empty input still yields one block, the padding alone. It equals the second half of the
    // cipher text above, which shows that a block's encryption does not depend on the block before
    // it.
    EXPECT_EQ(aes.Encrypt({}), fromHex("954f64f2e4e86e9eee82d20216684899"));

    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 100}) {
        // The fill value equals the length, so some inputs look like padding themselves: for 16
        // the data is sixteen bytes of value 16. Decryption must strip only the padding that was
        // added.
        Bytes input(n, static_cast<unsigned char>(n));
        Bytes encrypted = aes.Encrypt(input);
        // At least one byte of padding is added, so a full last block grows by another one: 15
        // bytes give 16, while 16 and 17 both give 32.
        EXPECT_EQ(encrypted.size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(aes.Decrypt(encrypted), input) << n;
    }
}

TEST(AesCryptoBytes, KeysAreSixteenBytes) {
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    AesCryptoBytes shortKey;
    ASSERT_TRUE(shortKey.Init({1, 2, 3}));
    // A short key is the start of a zeroed block.
    EXPECT_EQ(shortKey.Encrypt(secret), fromHex("9639f691c7c6e8e3a47f0f7ec5f9c1fb"));

    AesCryptoBytes longKey;
    AesCryptoBytes exactKey;
    Bytes key(20);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i);
    }
    ASSERT_TRUE(longKey.Init(key));
    ASSERT_TRUE(exactKey.Init(Bytes(key.begin(), key.begin() + 16)));
    // Bytes past the sixteenth are ignored: the 20-byte key 0 to 19 must encrypt like its first 16
    // bytes.
    EXPECT_EQ(longKey.Encrypt(secret), exactKey.Encrypt(secret));

    // A second Init replaces the key.
    ASSERT_TRUE(longKey.Init({1, 2, 3}));
    // Equality with the short key also proves that nothing of the earlier, longer key remains in
    // the rest of the block.
    EXPECT_EQ(longKey.Encrypt(secret), shortKey.Encrypt(secret));
}

TEST(AesCryptoBytes, BadCipherTextGivesWhatCameBefore) {
    AesCryptoBytes aes;
    ASSERT_TRUE(aes.Init(fromHex("000102030405060708090a0b0c0d0e0f")));
    const Bytes block = fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    // Not whole blocks: nothing complete came out before the failure.
    EXPECT_TRUE(aes.Decrypt(Bytes(block.begin(), block.begin() + 15)).empty());
    // A last block whose padding is invalid (it ends in 0xff): only the first block comes out.
    Bytes twice = block;
    // The block is the first half of the known answer, without the padding block that followed it.
    // Its plain text ends in 0xff, which read as a padding length would be 255, more than a
    // 16-byte block can hold.
    twice.insert(twice.end(), block.begin(), block.end());
    EXPECT_EQ(aes.Decrypt(twice), fromHex("00112233445566778899aabbccddeeff"));
    // The failure leaves the object usable.
    EXPECT_EQ(
        aes.Decrypt(fromHex("69c4e0d86a7b0430d8cdb78070b4c55a954f64f2e4e86e9eee82d20216684899")),
        fromHex("00112233445566778899aabbccddeeff"));
}
