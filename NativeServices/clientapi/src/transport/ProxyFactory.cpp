/*
 * Creates the process-wide factory on first use under a lock, and installs the default proxy by
 * swapping it in only while the pointer is null.
 */
#include "ProxyFactory.h"

namespace QZClient {

QZUtil::CriticalSection g_csProxyFactory;
ProxyFactory* ProxyFactory::m_instance = nullptr;

ProxyFactory* ProxyFactory::GetInstance() {
    QZUtil::AutoScopedCriticalSection hold(g_csProxyFactory);
    if (!m_instance) {
        m_instance = new ProxyFactory();
    }
    return m_instance;
}

void ProxyFactory::setDefaultProxy(Proxy* proxy) {
    Proxy* none = nullptr;
    m_defaultProxy.compare_exchange_strong(none, proxy);
}

}  // namespace QZClient
