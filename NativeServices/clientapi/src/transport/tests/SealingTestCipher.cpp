/*
 * Seals text by XORing it with a key stream derived from the key and a fresh random nonce, then
 * tags nonce and body together. Open undoes this in reverse and checks the tag before it derives
 * the stream, so altered bytes are refused before any text is produced. Encrypt and Decrypt are
 * thin wrappers that drop the success flag of Seal and Open. Empty text and empty stored value
 * stand for each other in both directions, without prefix or tag.
 */
#include "SealingTestCipher.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace transporttest {

namespace {

const char kPrefix[] = "test1:";
const size_t kTagBytes = 16;

std::string hmac(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// A key stream from the key and a nonce; the text is XORed with it.
std::string keyStream(const std::string& key, const std::string& nonce, size_t length) {
    std::string stream;
    // Each round adds one 32-byte SHA-256 block: 40 bytes of text take counters 0 and 1, and the
    // 64 bytes are cut to 40. Length 0 gives an empty stream.
    for (unsigned counter = 0; stream.size() < length; ++counter) {
        stream += hmac(key, nonce + std::to_string(counter));
    }
    stream.resize(length);
    return stream;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

bool fromHex(const std::string& text, std::string& bytes) {
    // An even length keeps text[i + 1] below in range.
    if (text.size() % 2 != 0) {
        return false;
    }
    auto value = [](char ch) {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        return -1;
    };
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace

SealingTestCipher::SealingTestCipher() : m_key(32, '\0') {
    RAND_bytes(reinterpret_cast<unsigned char*>(&m_key[0]), static_cast<int>(m_key.size()));
}

SealingTestCipher::SealingTestCipher(const std::string& key) : m_key(key) {}

std::string SealingTestCipher::GetVersion() {
    return "Test sealing cipher";
}

bool SealingTestCipher::Seal(const std::string& text, std::string& stored) {
    stored.clear();
    if (text.empty()) {
        return true;
    }
    std::string nonce(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&nonce[0]), static_cast<int>(nonce.size()));
    std::string body = text;
    std::string stream = keyStream(m_key, nonce, body.size());
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= stream[i];
    std::string tag = hmac(m_key, nonce + body).substr(0, kTagBytes);
    // The prefix stays outside the hex: 5 bytes of text give 12 + 5 + 16 = 33 bytes, 66 digits and
    // 72 characters in all.
    stored = kPrefix + toHex(nonce + body + tag);
    return true;
}

bool SealingTestCipher::Open(const std::string& stored, std::string& text) {
    text.clear();
    if (stored.empty()) {
        return true;
    }
    std::string bytes;
    // The order matters: the prefix test fails for a value shorter than 6 characters, so substr is
    // not reached with a start past the end. The minimum of 28 bytes keeps the body length below
    // from wrapping under zero.
    if (stored.compare(0, sizeof kPrefix - 1, kPrefix) != 0 ||
        !fromHex(stored.substr(sizeof kPrefix - 1), bytes) || bytes.size() < 12 + kTagBytes) {
        return false;
    }
    std::string nonce = bytes.substr(0, 12);
    std::string body = bytes.substr(12, bytes.size() - 12 - kTagBytes);
    if (hmac(m_key, nonce + body).substr(0, kTagBytes) != bytes.substr(bytes.size() - kTagBytes)) {
        return false;
    }
    std::string stream = keyStream(m_key, nonce, body.size());
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= stream[i];
    text = body;
    return true;
}

std::string SealingTestCipher::Encrypt(const std::string& text) {
    std::string stored;
    Seal(text, stored);
    return stored;
}

std::string SealingTestCipher::Decrypt(const std::string& text) {
    std::string opened;
    // Open clears its output first, so a value that does not open gives an empty string, the same
    // as an empty value.
    Open(text, opened);
    return opened;
}

bool SealingTestCipher::IsCurrentForm(const std::string& stored) {
    // Looks at the prefix alone; a damaged value that still begins with it counts as current
    // although Open refuses it.
    return stored.empty() || stored.compare(0, sizeof kPrefix - 1, kPrefix) == 0;
}

}  // namespace transporttest
