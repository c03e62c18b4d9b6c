// Single members of a flat JSON object text, and the items of a flat JSON array text, found by
// plain character scanning. For short texts whose shape is known in advance: no white space is
// skipped, escapes are not decoded, and nested values are scanned as flat text.
#pragma once

#include <string>
#include <vector>

namespace QZUtil {

class JSON {
  public:
    explicit JSON(std::string text);

    // The member named key, converted; a missing member gives the conversion of "" (false, 0,
    // ""). T is bool, long or std::string.
    template <typename T>
    T getValue(std::string key) const;

    // Appends the items of arrayText (not the kept text) to items. T is long or std::string.
    template <typename T>
    void getArray(const std::string& arrayText, std::vector<T>& items) const;

    // std::string: the text; long: strtol in base 0 (hexadecimal "0x", octal "0"); bool: the
    // long conversion is not 0 (so the literal true gives false).
    template <typename T>
    T convertType(const std::string& text) const;

  private:
    // The value text of the member named key; false when there is none.
    bool findValue(const std::string& key, std::string& value) const;

    std::string m_text;
};

template <>
std::string JSON::convertType<std::string>(const std::string& text) const;
template <>
long JSON::convertType<long>(const std::string& text) const;
template <>
bool JSON::convertType<bool>(const std::string& text) const;

template <typename T>
T JSON::getValue(std::string key) const {
    std::string value;
    findValue(key, value);
    return convertType<T>(value);
}

template <>
void JSON::getArray<long>(const std::string& arrayText, std::vector<long>& items) const;
template <>
void JSON::getArray<std::string>(const std::string& arrayText,
                                 std::vector<std::string>& items) const;

}  // namespace QZUtil
