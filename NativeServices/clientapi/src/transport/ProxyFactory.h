// The process-wide holder of the default proxy. The client's start-up installs the transport
// once; every user fetches it here. The factory never owns or deletes the proxy.
#pragma once

#include <atomic>

#include "CriticalSection.h"
#include "Proxy.h"

namespace QZClient {

// Guards the creation of the factory only.
extern QZUtil::CriticalSection g_csProxyFactory;

class ProxyFactory {
  public:
    static ProxyFactory* GetInstance();

    // Null until the start-up has set one.
    Proxy* getDefaultProxy() const { return m_defaultProxy.load(); }
    // Keeps the first proxy it is given; later calls change nothing.
    void setDefaultProxy(Proxy* proxy);

  private:
    ProxyFactory() = default;

    // Atomic so that a reader on another thread never sees a torn or stale first value.
    std::atomic<Proxy*> m_defaultProxy{nullptr};
    static ProxyFactory* m_instance;
};

}  // namespace QZClient
