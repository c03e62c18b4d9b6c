// Interchangeable text and byte encoders, digests and ciphers. Each names itself with a fixed
// version text, under which the stored values it wrote are found again. None throws or logs: a
// failure gives an empty result.
#pragma once

#include <string>
#include <vector>

struct evp_cipher_ctx_st;

namespace QZUtil {

// Text in, text out.
class Crypto {
  public:
    virtual ~Crypto() = default;
    virtual std::string Encrypt(const std::string& text) = 0;
    virtual std::string Decrypt(const std::string& text) = 0;
    virtual std::string GetVersion() = 0;

    // The forms that can fail: false when the cipher has no key, or the stored text does not
    // open (another key, altered bytes). Encrypt and Decrypt give an empty text then.
    virtual bool Seal(const std::string& text, std::string& stored) {
        stored = Encrypt(text);
        return true;
    }
    virtual bool Open(const std::string& stored, std::string& text) {
        text = Decrypt(stored);
        return true;
    }
    // False for a stored text of an older form that Decrypt still reads, which should be
    // written again.
    virtual bool IsCurrentForm(const std::string& /*stored*/) { return true; }
};

// Bytes in, bytes out.
class ByteCrypto {
  public:
    virtual ~ByteCrypto() = default;
    virtual std::vector<unsigned char> Encrypt(const std::vector<unsigned char>& bytes) = 0;
    virtual std::vector<unsigned char> Decrypt(const std::vector<unsigned char>& bytes) = 0;
    virtual std::string GetVersion() = 0;
};

// Six bits a character over "A-Z a-z 0-9 _ -" in that order, no padding; the default cipher of
// stored secure values and the text form of object identifiers. The alphabet is a stored
// format: never change it.
class SimpleCrypto : public Crypto {
  public:
    std::string Encrypt(const std::string& text) override;
    // Empty for any character outside the alphabet ("=" included).
    std::string Decrypt(const std::string& text) override;
    std::string GetVersion() override;  // "DefaultEncoding"

    // Encrypt over raw bytes, for callers that have no text to hand.
    static std::string EncodeBytes(const unsigned char* data, size_t size);
};

// Standard Base64 with "=" padding; decoding ignores trailing "=" only.
class Base64JavaCrypto : public Crypto {
  public:
    std::string Encrypt(const std::string& text) override;
    std::string Decrypt(const std::string& text) override;
    std::string GetVersion() override;  // "JavaBase64Decoding"
};

// The same Base64 between bytes and text.
class Base64JavaCryptoBytes {
  public:
    virtual ~Base64JavaCryptoBytes() = default;
    virtual std::string Encrypt(const std::vector<unsigned char>& bytes);
    virtual std::vector<unsigned char> Decrypt(const std::string& text);
    virtual std::string GetVersion();  // "JavaBase64Decoding_bytes"
};

// The 16-byte MD5 digest; there is no way back, so Decrypt is always empty.
class Md5CryptoBytes : public ByteCrypto {
  public:
    std::vector<unsigned char> Encrypt(const std::vector<unsigned char>& bytes) override;
    std::vector<unsigned char> Decrypt(const std::vector<unsigned char>& bytes) override;
    std::string GetVersion() override;  // "Md5Decoding__Bytes"
};

// AES-128 in ECB mode with PKCS #7 padding, no IV, salt or key derivation. Every call starts
// afresh from the key, so calls are independent; one object is not for two threads at once.
class AesCryptoBytes : public ByteCrypto {
  public:
    AesCryptoBytes() = default;
    AesCryptoBytes(const AesCryptoBytes&) = delete;
    AesCryptoBytes& operator=(const AesCryptoBytes&) = delete;
    ~AesCryptoBytes() override;

    // Empty before Init.
    std::vector<unsigned char> Encrypt(const std::vector<unsigned char>& bytes) override;
    // A bad length or padding gives only what the cipher gave out before it failed.
    std::vector<unsigned char> Decrypt(const std::vector<unsigned char>& bytes) override;
    std::string GetVersion() override;  // "Aes128Encryption_EBC_NoSalt_NoHash__Bytes"

    // Takes the first 16 bytes of the key; a shorter key is the start of a zeroed 16-byte
    // block. False only when the cipher could not be set up.
    virtual bool Init(const std::vector<unsigned char>& key);

  private:
    void release();

    bool m_initialized = false;
    evp_cipher_ctx_st* m_encryptContext = nullptr;
    evp_cipher_ctx_st* m_decryptContext = nullptr;
};

}  // namespace QZUtil
