// What the host leaves for the document kit's network provider: the progress callback and
// request headers of the kit's ranged downloads and their partial-file name; the provider
// marks a cancelled download here.
#pragma once

#include <atomic>
#include <string>

#include "CallbackBase.h"

struct VeskU_NetProviderExtraData {
    VeskU_NetProviderExtraData() = default;

    // Not owned; null: the transport's default callback.
    QZClient::CallbackBase* m_pCallback = nullptr;
    // Values of the environment and item-id request headers (not sent when empty).
    std::string m_environment;
    std::string m_itemId;
    std::string m_partialFileName;
    // Set by the provider on the kit's thread, read by the host's.
    std::atomic<bool> m_bCancelled{false};
};

extern VeskU_NetProviderExtraData g_netProviderExtraData;

VeskU_NetProviderExtraData& VeskU_GetNetProviderExtraData();
