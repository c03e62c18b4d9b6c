/*
 * Defines the global provider pointer, null until something assigns it.
 */
#include "VeskP_IPlatformProvider.h"

VeskP_IPlatformProvider* g_pPlatformProvider = nullptr;
