#include "VeskU_Surface.h"

#include <map>

#include "CriticalSection.h"

namespace {

std::map<VeskU_Surface*, int> g_refCountMap;
QZUtil::CriticalSection g_refCountMapCS;

}  // namespace

int VeskU_RefCounted<VeskU_Surface>::AddRef(VeskU_Surface* surface) {
    if (!surface)
        return 0;
    QZUtil::AutoScopedCriticalSection guard(g_refCountMapCS);
    return ++g_refCountMap[surface];
}

int VeskU_RefCounted<VeskU_Surface>::Release(VeskU_Surface* surface) {
    if (!surface)
        return 0;
    QZUtil::AutoScopedCriticalSection guard(g_refCountMapCS);
    auto it = g_refCountMap.find(surface);
    // A release without an earlier AddRef is a caller's fault; it must not delete anything.
    if (it == g_refCountMap.end())
        return 0;
    int count = --it->second;
    if (count == 0) {
        g_refCountMap.erase(it);
        delete surface;
    }
    return count;
}
