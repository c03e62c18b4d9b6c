// The cipher of the store's secure values: AES-256-GCM under the installation's key
// (VeskP_SecretKey.h), a fresh random 96-bit nonce for every value, stored as "gcm1:" and the
// Base64 of nonce, cipher text and 128-bit tag. Values of the earlier form (no "gcm1:") are
// still read (VeskP_LegacyCipher.h) and reported as not current, so that the store writes them
// again. Registered as "Crypto SSL AES-256-GCM". Also the one-time wipe of account values in a
// store that records no cipher version.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Crypto.h"
#include "ReturnCode.h"

class VeskP_CryptoSsl : public QZUtil::Crypto {
  public:
    // The installation's key, loaded at the first use.
    VeskP_CryptoSsl();
    // A given key of 32 bytes (tests).
    explicit VeskP_CryptoSsl(const std::string& key);
    ~VeskP_CryptoSsl() override;
    VeskP_CryptoSsl(const VeskP_CryptoSsl&) = delete;
    VeskP_CryptoSsl& operator=(const VeskP_CryptoSsl&) = delete;

    // Empty for an empty text, and when there is no key.
    std::string Encrypt(const std::string& text) override;
    // Empty when a current value does not open; an earlier one through the earlier cipher.
    std::string Decrypt(const std::string& text) override;
    std::string GetVersion() override;  // "Crypto SSL AES-256-GCM"
    bool Seal(const std::string& text, std::string& stored) override;
    bool Open(const std::string& stored, std::string& text) override;
    // The empty text and "gcm1:" values.
    bool IsCurrentForm(const std::string& stored) override;

    // When "cryptoVersion" reads as not found: clears the account and last-sync values and then
    // records "cryptoVersion" = "1", only when every clearing write succeeded. A read that
    // fails (rather than finding nothing) wipes nothing.
    static void WipeCorruptedData();
    // Set when the wipe cleared an account that had an e-mail address; never reset.
    static std::atomic<bool> s_bCorruptedDataWasWiped;

  private:
    bool key(std::string& out);

    std::mutex m_mutex;
    std::string m_key;  // empty until loaded
    bool m_fixedKey = false;
};

// A new cipher of secure values, owned by the caller.
QZUtil::Crypto* VeskP_GetCryptoProvider();
// VeskP_CryptoSsl::s_bCorruptedDataWasWiped.
bool VeskP_HasSecureDataBeenWiped();
