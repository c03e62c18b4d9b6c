/*
 * Reads a leading integer from text in one pass: white space, one optional sign, then digits up to
 * the first other character.
 */
#include "AccountNumbers.h"

#include <cctype>
#include <climits>

namespace QZClient {

int AccountNumbers::LeadingInt(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The negative limit is one larger, 2147483648 against 2147483647, so "-2147483648" converts
    // exactly and "-2147483649" is clamped to it.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > limit) {
            value = limit;  // the rest of the digits cannot bring it back
        }
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace QZClient
