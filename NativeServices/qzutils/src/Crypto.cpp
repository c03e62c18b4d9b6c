/*
 * Turns bytes into six-bit text and back, takes MD5 digests and runs AES-128 through OpenSSL. The
 * text classes share one encoder and one decoder and differ in alphabet and padding. The AES
 * object keeps one context for each direction; Init loads both with the key, and later calls
 * restart them through runCipher. Where an OpenSSL step fails, the thread's error queue is cleared
 * so that no stale error misleads later OpenSSL callers, and the result is empty or cut short.
 */
#include "Crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace QZUtil {

namespace {

// The default encoding's alphabet, fixed for the life of stored data and identifiers.
const char kDefaultAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const size_t kAesKeySize = 16;
const size_t kAesBlockSize = 16;

// The bytes read as one bit string, most significant bit first, in groups of six; the last
// group is filled with zero bits. With `pad`, "=" up to a multiple of four characters.
std::string encodeSixBit(const unsigned char* data, size_t size, const char* alphabet, bool pad) {
    std::string out;
    // Rounds the bits up to whole characters and leaves room for padding: one byte gives (8 + 5) /
    // 6 = 2 characters, plus 3 spare.
    out.reserve((size * 8 + 5) / 6 + 3);
    unsigned accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < size; ++i) {
        // At most 4 unused bits wait here from earlier bytes, so 12 bits matter after the shift;
        // the mask drops spent bits and loses none still needed.
        accumulator = ((accumulator << 8) | data[i]) & 0x3FFF;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(accumulator >> bits) & 0x3F]);
        }
    }
    // The byte 0x4D (01001101) gives 010011 = 19, "T", in the loop; the remaining 01 becomes
    // 010000 = 16, "Q". The text is "TQ", or "TQ==" with padding.
    if (bits > 0) {
        out.push_back(alphabet[(accumulator << (6 - bits)) & 0x3F]);
    }
    while (pad && out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

// The inverse; false (and nothing written) for a character outside the alphabet. Bits short
// of a whole byte at the end are dropped.
template <typename Bytes>
bool decodeSixBit(const std::string& text, size_t length, const char* alphabet, Bytes& out) {
    std::array<signed char, 256> values;
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        // The cast to unsigned char keeps characters above 127 from becoming negative indexes
        // where char is signed.
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    Bytes decoded;
    decoded.reserve(length * 6 / 8);
    unsigned accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        int value = values[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            return false;
        }
        // No more than 6 bits are pending before a character, so 12 bits are enough and one
        // character completes at most one byte. "TQ" gives 19 and 16, together 010011010000; the
        // top eight bits are 0x4D and the last four are dropped.
        accumulator = ((accumulator << 6) | static_cast<unsigned>(value)) & 0xFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(
                static_cast<typename Bytes::value_type>((accumulator >> bits) & 0xFF));
        }
    }
    // Swapping only after the whole text has passed keeps a half-decoded result from the caller.
    out.swap(decoded);
    return true;
}

// The length of the Base64 text without its trailing "=".
size_t withoutPadding(const std::string& text) {
    // Text that is empty or all "=" has length 0 and decodes to nothing. A "=" before the last
    // other character stays in the length and makes the decoding fail.
    size_t end = text.find_last_not_of('=');
    return end == std::string::npos ? 0 : end + 1;
}

const unsigned char* bytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// OpenSSL wants a real pointer even for no bytes.
const unsigned char* nonNull(const std::vector<unsigned char>& bytes) {
    static const unsigned char kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

std::string SimpleCrypto::Encrypt(const std::string& text) {
    return encodeSixBit(bytesOf(text), text.size(), kDefaultAlphabet, false);
}

std::string SimpleCrypto::EncodeBytes(const unsigned char* data, size_t size) {
    return encodeSixBit(data, size, kDefaultAlphabet, false);
}

std::string SimpleCrypto::Decrypt(const std::string& text) {
    std::string out;
    // The result can be ignored: on failure the decoder leaves out untouched, hence empty.
    decodeSixBit(text, text.size(), kDefaultAlphabet, out);
    return out;
}

std::string SimpleCrypto::GetVersion() {
    return "DefaultEncoding";
}

std::string Base64JavaCrypto::Encrypt(const std::string& text) {
    return encodeSixBit(bytesOf(text), text.size(), kBase64Alphabet, true);
}

std::string Base64JavaCrypto::Decrypt(const std::string& text) {
    std::string out;
    decodeSixBit(text, withoutPadding(text), kBase64Alphabet, out);
    return out;
}

std::string Base64JavaCrypto::GetVersion() {
    return "JavaBase64Decoding";
}

std::string Base64JavaCryptoBytes::Encrypt(const std::vector<unsigned char>& bytes) {
    // An empty vector may give a null pointer here, which the encoder never reads when the size is
    // 0.
    return encodeSixBit(bytes.data(), bytes.size(), kBase64Alphabet, true);
}

std::vector<unsigned char> Base64JavaCryptoBytes::Decrypt(const std::string& text) {
    std::vector<unsigned char> out;
    decodeSixBit(text, withoutPadding(text), kBase64Alphabet, out);
    return out;
}

std::string Base64JavaCryptoBytes::GetVersion() {
    return "JavaBase64Decoding_bytes";
}

std::vector<unsigned char> Md5CryptoBytes::Encrypt(const std::vector<unsigned char>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const unsigned char* data = nonNull(bytes);
    if (EVP_Digest(data, bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return std::vector<unsigned char>(digest, digest + length);
}

std::vector<unsigned char> Md5CryptoBytes::Decrypt(const std::vector<unsigned char>&) {
    return {};
}

std::string Md5CryptoBytes::GetVersion() {
    return "Md5Decoding__Bytes";
}

AesCryptoBytes::~AesCryptoBytes() {
    release();
}

void AesCryptoBytes::release() {
    // EVP_CIPHER_CTX_free accepts null, so this also works before Init or after one that got only
    // one context. Clearing the pointers makes a second release harmless.
    EVP_CIPHER_CTX_free(m_encryptContext);
    EVP_CIPHER_CTX_free(m_decryptContext);
    m_encryptContext = nullptr;
    m_decryptContext = nullptr;
    m_initialized = false;
}

bool AesCryptoBytes::Init(const std::vector<unsigned char>& key) {
    // The old key goes first, so a failed Init leaves the object without a key instead of with the
    // previous one.
    release();
    unsigned char block[kAesKeySize] = {};
    std::memcpy(block, key.data(), std::min(key.size(), kAesKeySize));
    m_encryptContext = EVP_CIPHER_CTX_new();
    m_decryptContext = EVP_CIPHER_CTX_new();
    bool ok =
        m_encryptContext && m_decryptContext &&
        EVP_EncryptInit_ex(m_encryptContext, EVP_aes_128_ecb(), nullptr, block, nullptr) == 1 &&
        EVP_DecryptInit_ex(m_decryptContext, EVP_aes_128_ecb(), nullptr, block, nullptr) == 1;
    // The contexts hold their own key schedule by now. A plain memset of a buffer about to go out
    // of scope could be optimised away.
    OPENSSL_cleanse(block, sizeof block);
    if (!ok) {
        ERR_clear_error();
        release();
        return false;
    }
    m_initialized = true;
    return true;
}

namespace {

// Restarts the context with the key it holds, runs the whole input through it and finishes.
// On a failure the output holds what the cipher gave out before it.
std::vector<unsigned char> runCipher(evp_cipher_ctx_st* context, bool encrypt,
                                     const std::vector<unsigned char>& in) {
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    auto finish = encrypt ? EVP_EncryptFinal_ex : EVP_DecryptFinal_ex;
    // OpenSSL takes the length as an int; the margin of two blocks also keeps the output size
    // within int.
    if (in.size() > static_cast<size_t>(INT_MAX) - 2 * kAesBlockSize) {
        return {};
    }
    const unsigned char* data = nonNull(in);
    // Encryption adds 1 to 16 bytes of padding, so 16 bytes become 32; the two extra blocks cover
    // that and the room the update step may need.
    std::vector<unsigned char> out(in.size() + 2 * kAesBlockSize);
    int written = 0;
    int finalWritten = 0;
    // Null for cipher and key keeps those already in the context and resets only the running
    // state, including a partial block left by a failed call.
    if (init(context, nullptr, nullptr, nullptr, nullptr) != 1 ||
        update(context, out.data(), &written, data, static_cast<int>(in.size())) != 1) {
        ERR_clear_error();
        return {};
    }
    // In decryption this checks length and padding. With 32 bytes and bad padding, the update has
    // written 16 and held back the last block, so those 16 are returned.
    if (finish(context, out.data() + written, &finalWritten) != 1) {
        ERR_clear_error();
        finalWritten = 0;
    }
    out.resize(static_cast<size_t>(written + finalWritten));
    return out;
}

}  // namespace

std::vector<unsigned char> AesCryptoBytes::Encrypt(const std::vector<unsigned char>& bytes) {
    if (!m_initialized) {
        return {};
    }
    // Empty input still yields one 16-byte block of padding, so an empty result means failure.
    return runCipher(m_encryptContext, true, bytes);
}

std::vector<unsigned char> AesCryptoBytes::Decrypt(const std::vector<unsigned char>& bytes) {
    if (!m_initialized) {
        return {};
    }
    return runCipher(m_decryptContext, false, bytes);
}

std::string AesCryptoBytes::GetVersion() {
    return "Aes128Encryption_EBC_NoSalt_NoHash__Bytes";
}

}  // namespace QZUtil
