/*
 * Keeps two process-wide lists of names, one that accepts repeats and one that holds a name at
 * most once. A guard object adds its name when constructed and takes it out when it ends, so a
 * list mirrors the guards now alive. Each list has its own lock, which the guards and the static
 * queries take for every access.
 */
#include "AutoRunningExclusiveThreadsList.h"

#include <algorithm>
#include <cstdint>

#include "CriticalSection.h"

namespace {

// Both registries outlive every thread: guards may end during the process's exit.
struct Registry {
    QZUtil::CriticalSection cs;
    std::vector<std::string> list;
    uint32_t defaultThreadId = 0;

    // Takes out a single entry: if two guards registered "a", ending one leaves the other's "a" in
    // place. It does not lock, so the caller must already hold cs.
    bool removeFirst(const std::string& name) {
        auto at = std::find(list.begin(), list.end(), name);
        if (at == list.end()) {
            return false;
        }
        list.erase(at);
        return true;
    }
};

Registry& running() {
    static Registry* s_registry = new Registry();
    return *s_registry;
}

Registry& exclusive() {
    static Registry* s_registry = new Registry();
    return *s_registry;
}

}  // namespace

VeskU_AutoRunningThreadsList::VeskU_AutoRunningThreadsList(const std::string& name) : m_name(name) {
    Registry& r = running();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    if (m_name.empty()) {
        // The number is drawn under the lock, so two unnamed guards cannot share one. Names "",
        // "x", "" register as thread_0, x, thread_1. Keeping the result in m_name lets the
        // destructor find the same entry.
        m_name = "thread_" + std::to_string(r.defaultThreadId++);
    }
    r.list.push_back(m_name);
}

VeskU_AutoRunningThreadsList::~VeskU_AutoRunningThreadsList() {
    Registry& r = running();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    r.removeFirst(m_name);
}

int VeskU_AutoRunningThreadsList::GetCount() {
    Registry& r = running();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    return static_cast<int>(r.list.size());
}

std::vector<std::string> VeskU_AutoRunningThreadsList::GetList() {
    Registry& r = running();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    return r.list;
}

VeskU_AutoRunningExclusiveThreadsList::VeskU_AutoRunningExclusiveThreadsList(
    const std::string& name)
    : m_name(name), m_result(kReturnCode_OK, std::string(), -1) {
    Registry& r = exclusive();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    if (std::find(r.list.begin(), r.list.end(), m_name) != r.list.end()) {
        // The failed result also marks that this guard added no entry, so Remove leaves the other
        // holder's entry alone.
        m_result = ReturnCode(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    } else {
        r.list.push_back(m_name);
    }
}

VeskU_AutoRunningExclusiveThreadsList::~VeskU_AutoRunningExclusiveThreadsList() {
    Remove();
}

bool VeskU_AutoRunningExclusiveThreadsList::Remove() {
    if (m_result.failed() || m_name.empty()) {
        return false;
    }
    Registry& r = exclusive();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    r.removeFirst(m_name);
    // The empty name records that the entry is gone. Without it, the destructor after an explicit
    // Remove could erase the entry of a newer guard with the same name.
    m_name.clear();
    return true;
}

bool VeskU_AutoRunningExclusiveThreadsList::IsInList(const std::string& name) {
    Registry& r = exclusive();
    QZUtil::AutoScopedCriticalSection hold(r.cs);
    return std::find(r.list.begin(), r.list.end(), name) != r.list.end();
}
