/*
 * Defines the one process-wide instance; the accessor returns that same object.
 */
#include "VeskU_NetProviderExtraData.h"

VeskU_NetProviderExtraData g_netProviderExtraData;

VeskU_NetProviderExtraData& VeskU_GetNetProviderExtraData() {
    return g_netProviderExtraData;
}
