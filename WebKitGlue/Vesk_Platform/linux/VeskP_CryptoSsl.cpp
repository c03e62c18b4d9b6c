// The one file that uses OpenSSL's low-level DES: the stored format of secure values needs it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "VeskP_CryptoSsl.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>
#include <mutex>

#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_Settings.h"

std::atomic<bool> VeskP_CryptoSsl::s_bCorruptedDataWasWiped{false};

namespace {

// The built-in key (a setting now, with this default); it is no weak or semi-weak DES key.
const char kDefaultKey[8] = {'T', 'm', '&', 'Q', 'z', '#', '2', '4'};

std::mutex s_keyMutex;
std::string& keyStorage() {
    static std::string key(kDefaultKey, sizeof kDefaultKey);
    return key;
}

// The key block with odd parity and its schedule; false when DES refuses the key.
bool schedule(const std::string& key, DES_cblock& block, DES_key_schedule& keys) {
    if (key.size() != sizeof(DES_cblock)) {
        return false;
    }
    std::memcpy(block, key.data(), sizeof block);
    DES_set_odd_parity(&block);
    return DES_set_key_checked(&block, &keys) == 0;
}

std::string run(const std::string& bytes, int direction) {
    DES_cblock block;
    DES_key_schedule keys;
    if (!schedule(VeskP_CryptoSsl::CurrentKey(), block, keys)) {
        return std::string();  // cannot happen: SetKey refuses such keys
    }
    DES_cblock iv;
    std::memcpy(iv, block, sizeof iv);
    int position = 0;
    std::string out(bytes.size(), '\0');
    DES_cfb64_encrypt(reinterpret_cast<const unsigned char*>(bytes.data()),
                      reinterpret_cast<unsigned char*>(&out[0]), static_cast<long>(bytes.size()),
                      &keys, &iv, &position, direction);
    OPENSSL_cleanse(&keys, sizeof keys);
    OPENSSL_cleanse(block, sizeof block);
    return out;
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

std::string VeskP_CryptoSsl::CurrentKey() {
    std::lock_guard<std::mutex> lock(s_keyMutex);
    return keyStorage();
}

ReturnCode VeskP_CryptoSsl::SetKey(const std::string& key) {
    DES_cblock block;
    DES_key_schedule keys;
    bool usable = schedule(key, block, keys);
    OPENSSL_cleanse(&keys, sizeof keys);
    OPENSSL_cleanse(block, sizeof block);
    if (!usable) {
        ReturnCode rc(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        rc.m_info = "the cipher key must be 8 bytes that DES accepts (no weak key)";
        rc.Log("Platform", QZUtil::kLogLevel_Error);
        return rc;
    }
    std::lock_guard<std::mutex> lock(s_keyMutex);
    keyStorage() = key;
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode VeskP_SetCipherKey(const std::string& key) {
    return VeskP_CryptoSsl::SetKey(key);
}

std::string VeskP_CryptoSsl::Encrypt(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    std::string cipher = run(text, DES_ENCRYPT);
    QZUtil::Base64JavaCryptoBytes base64;
    std::string out = base64.Encrypt(std::vector<unsigned char>(cipher.begin(), cipher.end()));
    OPENSSL_cleanse(&cipher[0], cipher.size());
    return out;
}

std::string VeskP_CryptoSsl::Decrypt(const std::string& text) {
    QZUtil::Base64JavaCryptoBytes base64;
    std::vector<unsigned char> bytes = base64.Decrypt(text);
    if (bytes.empty()) {
        return text;  // a value stored before it was encrypted, or not Base64 at all
    }
    return run(std::string(bytes.begin(), bytes.end()), DES_DECRYPT);
}

std::string VeskP_CryptoSsl::GetVersion() {
    return "Crypto SSL";
}

void VeskP_CryptoSsl::WipeCorruptedData() {
    try {
        std::string version;
        ReturnCode rc = VeskCC_GetValueForKey("cryptoVersion", version, false);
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
        bool hadEmail = !VeskCC_GetValueForKey("email", false).empty();
        bool allCleared = true;
        for (const char* key : kWipedKeys) {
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
