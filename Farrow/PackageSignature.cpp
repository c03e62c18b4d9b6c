/*
 * Verifies a package against a separate Ed25519 signature file with OpenSSL. The key is loaded and
 * its type checked first, then the signature, and only then is the package mapped and handed to
 * the verifier in one call. Each step that fails returns through refused, so an OK comes solely
 * from a verifier that answered 1.
 */
#include "PackageSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace Farrow {

namespace {

ReturnCode refused(const std::string& why) {
    ReturnCode rc(kReturnCode_CryptoProviderException, __FILE__, __LINE__);
    rc.m_info = why;
    return rc;
}

// Reads a whole small file; false when it is missing, unreadable or larger than `cap`.
bool readSmallFile(const std::string& path, size_t cap, std::vector<unsigned char>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= cap;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            // End of file before st_size bytes gives 0 and counts as a failure, so a file that
            // shrank is not taken as whole.
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

ReturnCode VerifyPackageSignature(const std::string& packagePath, const std::string& signaturePath,
                                  const std::string& publicKeyPath) {
    std::vector<unsigned char> keyText;
    if (publicKeyPath.empty() || !readSmallFile(publicKeyPath, kMaxPublicKeyBytes, keyText)) {
        return refused("no readable public key at " + publicKeyPath);
    }
    // The BIO reads keyText in place, so keyText must outlive it. The cap on the key file keeps
    // the cast to int exact.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The verifier takes its algorithm from the key, so a key of another type has to be turned
    // away here.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return refused("the key at " + publicKeyPath + " is no Ed25519 public key");
    }
    std::vector<unsigned char> signature;
    if (!readSmallFile(signaturePath, kSignatureBytes + 1, signature) ||
        signature.size() != kSignatureBytes) {
        return refused("no signature of " + std::to_string(kSignatureBytes) + " bytes at " +
                       signaturePath);
    }

    // Ed25519 signs the message whole, so the package is mapped rather than read in blocks.
    int fd = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return refused("cannot read the package " + packagePath);
    }
    size_t length = static_cast<size_t>(st.st_size);
    void* mapped = nullptr;
    // mmap refuses a length of 0, so an empty package leaves mapped null and is verified as a
    // message of 0 bytes at kEmpty.
    if (length > 0) {
        mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    // The mapping outlives the closed descriptor. MAP_FAILED is not null, so this test must come
    // before mapped is used as a flag.
    if (mapped == MAP_FAILED) {
        return refused("cannot map the package " + packagePath);
    }
    static const unsigned char kEmpty = 0;
    const unsigned char* message = mapped ? static_cast<const unsigned char*>(mapped) : &kEmpty;

    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Both calls can answer 0 or a negative number on failure, so they are compared with 1. No
    // digest is named because Ed25519 does its own hashing.
    bool valid =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message, length) == 1;
    if (mapped) {
        ::munmap(mapped, length);
    }
    return valid ? ReturnCode(kReturnCode_OK, std::string(), -1)
                 : refused("the signature does not match the package");
}

}  // namespace Farrow
