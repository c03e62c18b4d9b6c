// The installation's key of the secure values: 32 random bytes made at the first use and kept
// outside the data folder, so that a copy of that folder gives no secret away. The key lives in
// the desktop's Secret Service when one runs on the session bus, else in the file
// "secure-values.key" of the user's config folder (${XDG_CONFIG_HOME:-~/.config}/Tavrin &
// Mossel, folder 0700, file 0600). With the key in the Secret Service the file holds only the
// line "secret-service", so that a later session without the service fails instead of making
// a second key. QZ_SECRET_STORE=file in the environment keeps the key in the file.
#pragma once

#include <string>

#include "ReturnCode.h"

constexpr size_t kVeskP_SecretKeyBytes = 32;

// Where the key is or would be; also the file that records a key in the Secret Service.
std::string VeskP_SecretKeyFilePath();

// The key, made and stored when there is none yet (two processes at once make one key). Fails
// (kReturnCode_CryptoProviderException, logged) when the key is recorded but cannot be had: a
// file that is malformed, not the user's or not a regular file, or a Secret Service that is
// gone or has lost it. `where` tells "file" or "secret-service".
ReturnCode VeskP_LoadSecretKey(std::string& key, std::string* where = nullptr);

// True when a Secret Service owns its name on the session bus now (nothing is started for it).
bool VeskP_SecretServiceAnswers();
