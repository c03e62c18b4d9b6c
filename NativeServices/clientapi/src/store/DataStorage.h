// The settings store of the cloud client: a key holds an ordered list of text values in the
// key/value table, stored as they are (plaintext) or each encrypted with the crypto factory's
// default provider (secure). The class keeps no state of its own. A secure value that is not in
// the cipher's current form was stored before it: by an older cipher, which the current one
// still reads, or, for keys that were once plain, as it is.
#pragma once

#include <list>
#include <string>

#include "Crypto.h"
#include "ReturnCode.h"

namespace QZClient {

class DataStorage {
  public:
    QZUtil::Crypto* GetDefaultCrypto();
    ReturnCode SetDefaultCrypto(QZUtil::Crypto* crypto);
    ReturnCode AddCrypto(QZUtil::Crypto* crypto);

    ReturnCode GetPlaintext(const std::string& key, std::list<std::string>& values);
    ReturnCode GetPlaintext(const std::string& key, std::string& value);
    ReturnCode SetPlaintext(const std::string& key, const std::list<std::string>& values);
    ReturnCode SetPlaintext(const std::string& key, const std::string& value);
    ReturnCode AddPlaintext(const std::string& key, const std::string& value);
    ReturnCode DelPlaintext(const std::string& key, const std::string& value);
    ReturnCode ClearPlaintext(const std::string& key);
    ReturnCode ClearPlaintext(const std::string& key, const std::string& value);

    enum class OldForm { Cipher, Plain };

    // A value that does not open fails the read with 1027 (kReturnCode_CryptoProviderException).
    ReturnCode GetSecure(const std::string& key, std::list<std::string>& values,
                         OldForm oldForm = OldForm::Cipher);
    ReturnCode GetSecure(const std::string& key, std::string& value,
                         OldForm oldForm = OldForm::Cipher);
    // Writes the key's values again in the cipher's current form when one of them is older;
    // a key without values, or with current ones only, is left alone.
    ReturnCode ResealSecure(const std::string& key, OldForm oldForm);
    // Encrypts the list's elements in place, then stores them.
    ReturnCode SetSecure(const std::string& key, std::list<std::string>& values);
    ReturnCode SetSecure(const std::string& key, std::string value);
    ReturnCode AddSecure(const std::string& key, const std::string& value);
    ReturnCode DelSecure(const std::string& key, const std::string& value);
    ReturnCode ClearSecure(const std::string& key);
};

}  // namespace QZClient
