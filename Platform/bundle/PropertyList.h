// Property lists: a tree of strings, integers, reals, booleans, dates, data, arrays and
// dictionaries, read from and written to the XML form. Binary lists are refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ReturnCode.h"

namespace QZPlatform {

class PlistValue {
  public:
    enum class Kind { None, String, Integer, Real, Boolean, Date, Data, Array, Dict };
    using Array = std::vector<PlistValue>;
    using Dict = std::map<std::string, PlistValue>;
    using Data = std::vector<unsigned char>;

    PlistValue() = default;
    static PlistValue string(std::string text);
    static PlistValue integer(std::int64_t value);
    static PlistValue real(double value);
    static PlistValue boolean(bool value);
    // Seconds since 1970-01-01 UTC; the XML form keeps whole seconds.
    static PlistValue date(std::int64_t unixSeconds);
    static PlistValue data(Data bytes);
    static PlistValue array(Array items = Array());
    static PlistValue dict(Dict entries = Dict());

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == Kind::None; }

    // Each accessor answers its kind's value, or an empty/zero value for another kind.
    const std::string& asString() const;
    std::int64_t asInteger() const { return m_kind == Kind::Integer ? m_integer : 0; }
    double asReal() const { return m_kind == Kind::Real ? m_real : 0.0; }
    bool asBoolean() const { return m_kind == Kind::Boolean && m_boolean; }
    std::int64_t asDate() const { return m_kind == Kind::Date ? m_integer : 0; }
    const Data& asData() const;
    const Array& asArray() const;
    const Dict& asDict() const;
    Array& mutableArray();  // turns the value into an array when it is none
    Dict& mutableDict();    // turns the value into a dictionary when it is none

    // A dictionary's entry, or the none value.
    const PlistValue& operator[](const std::string& key) const;
    // A dictionary's text entry, or empty.
    std::string stringFor(const std::string& key) const;

    bool operator==(const PlistValue& other) const;
    bool operator!=(const PlistValue& other) const { return !(*this == other); }

  private:
    Kind m_kind = Kind::None;
    std::string m_string;
    std::int64_t m_integer = 0;
    double m_real = 0.0;
    bool m_boolean = false;
    Data m_data;
    Array m_array;
    Dict m_dict;
};

// Reading is bounded: at most kMaxPlistBytes of input, kMaxPlistDepth levels of nesting and
// kMaxPlistNodes values. A failed read leaves `out` untouched.
constexpr std::size_t kMaxPlistBytes = 16u << 20;
constexpr int kMaxPlistDepth = 64;
constexpr std::size_t kMaxPlistNodes = 1u << 20;

ReturnCode ParsePropertyList(const std::string& bytes, PlistValue& out);
ReturnCode ReadPropertyList(const std::string& path, PlistValue& out);
// Fails for a none value anywhere in the tree and for text XML cannot hold (control characters,
// invalid UTF-8).
ReturnCode FormatPropertyList(const PlistValue& value, std::string& out);
// Written to a temporary file beside the target and renamed into place.
ReturnCode WritePropertyList(const std::string& path, const PlistValue& value);

}  // namespace QZPlatform
