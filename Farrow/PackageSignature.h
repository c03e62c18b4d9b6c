// The update package's detached signature: 64 bytes of Ed25519 over the whole package file,
// checked against the public key (PEM) that Farrow's bundle carries.
#pragma once

#include <string>

#include "ReturnCode.h"

namespace Farrow {

constexpr size_t kSignatureBytes = 64;
// A public key file is small; a larger one is refused before parsing.
constexpr size_t kMaxPublicKeyBytes = 16 * 1024;

// OK only when the signature file holds exactly one Ed25519 signature of the package's bytes
// made with the key's private half.
ReturnCode VerifyPackageSignature(const std::string& packagePath, const std::string& signaturePath,
                                  const std::string& publicKeyPath);

}  // namespace Farrow
