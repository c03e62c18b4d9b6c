// The core-cloud API's key/value calls: each key holds an ordered list of texts in the local
// store's key/value table, plain or encrypted with the store's default cipher (`secure`). A key
// written in one form must be read in the same form.
#pragma once

#include <list>
#include <sstream>
#include <string>

#include "ReturnCode.h"

ReturnCode VeskCC_SetValueForKey(const std::string& key, const std::string& value, bool secure);
ReturnCode VeskCC_AddValueForKey(const std::string& key, const std::string& value, bool secure);
// `value` is written only when the read returns kReturnCode_OK.
ReturnCode VeskCC_GetValueForKey(const std::string& key, std::string& value, bool secure);
// The first value, or empty when the read fails.
std::string VeskCC_GetValueForKey(const std::string& key, bool secure);
std::string VeskCC_GetStringValueForKey(const std::string& key, const std::string& defaultValue);
ReturnCode VeskCC_GetValuesForKey(const std::string& key, std::list<std::string>& values,
                                  bool secure);
ReturnCode VeskCC_DeleteValuesForKey(const std::string& key, bool secure);
ReturnCode VeskCC_DeleteKeyValuePair(const std::string& key, const std::string& value);

ReturnCode VeskCC_SetValueForKey(const std::string& key, long value);
ReturnCode VeskCC_AddValueForKey(const std::string& key, long value);
// On a read of kReturnCode_OK whose text starts with a number, `value` takes it.
ReturnCode VeskCC_GetValueForKey(const std::string& key, long& value);

namespace VeskCC_Internal {
// The leading decimal number of a text (blanks and a sign allowed); false when there is none.
bool ParseLeadingNumber(const std::string& text, long long& out);
}  // namespace VeskCC_Internal

template <typename T>
void VeskCC_SetNumericValueForKey(const std::string& key, T value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << +value;
    VeskCC_SetValueForKey(key, text.str(), false);
}

template <typename T>
T VeskCC_GetNumericValueForKey(const std::string& key, T defaultValue) {
    std::string text;
    long long number = 0;
    if (VeskCC_GetValueForKey(key, text, false) != kReturnCode_OK ||
        !VeskCC_Internal::ParseLeadingNumber(text, number)) {
        return defaultValue;
    }
    return static_cast<T>(number);
}
