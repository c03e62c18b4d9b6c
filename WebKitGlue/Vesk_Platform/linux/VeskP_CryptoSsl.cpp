/*
 * Encrypts and decrypts stored values with AES-256-GCM and clears account values when no cipher
 * version is recorded. Encrypt and Decrypt wrap Seal and Open, which deal with empty values, fetch
 * a copy of the key through key(), call seal or open, and then wipe that copy. Values without the
 * prefix go to the earlier cipher instead. The mutex covers only loading and copying the key, so
 * the encryption itself runs unlocked.
 */
#include "VeskP_CryptoSsl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_LegacyCipher.h"
#include "VeskP_SecretKey.h"

std::atomic<bool> VeskP_CryptoSsl::s_bCorruptedDataWasWiped{false};

namespace {

const char kPrefix[] = "gcm1:";
const size_t kPrefixBytes = sizeof kPrefix - 1;
const int kNonceBytes = 12;
const int kTagBytes = 16;
// Binds every value to this use of the key.
const char kContext[] = "secure value 1";
// Secrets are short; a larger value (or stored text) is refused rather than cut.
const size_t kMaxValueBytes = 1u << 24;

// Frees the cipher context on every return path. A failed allocation gives an empty pointer, which
// the leading ctx test in seal and open turns into false.
typedef std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Context;

Context newContext() {
    return Context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// A null output buffer makes OpenSSL treat the input as authenticated data: it affects the tag but
// is not stored. Both directions must feed the same bytes after the key and before the text;
// changing kContext would make existing values fail to open.
bool addContext(EVP_CIPHER_CTX* ctx) {
    int n = 0;
    return EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kContext),
                            static_cast<int>(sizeof kContext - 1)) == 1;
}

// key must hold the 32 bytes AES-256 reads; key() checks the length beforehand. stored is changed
// only on success.
bool seal(const std::string& key, const std::string& text, std::string& stored) {
    if (text.size() > kMaxValueBytes) {
        return false;
    }
    // One buffer holds nonce, cipher text and tag in that order. GCM adds no padding, so a 5-byte
    // text takes 12 + 5 + 16 = 33 bytes.
    std::vector<unsigned char> out(kNonceBytes + text.size() + kTagBytes);
    unsigned char* nonce = out.data();
    unsigned char* cipher = nonce + kNonceBytes;
    unsigned char* tag = cipher + text.size();
    Context ctx = newContext();
    int n = 0;
    int last = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce, add the
    // context, encrypt, finish, and only then fetch the tag. The chain stops at the first step
    // that fails. The nonce is drawn anew each time because reusing one under the same key breaks
    // GCM.
    bool sealed =
        ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
        addContext(ctx.get()) &&
        EVP_EncryptUpdate(ctx.get(), cipher, &n,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &last) == 1 &&
        static_cast<size_t>(n + last) == text.size() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (sealed) {
        QZUtil::Base64JavaCryptoBytes base64;
        stored = kPrefix + base64.Encrypt(out);
    }
    return sealed;
}

// stored must begin with the prefix, which Open has checked by then; it is cut off without another
// test.
bool open(const std::string& key, const std::string& stored, std::string& text) {
    // Base64 lengthens data by about a third, so twice the value limit leaves room for whatever
    // seal accepts, and the length below still fits an int.
    if (stored.size() > 2 * kMaxValueBytes) {
        return false;
    }
    QZUtil::Base64JavaCryptoBytes base64;
    std::vector<unsigned char> bytes = base64.Decrypt(stored.substr(kPrefixBytes));
    // Anything under 28 bytes cannot hold a nonce and a tag, and the subtraction below would wrap
    // around. Exactly 28 is an empty cipher text.
    if (bytes.size() < static_cast<size_t>(kNonceBytes + kTagBytes)) {
        return false;
    }
    size_t length = bytes.size() - kNonceBytes - kTagBytes;
    unsigned char* nonce = bytes.data();
    unsigned char* cipher = nonce + kNonceBytes;
    unsigned char* tag = cipher + length;
    std::string out(length, '\0');
    Context ctx = newContext();
    int n = 0;
    int last = 0;
    // The tag has to be set before the final call, which compares it. Until that succeeds, out
    // holds unverified text, so it is not given to the caller earlier.
    bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
        addContext(ctx.get()) &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, cipher,
                          static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &last) == 1;
    if (opened) {
        text.swap(out);
    }
    // After a swap this wipes the caller's previous string; after a failure, the unverified text.
    OPENSSL_cleanse(&out[0], out.size());
    return opened;
}

const char* const kWipedKeys[] = {
    "email",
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
    "last_sync",
};

}  // namespace

VeskP_CryptoSsl::VeskP_CryptoSsl() = default;

VeskP_CryptoSsl::VeskP_CryptoSsl(const std::string& key) : m_key(key), m_fixedKey(true) {}

VeskP_CryptoSsl::~VeskP_CryptoSsl() {
    // std::string releases its memory without clearing it, so the key is wiped first.
    if (!m_key.empty()) {
        OPENSSL_cleanse(&m_key[0], m_key.size());
    }
}

bool VeskP_CryptoSsl::key(std::string& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A key given to the constructor is never replaced by the installation's, even if it is empty;
    // a wrong length just makes each call fail.
    if (m_key.empty() && !m_fixedKey) {
        // Not kept on failure: the next value tries again (the error is logged each time).
        VeskP_LoadSecretKey(m_key);
    }
    if (m_key.size() != kVeskP_SecretKeyBytes) {
        return false;
    }
    out = m_key;
    return true;
}

bool VeskP_CryptoSsl::Seal(const std::string& text, std::string& stored) {
    // Empty stays empty in both directions and needs no key, so clearing a value works even when
    // the key cannot be loaded.
    if (text.empty()) {
        stored.clear();
        return true;
    }
    std::string k;
    bool sealed = key(k) && seal(k, text, stored);
    if (!k.empty()) {
        OPENSSL_cleanse(&k[0], k.size());
    }
    return sealed;
}

bool VeskP_CryptoSsl::Open(const std::string& stored, std::string& text) {
    if (stored.empty()) {
        text.clear();
        return true;
    }
    if (!IsCurrentForm(stored)) {
        text = VeskP_LegacyDecrypt(stored);
        return true;
    }
    std::string k;
    bool opened = key(k) && open(k, stored, text);
    if (!k.empty()) {
        OPENSSL_cleanse(&k[0], k.size());
    }
    return opened;
}

bool VeskP_CryptoSsl::IsCurrentForm(const std::string& stored) {
    // compare copes with text shorter than the prefix: "gcm" is simply unequal.
    return stored.empty() || stored.compare(0, kPrefixBytes, kPrefix) == 0;
}

// An empty result may mean empty text or failure; callers that must tell them apart use Seal.
std::string VeskP_CryptoSsl::Encrypt(const std::string& text) {
    std::string stored;
    return Seal(text, stored) ? stored : std::string();
}

std::string VeskP_CryptoSsl::Decrypt(const std::string& text) {
    std::string out;
    return Open(text, out) ? out : std::string();
}

std::string VeskP_CryptoSsl::GetVersion() {
    return "Crypto SSL AES-256-GCM";
}

void VeskP_CryptoSsl::WipeCorruptedData() {
    try {
        std::string version;
        ReturnCode rc = VeskCC_GetValueForKey("cryptoVersion", version, false);
        // Whatever version is recorded counts; its value is not examined.
        if (rc == kReturnCode_OK) {
            return;
        }
        if (rc != kReturnCode_NotFoundException) {
            // Unreadable is not absent: wiping now would clear an account that is fine.
            QZ_LOG("Platform", QZUtil::kLogLevel_Error,
                   "cipher version unreadable (%s); stored account values left alone",
                   rc.GetDescriptiveError().c_str());
            return;
        }
        // Read before the loop, which clears the address itself.
        bool hadEmail = !VeskCC_GetValueForKey("email", false).empty();
        bool allCleared = true;
        for (const char* key : kWipedKeys) {
            // A failed write does not stop the loop, so the remaining keys are still cleared.
            ReturnCode written = VeskCC_SetValueForKey(key, std::string(), false);
            if (written.failed()) {
                allCleared = false;
                QZ_LOG("Platform", QZUtil::kLogLevel_Error, "could not clear %s: %s", key,
                       written.GetDescriptiveError().c_str());
            } else if (hadEmail && std::strcmp(key, "email") == 0) {
                s_bCorruptedDataWasWiped = true;
            }
        }
        // Only a complete wipe is recorded, so that the next start finishes an interrupted one.
        if (allCleared) {
            VeskCC_SetValueForKey("cryptoVersion", "1", false);
        }
    } catch (...) {
    }
}

QZUtil::Crypto* VeskP_GetCryptoProvider() {
    return new VeskP_CryptoSsl();
}

bool VeskP_HasSecureDataBeenWiped() {
    return VeskP_CryptoSsl::s_bCorruptedDataWasWiped;
}
