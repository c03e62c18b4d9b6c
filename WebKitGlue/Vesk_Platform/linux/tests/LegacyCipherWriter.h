// Writes values the way the earlier cipher of secure values stored them (DES CFB-64 under the
// 8-byte key, the key block also the IV, then Base64), so that tests can lay out a store of an
// earlier installation. The programs only read this form.
#pragma once

#include <string>

namespace legacytest {

// Under the default key when key is empty.
std::string LegacyEncrypt(const std::string& text, const std::string& key = std::string());

}  // namespace legacytest
