/*
 * Finds values in short JSON texts by searching for delimiters, without building a tree. findValue
 * walks the members from the start and compares each name with the key, and getArray cuts its
 * argument into items. convertType turns member texts and number items into the wanted type.
 */
#include "JSON.h"

#include <cstdlib>
#include <utility>

namespace QZUtil {

namespace {

using size_type = std::string::size_type;
constexpr size_type npos = std::string::npos;

// Gives the text's size rather than npos at the end, so nested calls and index differences stay in
// range.
size_type skipAll(const std::string& text, size_type at, const char* characters) {
    size_type next = text.find_first_not_of(characters, at);
    return next == npos ? text.size() : next;
}

// The end of a value or name: the first of `first`, or else of `fallback`.
size_type endBefore(const std::string& text, size_type at, const char* first,
                    const char* fallback) {
    size_type end = text.find_first_of(first, at);
    return end != npos ? end : text.find_first_of(fallback, at);
}

}  // namespace

JSON::JSON(std::string text) : m_text(std::move(text)) {}

// In {"a":"x","b":12} the first name starts at 2 and its value at 6. The scan then steps over the
// closing quote, the comma and the next quote to the name at 10, whose value ends at the brace.
// `value` is left untouched when the key is not found.
bool JSON::findValue(const std::string& key, std::string& value) const {
    const std::string& text = m_text;
    size_type nameStart = skipAll(text, skipAll(text, 0, "{"), "\"");
    size_type nameEnd = text.find('"', nameStart);
    while (nameEnd != npos) {
        size_type at = skipAll(text, skipAll(text, nameEnd, "\""), ":");
        size_type quotes = skipAll(text, at, "\"") - at;
        bool quoted = quotes == 1;
        size_type valueStart = quoted ? at + 1 : at;
        size_type valueEnd = quoted ? endBefore(text, valueStart, "\",", "\"}")
                                    : endBefore(text, valueStart, ",", "}");
        if (valueEnd == npos) {
            return false;
        }
        if (text.compare(nameStart, nameEnd - nameStart, key) == 0) {
            value = text.substr(valueStart, valueEnd - valueStart);
            return true;
        }
        at = valueEnd;
        if (quoted && at < text.size() && text[at] == '"') {
            ++at;
        }
        at = skipAll(text, at, ",");
        if (at < text.size() && text[at] == '"') {
            ++at;
        }
        // The end of the object: nothing more was consumed.
        if (at <= nameStart || at >= text.size()) {
            return false;
        }
        nameStart = at;
        nameEnd = endBefore(text, nameStart, "\"", "}");
    }
    return false;
}

template <>
std::string JSON::convertType<std::string>(const std::string& text) const {
    return text;
}

template <>
long JSON::convertType<long>(const std::string& text) const {
    return std::strtol(text.c_str(), nullptr, 0);
}

template <>
bool JSON::convertType<bool>(const std::string& text) const {
    return convertType<long>(text) != 0;
}

template <>
void JSON::getArray<long>(const std::string& arrayText, std::vector<long>& items) const {
    // "[1,0x10]" appends 1 and 16. After the last item `at` stands on the bracket, so end == at
    // stops the loop, as it does at once for "[]".
    size_type at = skipAll(arrayText, 0, "[");
    while (true) {
        size_type end = endBefore(arrayText, at, ",", "]");
        if (end == npos || end == at) {
            return;
        }
        items.push_back(convertType<long>(arrayText.substr(at, end - at)));
        at = skipAll(arrayText, end, ",");
    }
}

template <>
void JSON::getArray<std::string>(const std::string& arrayText,
                                 std::vector<std::string>& items) const {
    size_type at = skipAll(arrayText, 0, "[\"");
    while (true) {
        size_type end = arrayText.find("\",", at);
        if (end == npos) {
            end = arrayText.find("\"]", at);
        }
        if (end == npos || end == at) {
            return;
        }
        // Items are cut out between the quotes: ["a","b"] appends a and b, after which neither end
        // mark is found and the loop stops.
        items.push_back(arrayText.substr(at, end - at));
        at = skipAll(arrayText, end, "\",");
    }
}

}  // namespace QZUtil
