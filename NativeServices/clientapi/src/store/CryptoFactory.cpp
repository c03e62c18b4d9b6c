/*
 * Creates the registry of cipher providers on first use, with the built-in provider registered and
 * set as default during construction, and answers later lookups by version text under one global
 * lock.
 */
#include "CryptoFactory.h"

namespace QZClient {

QZUtil::CriticalSection g_csCryptoFactory;
CryptoFactory* CryptoFactory::m_instance = nullptr;

CryptoFactory* CryptoFactory::GetInstance() {
    QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
    if (!m_instance) {
        // The constructor calls addCrypto, which takes the same lock again on this thread, so the
        // critical section must let its holder enter twice.
        m_instance = new CryptoFactory();
    }
    return m_instance;
}

// Only the address of m_builtIn is taken here, as it is constructed after m_default.
CryptoFactory::CryptoFactory() : m_default(&m_builtIn) {
    addCrypto(&m_builtIn);
}

void CryptoFactory::addCrypto(QZUtil::Crypto* crypto) {
    if (crypto) {
        // Asked before the lock: a provider's own code runs under no lock of the factory.
        std::string version = crypto->GetVersion();
        QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
        m_registry[version] = crypto;
    }
}

void CryptoFactory::setDefaultCrypto(QZUtil::Crypto* crypto) {
    if (crypto) {
        std::string version = crypto->GetVersion();
        QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
        m_default = crypto;
        m_registry[version] = crypto;
    }
}

QZUtil::Crypto* CryptoFactory::getDefaultCrypto() const {
    QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
    return m_default;
}

QZUtil::Crypto* CryptoFactory::getCrypto(const std::string& version) const {
    QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
    auto found = m_registry.find(version);
    return found == m_registry.end() ? nullptr : found->second;
}

}  // namespace QZClient
