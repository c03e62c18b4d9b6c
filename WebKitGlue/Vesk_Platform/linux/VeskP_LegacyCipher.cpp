// The one file that uses OpenSSL's low-level DES: values stored in the earlier form need it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "VeskP_LegacyCipher.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Crypto.h"
#include "Logger.h"
#include "VeskP_Settings.h"

namespace {

// The key the earlier form was written under; it is no weak or semi-weak DES key.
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

}  // namespace

std::string VeskP_LegacyCipherKey() {
    std::lock_guard<std::mutex> lock(s_keyMutex);
    return keyStorage();
}

ReturnCode VeskP_SetCipherKey(const std::string& key) {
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

std::string VeskP_LegacyDecrypt(const std::string& text) {
    QZUtil::Base64JavaCryptoBytes base64;
    std::vector<unsigned char> bytes = base64.Decrypt(text);
    if (bytes.empty()) {
        return text;  // a value stored before it was encrypted, or not Base64 at all
    }
    DES_cblock block;
    DES_key_schedule keys;
    if (!schedule(VeskP_LegacyCipherKey(), block, keys)) {
        return std::string();  // cannot happen: the setter refuses such keys
    }
    DES_cblock iv;
    std::memcpy(iv, block, sizeof iv);
    int position = 0;
    std::string out(bytes.size(), '\0');
    DES_cfb64_encrypt(bytes.data(), reinterpret_cast<unsigned char*>(&out[0]),
                      static_cast<long>(bytes.size()), &keys, &iv, &position, DES_DECRYPT);
    OPENSSL_cleanse(&keys, sizeof keys);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}
