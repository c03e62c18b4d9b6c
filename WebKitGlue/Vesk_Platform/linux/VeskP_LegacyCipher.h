// The reader of secure values stored by the earlier cipher: DES in 64-bit cipher feedback over
// a fixed 8-byte key (the key block also the initialisation vector), written as Base64. Nothing
// is written in this form any more; values in it are read once and stored again under the
// installation's key.
#pragma once

#include <string>

// Base64 text decrypted; text that is not Base64 (a value stored in plain text) comes back
// unchanged.
std::string VeskP_LegacyDecrypt(const std::string& text);

// The key of the earlier form in use (8 bytes); VeskP_SetCipherKey (VeskP_Settings.h) replaces
// it.
std::string VeskP_LegacyCipherKey();
