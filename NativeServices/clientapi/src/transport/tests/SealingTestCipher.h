// The client fixture's cipher of secure values: sealed values carry a tag, so a value altered,
// sealed by another cipher or stored in the clear does not open, and no sealed value holds its
// text. A stand-in for the platform's cipher, whose own tests live with the platform.
#pragma once

#include <string>

#include "Crypto.h"

namespace transporttest {

class SealingTestCipher : public QZUtil::Crypto {
  public:
    // Each cipher seals under a key of its own unless given one.
    SealingTestCipher();
    explicit SealingTestCipher(const std::string& key);

    std::string Encrypt(const std::string& text) override;
    std::string Decrypt(const std::string& text) override;
    std::string GetVersion() override;  // "Test sealing cipher"
    bool Seal(const std::string& text, std::string& stored) override;
    bool Open(const std::string& stored, std::string& text) override;
    bool IsCurrentForm(const std::string& stored) override;

  private:
    std::string m_key;
};

}  // namespace transporttest
