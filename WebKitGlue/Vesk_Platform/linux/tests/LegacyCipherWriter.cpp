/*
 * Encrypts text with DES in 64-bit cipher feedback and returns the result as Base64; empty text
 * comes back unchanged.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "LegacyCipherWriter.h"

#include <openssl/des.h>

#include <cstring>
#include <vector>

#include "Crypto.h"

namespace legacytest {

std::string LegacyEncrypt(const std::string& text, const std::string& key) {
    if (text.empty()) {
        return text;
    }
    std::string used = key.empty() ? std::string("Tm&Qz#24") : key;
    DES_cblock block;
    std::memcpy(block, used.data(), sizeof block);
    DES_set_odd_parity(&block);
    DES_key_schedule keys;
    DES_set_key_unchecked(&block, &keys);
    DES_cblock iv;
    // Copied after the parity bits are set, so the IV equals the adjusted key block and not the
    // raw key bytes.
    std::memcpy(iv, block, sizeof iv);
    int position = 0;
    std::vector<unsigned char> out(text.size());
    DES_cfb64_encrypt(reinterpret_cast<const unsigned char*>(text.data()), out.data(),
                      static_cast<long>(text.size()), &keys, &iv, &position, DES_ENCRYPT);
    return QZUtil::Base64JavaCryptoBytes().Encrypt(out);
}

}  // namespace legacytest
