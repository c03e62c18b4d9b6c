// Numbers read from the texts of records the way the C library's atoi reads them, but defined
// for every text.
#pragma once

#include <string>

namespace QZClient {

class AccountNumbers {
  public:
    // Leading white space, an optional sign and the decimal digits that follow, clamped to the
    // int range; 0 when there are no digits.
    static int LeadingInt(const std::string& text);
};

}  // namespace QZClient
