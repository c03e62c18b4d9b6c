// The process-wide registry of text cipher providers, keyed by their version text, with one
// default provider that the secure settings encrypt and decrypt with. Providers registered from
// outside are not owned and must live as long as the process. The registry and the default are
// read and changed under g_csCryptoFactory, which stands alone: no other lock is taken under it.
#pragma once

#include <map>
#include <string>

#include "CriticalSection.h"
#include "Crypto.h"

namespace QZClient {

class CryptoFactory {
  public:
    static CryptoFactory* GetInstance();

    // Null is ignored; a provider of the same version text is replaced.
    void addCrypto(QZUtil::Crypto* crypto);
    // Null is ignored; otherwise the provider becomes the default and is registered.
    void setDefaultCrypto(QZUtil::Crypto* crypto);
    QZUtil::Crypto* getDefaultCrypto() const;
    // Null when no provider has that version text.
    QZUtil::Crypto* getCrypto(const std::string& version) const;

  private:
    CryptoFactory();
    CryptoFactory(const CryptoFactory&) = delete;
    CryptoFactory& operator=(const CryptoFactory&) = delete;

    std::map<std::string, QZUtil::Crypto*> m_registry;
    QZUtil::Crypto* m_default;
    QZUtil::SimpleCrypto m_builtIn;

    static CryptoFactory* m_instance;
};

extern QZUtil::CriticalSection g_csCryptoFactory;

}  // namespace QZClient
