// Events and their descriptors as Quillon receives them, in records of our own: a descriptor has
// a four-character type code, its bytes, and (lists, records, events) its items, numbered from
// 1. The event manager hands an event to the handler installed for its class and identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

constexpr std::uint32_t FourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The open-URL event's class and identifier.
constexpr std::uint32_t kInternetEventClass = FourCharCode("GURL");
constexpr std::uint32_t kAEGetURL = FourCharCode("GURL");

struct EventDescriptor {
    std::uint32_t type = FourCharCode("null");
    std::string bytes;                   // the value's bytes (text as UTF-8, numbers in host order)
    std::vector<EventDescriptor> items;  // of a list, a record or an event
    std::uint32_t eventClass = 0;        // of an event
    std::uint32_t eventID = 0;

    std::size_t count() const { return items.size(); }
    // Item 1 to count(); null outside.
    const EventDescriptor* item(std::size_t index) const;

    static EventDescriptor text(const std::string& utf8);  // 'utxt'
    static EventDescriptor ofType(std::uint32_t type, std::string bytes = std::string());
    static EventDescriptor list(std::vector<EventDescriptor> items);
    // A record: item 1 the list of alternating keys and values.
    static EventDescriptor record(std::vector<EventDescriptor> keysAndValues);
    static EventDescriptor event(std::uint32_t eventClass, std::uint32_t eventID,
                                 std::vector<EventDescriptor> items);
    template <typename Number>
    static EventDescriptor number(std::uint32_t type, Number value) {
        return ofType(type, std::string(reinterpret_cast<const char*>(&value), sizeof value));
    }
};

// The open-URL event of a launch: one text item per argument after the program's name.
EventDescriptor OpenURLEventFromArguments(int argc, char* argv[]);

// A descriptor's value, by its type code.
struct EventValue {
    enum class Kind { Null, String, Boolean, Unsigned, Integer, Data, Array, Dict };
    Kind kind = Kind::Null;
    std::string text;  // a string's text, or the raw bytes of data
    bool boolean = false;
    std::uint32_t unsignedValue = 0;
    std::int32_t integer = 0;
    std::vector<EventValue> array;
    std::map<std::string, EventValue> dict;

    bool operator==(const EventValue& other) const;
};

class EventManager {
  public:
    using Handler = std::function<void(const EventDescriptor& event, EventDescriptor* reply)>;

    // The process's event manager, which a launch's events go to.
    static EventManager& shared();

    void setEventHandler(std::uint32_t eventClass, std::uint32_t eventID, Handler handler);
    std::size_t handlerCount() const;
    // False when no handler is installed for the event.
    bool dispatch(const EventDescriptor& event);

  private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Handler> m_handlers;
};

}  // namespace Quillon
