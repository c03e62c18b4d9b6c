// Registries of running worker threads, by name, as scope guards: shutdown asks how many are
// still registered and which. A plain name may be registered any number of times; an exclusive
// one once, so that a second holder learns at once that the work already runs.
#pragma once

#include <string>
#include <vector>

#include "ReturnCode.h"

class VeskU_AutoRunningThreadsList {
  public:
    // An empty name becomes "thread_" and the next number of the process (from 0).
    explicit VeskU_AutoRunningThreadsList(const std::string& name);
    ~VeskU_AutoRunningThreadsList();
    VeskU_AutoRunningThreadsList(const VeskU_AutoRunningThreadsList&) = delete;
    VeskU_AutoRunningThreadsList& operator=(const VeskU_AutoRunningThreadsList&) = delete;

    static int GetCount();
    static std::vector<std::string> GetList();

  private:
    std::string m_name;
};

class VeskU_AutoRunningExclusiveThreadsList {
  public:
    // Registers the name unless it is registered: the result is 1000, or 1011 when another
    // guard holds it (the owner must then not run the guarded work).
    explicit VeskU_AutoRunningExclusiveThreadsList(const std::string& name);
    ~VeskU_AutoRunningExclusiveThreadsList();
    VeskU_AutoRunningExclusiveThreadsList(const VeskU_AutoRunningExclusiveThreadsList&) = delete;
    VeskU_AutoRunningExclusiveThreadsList& operator=(const VeskU_AutoRunningExclusiveThreadsList&) =
        delete;

    const ReturnCode& GetResult() const { return m_result; }
    // Ends this guard's own registration; false when it holds none (any more).
    bool Remove();
    static bool IsInList(const std::string& name);

  private:
    std::string m_name;
    ReturnCode m_result;
};
