/*
 * Implements a tagged value that holds null, a boolean, a 32-bit integer, a double or a string
 * behind one base interface. Reading goes through Get, which picks the concrete kind's to<T>() at
 * compile time and so gives each kind its own conversion rules. Comparisons work by double
 * dispatch: a kind that cannot decide by itself asks the other operand the mirrored question, x <
 * y becoming y > x. Such a chain ends because null and strings answer for themselves, and a
 * boolean passes on only equality. Text is read and written by the rules of the classic locale, so
 * results do not depend on the process locale.
 */
#include "Variant.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

namespace {

// The classic "C" locale as a C locale object, for the _l forms of the C library readers.
locale_t classicLocale() {
    // Created on first use and kept until the process ends, since the readers need it on each
    // call.
    static const locale_t s_classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return s_classic;
}

bool isClassicSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// strtol as a 32-bit long reads a decimal text: out-of-range numbers give the 32-bit limits.
int32_t readLong32(const std::string& text) {
    long value = strtol_l(text.c_str(), nullptr, 10, classicLocale());
    // Where long has 64 bits strtol does not stop at the 32-bit limits, so they are applied here:
    // "3000000000" gives 2147483647. Text without a leading number gives 0.
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// strtoul as a 32-bit unsigned long reads a decimal text: a magnitude beyond 32 bits gives the
// 32-bit maximum, and a negative number is negated in unsigned arithmetic ("-1" gives 4294967295).
uint32_t readULong32(const std::string& text) {
    int savedErrno = errno;
    // strtoul sets errno on overflow but does not clear it on success, so it must be 0 beforehand.
    // The caller's value is put back afterwards.
    errno = 0;
    unsigned long value = strtoul_l(text.c_str(), nullptr, 10, classicLocale());
    bool overflow = errno == ERANGE;
    errno = savedErrno;
    const char* p = text.c_str();
    // strtoul skips leading white space before the sign, so the search for the sign has to skip
    // the same characters.
    while (isClassicSpace(*p)) {
        ++p;
    }
    bool negative = *p == '-';
    // With a 64-bit long, strtoul turns "-2" into 2^64 - 2, which looks too large for 32 bits.
    // Negating it again recovers the magnitude 2, which passes the range test and is negated in 32
    // bits to 4294967294.
    unsigned long magnitude = negative ? 0UL - value : value;
    if (overflow || magnitude > std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    uint32_t narrow = static_cast<uint32_t>(magnitude);
    return negative ? 0U - narrow : narrow;
}

double readDouble(const std::string& text) {
    // The decimal separator is a point here whatever the process locale says: "1.5" gives 1.5, and
    // "1,5" stops at the comma and gives 1.
    return strtod_l(text.c_str(), nullptr, classicLocale());
}

// Standard stream extraction of an integer in the classic locale; no number gives 0 and an
// out-of-range number the type's limit.
template <typename T>
T extractInteger(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    std::istringstream in(text);
    // A new stream takes the global locale, which might group digits; with the classic one "1,234"
    // reads as 1.
    in.imbue(std::locale::classic());
    T value = 0;
    in >> value;
    return value;
}

// printf "%lf" (fixed notation, six decimals) and "%lg" (six significant digits).
std::string formatDouble(double value, std::chars_format style) {
    // The longest fixed form, that of the largest negative double, needs a sign, 309 digits, a
    // point and six decimals, 317 characters, so the buffer always suffices and the error code
    // needs no test.
    char buffer[400];
    std::to_chars_result written = std::to_chars(buffer, buffer + sizeof(buffer), value, style, 6);
    return std::string(buffer, written.ptr);
}

// A double truncated toward zero into an integer type; values beyond the type's range give its
// limits and NaN gives 0, where a plain conversion would be undefined.
template <typename I>
I truncateDouble(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(std::numeric_limits<I>::min())) {
        return std::numeric_limits<I>::min();
    }
    // The bound is one past the maximum so that 2147483647.9 still truncates to 2147483647 for
    // int32_t. For 64-bit types the maximum already rounds up to 2^63 or 2^64 as a double, adding
    // 1.0 changes nothing, and >= catches exactly the values that do not fit.
    if (value >= static_cast<double>(std::numeric_limits<I>::max()) + 1.0) {
        return std::numeric_limits<I>::max();
    }
    return static_cast<I>(value);
}

// Lowers ASCII letters by hand, independent of any locale. The whole text must match, so "yes",
// "2" and " true" are false.
bool isTrueText(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower == "true" || lower == "1";
}

// Integer types of at most 32 bits, which strings read through the 32-bit readers and then narrow.
// bool is left out because it has its own text rule.
template <typename T>
constexpr bool isSmallInteger() {
    return std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4;
}

template <typename T>
constexpr bool isWideInteger() {
    return std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>;
}

}  // namespace

// ---- variant_base: the comparisons that every kind may keep ----

bool variant_base::ne(const variant_base& x) const {
    return !eq(x);
}

// Together with gt and ge this derives all orderings from lt and eq. It suits only kinds for which
// "not less or equal" means "greater"; kinds without an order override these.
bool variant_base::le(const variant_base& x) const {
    return lt(x) || eq(x);
}

bool variant_base::gt(const variant_base& x) const {
    return !le(x);
}

bool variant_base::ge(const variant_base& x) const {
    return !lt(x);
}

std::string variant_base::GetString() const {
    std::string text;
    return Get(text);
}

// ---- variant_kind ----

#define QZ_VARIANT_KIND_GET(T)                                  \
    template <class Kind>                                       \
    T& variant_kind<Kind>::Get(T& out) const {                  \
        out = static_cast<const Kind&>(*this).template to<T>(); \
        return out;                                             \
    }

// Each line defines one Get overload for every kind. The static_cast is unchecked, so Kind must be
// the very class that derives from variant_kind<Kind>.
QZ_VARIANT_KIND_GET(signed char)
QZ_VARIANT_KIND_GET(short)
QZ_VARIANT_KIND_GET(int)
QZ_VARIANT_KIND_GET(long long)
QZ_VARIANT_KIND_GET(unsigned char)
QZ_VARIANT_KIND_GET(unsigned short)
QZ_VARIANT_KIND_GET(unsigned int)
QZ_VARIANT_KIND_GET(unsigned long long)
QZ_VARIANT_KIND_GET(bool)
QZ_VARIANT_KIND_GET(float)
QZ_VARIANT_KIND_GET(double)
QZ_VARIANT_KIND_GET(std::string)

#undef QZ_VARIANT_KIND_GET

// ---- variant_null ----

variant_null::variant_null() {
    m_type = VARIANT_NULL;
}

// Value initialisation makes null read as 0, false or an empty string, depending on the target.
template <typename T>
T variant_null::to() const {
    return T();
}

// Null has no payload, so the text is dropped and the value stays null.
void variant_null::Set(const std::string&) {}

bool variant_null::lt(const variant_base&) const {
    return false;
}

bool variant_null::eq(const variant_base& x) const {
    return x.GetType() == VARIANT_NULL;
}

bool variant_null::ne(const variant_base& x) const {
    return !eq(x);
}

// Null is unordered against other kinds, so only another null is "less or equal".
bool variant_null::le(const variant_base& x) const {
    return eq(x);
}

// The inherited gt is !le, which would call null greater than each value that is not null.
bool variant_null::gt(const variant_base&) const {
    return false;
}

bool variant_null::ge(const variant_base& x) const {
    return eq(x);
}

bool variant_null::IsUnsigned() const {
    return false;
}

bool variant_null::IsNumeric() const {
    return false;
}

bool variant_null::IsInteger() const {
    return false;
}

bool variant_null::IsNegative() const {
    return false;
}

unsigned int variant_null::GetSize() const {
    return 0;
}

std::string variant_null::GetJSON() const {
    return "null";
}

// ---- variant_bool ----

variant_bool::variant_bool(bool value) : m_value(value) {
    m_type = VARIANT_BOOL;
}

template <typename T>
T variant_bool::to() const {
    if constexpr (std::is_same_v<T, std::string>) {
        return m_value ? "true" : "false";
    } else {
        return static_cast<T>(m_value ? 1 : 0);
    }
}

// Text other than "true" or "1" in any ASCII case sets false; there is no failure result.
void variant_bool::Set(const std::string& text) {
    m_value = isTrueText(text);
}

// Booleans have no order, so false is not less than true either; le and ge therefore reduce to
// equality.
bool variant_bool::lt(const variant_base&) const {
    return false;
}

bool variant_bool::eq(const variant_base& x) const {
    // A number is read as a bool first, so true equals 5 as well as 1.
    if (x.IsNumeric() || x.GetType() == VARIANT_BOOL) {
        bool other = false;
        return x.Get(other) == m_value;
    }
    // A string compares its text with "true" or "false" exactly, so neither "1" nor "TRUE" equals
    // true. Null answers false.
    return x.eq(*this);
}

bool variant_bool::ne(const variant_base& x) const {
    return !eq(x);
}

bool variant_bool::le(const variant_base& x) const {
    return eq(x);
}

bool variant_bool::gt(const variant_base&) const {
    return false;
}

bool variant_bool::ge(const variant_base& x) const {
    return eq(x);
}

bool variant_bool::IsUnsigned() const {
    return false;
}

// Answering false here and in IsInteger makes the integer and double kinds hand a comparison with
// a boolean back to this class.
bool variant_bool::IsNumeric() const {
    return false;
}

bool variant_bool::IsInteger() const {
    return false;
}

bool variant_bool::IsNegative() const {
    return false;
}

unsigned int variant_bool::GetSize() const {
    return 1;
}

std::string variant_bool::GetJSON() const {
    return m_value ? "true" : "false";
}

// ---- variant_int ----

template <typename T, variant_type V>
variant_int<T, V>::variant_int(T value) : m_value(value) {
    // this-> is needed because the base depends on the template parameters, and a bare m_type
    // would not be looked up there.
    this->m_type = V;
}

template <typename T, variant_type V>
template <typename U>
U variant_int<T, V>::to() const {
    if constexpr (std::is_same_v<U, std::string>) {
        return std::to_string(m_value);
    } else if constexpr (std::is_same_v<U, bool>) {
        return m_value != 0;
    } else {
        // Integral conversions truncate to narrower targets, sign-extend a signed payload and
        // zero-extend an unsigned one.
        return static_cast<U>(m_value);
    }
}

template <typename T, variant_type V>
void variant_int<T, V>::Set(const std::string& text) {
    if constexpr (std::is_signed_v<T>) {
        // Numbers beyond the payload's range stop at its limits instead of wrapping, and text
        // without a number sets 0.
        m_value = static_cast<T>(readLong32(text));
    } else {
        m_value = static_cast<T>(readULong32(text));
    }
}

template <typename T, variant_type V>
bool variant_int<T, V>::lt(const variant_base& x) const {
    // A double represents each 32-bit integer exactly, so converting the payload loses nothing,
    // while converting the other side to an integer would drop its fraction: 2 < 2.5 must hold.
    if (x.IsNumeric() && !x.IsInteger()) {
        double other = 0;
        return static_cast<double>(m_value) < x.Get(other);
    }
    if (!x.IsInteger() || x.GetSize() > GetSize()) {
        // The wider integer or the other kind decides. Against a string that means text order: 10
        // < "9" is true because "9" > "10" as text.
        return x.gt(*this);
    }
    T other = 0;
    x.Get(other);
    // Equal size with different signedness means that the conversion into other may have changed
    // the value, so signs are examined before the payloads.
    if (x.GetSize() == GetSize() && x.IsUnsigned() != IsUnsigned()) {
        if (!IsUnsigned()) {
            // A negative number is below any unsigned one. Otherwise the unsigned side compares,
            // since this value fits its type while the reverse need not: 4294967295 would have
            // become -1 here.
            return IsNegative() || x.gt(*this);
        }
        // Without this test 5 < -1 would hold for an unsigned 5, because -1 has been read into
        // other as 4294967295.
        if (x.IsNegative()) {
            return false;
        }
    }
    return m_value < other;
}

template <typename T, variant_type V>
bool variant_int<T, V>::eq(const variant_base& x) const {
    if (x.IsNumeric() && !x.IsInteger()) {
        double other = 0;
        return static_cast<double>(m_value) == x.Get(other);
    }
    if (!x.IsInteger() || x.GetSize() > GetSize()) {
        // A string compares with the decimal text, so 5 equals "5" but not "05".
        return x.eq(*this);
    }
    T other = 0;
    x.Get(other);
    if (x.GetSize() == GetSize() && x.IsUnsigned() != IsUnsigned()) {
        if (!IsUnsigned()) {
            // -1 and 4294967295 share their bits but are not equal. Only a non-negative value is
            // passed on, and the unsigned side can hold it exactly.
            return !IsNegative() && x.eq(*this);
        }
        if (x.IsNegative()) {
            return false;
        }
    }
    return m_value == other;
}

template <typename T, variant_type V>
bool variant_int<T, V>::IsUnsigned() const {
    return std::is_unsigned_v<T>;
}

template <typename T, variant_type V>
bool variant_int<T, V>::IsNumeric() const {
    return true;
}

template <typename T, variant_type V>
bool variant_int<T, V>::IsInteger() const {
    return true;
}

template <typename T, variant_type V>
bool variant_int<T, V>::IsNegative() const {
    if constexpr (std::is_signed_v<T>) {
        return m_value < 0;
    } else {
        return false;
    }
}

// The comparisons use this as the width of the payload, to let the wider integer decide.
template <typename T, variant_type V>
unsigned int variant_int<T, V>::GetSize() const {
    return sizeof(T);
}

template <typename T, variant_type V>
std::string variant_int<T, V>::GetJSON() const {
    return std::to_string(m_value);
}

// ---- variant_fp ----

template <typename T, variant_type V>
variant_fp<T, V>::variant_fp(T value) : m_value(value) {
    this->m_type = V;
}

template <typename T, variant_type V>
template <typename U>
U variant_fp<T, V>::to() const {
    if constexpr (std::is_same_v<U, std::string>) {
        // Fixed notation, unlike GetJSON: 1.5 gives "1.500000" here and "1.5" there.
        return formatDouble(m_value, std::chars_format::fixed);
    } else if constexpr (std::is_same_v<U, bool>) {
        // Tested on the double itself, so 0.5 is true although it truncates to 0.
        return m_value != 0.0;
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<U>(m_value);
    } else if constexpr (std::is_same_v<U, unsigned long long>) {
        // Unsigned targets keep the low bits of the value truncated to 64 bits, so a negative
        // double wraps as a negative int does; only the upper half of the range goes directly.
        if (m_value >= 9223372036854775808.0) {
            return truncateDouble<unsigned long long>(m_value);
        }
        // -1.0 becomes -1 and then 18446744073709551615. Going straight to the unsigned type would
        // give 0, its lower limit.
        return static_cast<U>(truncateDouble<long long>(m_value));
    } else if constexpr (std::is_same_v<U, long long> || std::is_same_v<U, unsigned int>) {
        // For unsigned int the cast keeps the low 32 bits: -1.0 gives 4294967295, and 5000000000.0
        // gives 705032704.
        return static_cast<U>(truncateDouble<long long>(m_value));
    } else {
        // Narrow targets go through a 32-bit signed integer first.
        return static_cast<U>(truncateDouble<int32_t>(m_value));
    }
}

template <typename T, variant_type V>
void variant_fp<T, V>::Set(const std::string& text) {
    m_value = static_cast<T>(readDouble(text));
}

template <typename T, variant_type V>
bool variant_fp<T, V>::lt(const variant_base& x) const {
    if (x.IsNumeric()) {
        double other = 0;
        // Numbers are compared as doubles without a tolerance; the same holds for eq.
        return m_value < x.Get(other);
    }
    return x.gt(*this);
}

template <typename T, variant_type V>
bool variant_fp<T, V>::eq(const variant_base& x) const {
    if (x.IsNumeric()) {
        double other = 0;
        return m_value == x.Get(other);
    }
    // A string compares with the fixed form, so 1.5 equals "1.500000" and not "1.5".
    return x.eq(*this);
}

template <typename T, variant_type V>
bool variant_fp<T, V>::IsUnsigned() const {
    return false;
}

template <typename T, variant_type V>
bool variant_fp<T, V>::IsNumeric() const {
    return true;
}

template <typename T, variant_type V>
bool variant_fp<T, V>::IsInteger() const {
    // Being numeric but no integer is what sends the integer kinds to their double comparison.
    return false;
}

template <typename T, variant_type V>
bool variant_fp<T, V>::IsNegative() const {
    return m_value < 0.0;
}

template <typename T, variant_type V>
unsigned int variant_fp<T, V>::GetSize() const {
    return sizeof(T);
}

template <typename T, variant_type V>
std::string variant_fp<T, V>::GetJSON() const {
    // General notation with six significant digits is shorter but rounds: 1234567.0 gives
    // "1.23457e+06".
    return formatDouble(m_value, std::chars_format::general);
}

// ---- variant_string ----

variant_string::variant_string(const std::string& text) : m_text(text) {
    m_type = VARIANT_STRING;
}

template <typename T>
T variant_string::to() const {
    if constexpr (std::is_same_v<T, std::string>) {
        return m_text;
    } else if constexpr (std::is_same_v<T, bool>) {
        // Goes by the word and not by the number: "5" is false, while an integer 5 reads as true.
        return isTrueText(m_text);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(readDouble(m_text));
    } else if constexpr (isWideInteger<T>()) {
        // A stream reads the full 64 bits, which the 32-bit readers would cut off at their limits.
        return extractInteger<T>(m_text);
    } else if constexpr (std::is_signed_v<T>) {
        // The assertion stops the build for a type that the branches do not cover. The char types
        // belong here too, because a stream would read them as a character: "7" would give 55.
        static_assert(isSmallInteger<T>());
        // The range stops at 32 bits, and narrower targets then keep the low bits: "300" as signed
        // char gives 44.
        return static_cast<T>(readLong32(m_text));
    } else {
        static_assert(isSmallInteger<T>());
        return static_cast<T>(readULong32(m_text));
    }
}

void variant_string::Set(const std::string& text) {
    m_text = text;
}

// The order is by bytes of text even against numbers, so "10" is less than 9.
bool variant_string::lt(const variant_base& x) const {
    return m_text < x.GetString();
}

bool variant_string::eq(const variant_base& x) const {
    return m_text == x.GetString();
}

// This and the next two compare directly, where the inherited versions could convert x to text
// twice.
bool variant_string::le(const variant_base& x) const {
    return m_text <= x.GetString();
}

bool variant_string::gt(const variant_base& x) const {
    return m_text > x.GetString();
}

bool variant_string::ge(const variant_base& x) const {
    return m_text >= x.GetString();
}

bool variant_string::IsUnsigned() const {
    return false;
}

bool variant_string::IsNumeric() const {
    return false;
}

bool variant_string::IsInteger() const {
    return false;
}

bool variant_string::IsNegative() const {
    return false;
}

// The length in bytes, not a payload width. The integer kinds test IsInteger first, so they do not
// mistake it for one.
unsigned int variant_string::GetSize() const {
    return static_cast<unsigned int>(m_text.size());
}

std::string variant_string::GetJSON() const {
    std::string out;
    out.reserve(m_text.size() + 2);
    out.push_back('"');
    for (char c : m_text) {
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            // JSON permits a bare slash as well; the escaped form reads back as the same
            // character.
            case '/':
                out += "\\/";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                // Copied byte by byte, so UTF-8 sequences come through unchanged.
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Returns the number directly, by the same rules as Get with an output variable.
long long variant_string::GetLongLong() const {
    return to<long long>();
}

unsigned long long variant_string::GetULongLong() const {
    return to<unsigned long long>();
}

bool variant_string::GetBool() const {
    return to<bool>();
}

// The template bodies are in this source file alone, so other files can link only to what is
// instantiated here; a new kind needs its own lines. They must come after the definitions above,
// since an explicit instantiation covers only members already defined.
template class variant_kind<variant_null>;
template class variant_kind<variant_bool>;
template class variant_kind<variant_int32>;
template class variant_kind<variant_uint32>;
template class variant_kind<variant_double>;
template class variant_kind<variant_string>;
template class variant_int<int, VARIANT_INT32>;
template class variant_int<unsigned int, VARIANT_UINT32>;
template class variant_fp<double, VARIANT_DOUBLE>;
