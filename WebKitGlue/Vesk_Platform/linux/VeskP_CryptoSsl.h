// The cipher of the store's secure values: DES in 64-bit cipher feedback over the 8-byte key of
// the settings (the key block is also the initialisation vector), written as Base64. Registered
// as "Crypto SSL". Also the one-time wipe of account values in a store that records no cipher
// version.
#pragma once

#include <atomic>
#include <string>

#include "Crypto.h"
#include "ReturnCode.h"

class VeskP_CryptoSsl : public QZUtil::Crypto {
  public:
    std::string Encrypt(const std::string& text) override;
    // Text that is not Base64 comes back unchanged.
    std::string Decrypt(const std::string& text) override;
    std::string GetVersion() override;  // "Crypto SSL"

    // When "cryptoVersion" reads as not found: clears the account and last-sync values and then
    // records "cryptoVersion" = "1", only when every clearing write succeeded. A read that
    // fails (rather than finding nothing) wipes nothing.
    static void WipeCorruptedData();
    // Set when the wipe cleared an account that had an e-mail address; never reset.
    static std::atomic<bool> s_bCorruptedDataWasWiped;

    // The key in use (8 bytes) and its replacement; see VeskP_SetCipherKey.
    static std::string CurrentKey();
    static ReturnCode SetKey(const std::string& key);
};

// A new cipher of secure values, owned by the caller.
QZUtil::Crypto* VeskP_GetCryptoProvider();
// VeskP_CryptoSsl::s_bCorruptedDataWasWiped.
bool VeskP_HasSecureDataBeenWiped();
