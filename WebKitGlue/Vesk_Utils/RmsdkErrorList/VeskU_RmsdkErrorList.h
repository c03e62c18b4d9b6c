// The errors the kit reported while one document loaded, each turned into a result code and
// logged, kept in order so that the load can report the most telling one.
#pragma once

#include <string>
#include <vector>

#include "ReturnCode.h"

class VeskU_RmsdkErrorList {
  public:
    // The code of a kit error string ("<W|E|F>_<CODE> detail"); logs it, and queues an
    // analytics event for an "E_" string. A null text gives 1009 without a log line.
    ReturnCode MapErrorStringToId(const char* text);
    void AddError(const char* text);
    void AddError(const ReturnCode& code);
    // An entry with the same base code.
    bool HasError(const ReturnCode& code) const;
    // OK for an empty list; else the first entry that is not 1009, else a fresh 1009.
    ReturnCode GetFirstError() const;
    void Reset();

    const std::vector<ReturnCode>& entries() const { return m_errors; }
    // The kit's own error strings, as they came, in order.
    const std::vector<std::string>& texts() const { return m_texts; }

  private:
    std::vector<ReturnCode> m_errors;
    std::vector<std::string> m_texts;
};
