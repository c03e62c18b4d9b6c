#include "CryptoFactory.h"

namespace QZClient {

QZUtil::CriticalSection g_csCryptoFactory;
CryptoFactory* CryptoFactory::m_instance = nullptr;

CryptoFactory* CryptoFactory::GetInstance() {
    QZUtil::AutoScopedCriticalSection guard(g_csCryptoFactory);
    if (!m_instance) {
        m_instance = new CryptoFactory();
    }
    return m_instance;
}

CryptoFactory::CryptoFactory() : m_default(&m_builtIn) {
    addCrypto(&m_builtIn);
}

void CryptoFactory::addCrypto(QZUtil::Crypto* crypto) {
    if (crypto) {
        m_registry[crypto->GetVersion()] = crypto;
    }
}

void CryptoFactory::setDefaultCrypto(QZUtil::Crypto* crypto) {
    if (crypto) {
        m_default = crypto;
        addCrypto(crypto);
    }
}

QZUtil::Crypto* CryptoFactory::getCrypto(const std::string& version) const {
    auto found = m_registry.find(version);
    return found == m_registry.end() ? nullptr : found->second;
}

}  // namespace QZClient
