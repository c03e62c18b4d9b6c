/*
 * Builds event descriptors and hands events to installed handlers. The factories all go through
 * ofType and set only the fields their kind needs, leaving the rest at their defaults. A launch's
 * arguments become one open-URL event, and dispatch finds the handler by the event's pair of class
 * and identifier. The manager's mutex guards the handler table, not the running handler.
 */
#include "EventDescriptor.h"

namespace Quillon {

const EventDescriptor* EventDescriptor::item(std::size_t index) const {
    // With two items, 1 and 2 give items[0] and items[1], while 0 and 3 give null. The pointer
    // leads into items, so it lasts only while that vector is unchanged.
    return index >= 1 && index <= items.size() ? &items[index - 1] : nullptr;
}

EventDescriptor EventDescriptor::text(const std::string& utf8) {
    return ofType(FourCharCode("utxt"), utf8);
}

EventDescriptor EventDescriptor::ofType(std::uint32_t type, std::string bytes) {
    EventDescriptor descriptor;
    descriptor.type = type;
    descriptor.bytes = std::move(bytes);
    return descriptor;
}

EventDescriptor EventDescriptor::list(std::vector<EventDescriptor> items) {
    EventDescriptor descriptor = ofType(FourCharCode("list"));
    descriptor.items = std::move(items);
    return descriptor;
}

EventDescriptor EventDescriptor::record(std::vector<EventDescriptor> keysAndValues) {
    EventDescriptor descriptor = ofType(FourCharCode("reco"));
    // Keys and values sit one level down, as a single list item, not as items of the record
    // itself.
    descriptor.items.push_back(list(std::move(keysAndValues)));
    return descriptor;
}

EventDescriptor EventDescriptor::event(std::uint32_t eventClass, std::uint32_t eventID,
                                       std::vector<EventDescriptor> items) {
    EventDescriptor descriptor = ofType(FourCharCode("aevt"));
    descriptor.eventClass = eventClass;
    descriptor.eventID = eventID;
    descriptor.items = std::move(items);
    return descriptor;
}

EventDescriptor OpenURLEventFromArguments(int argc, char* argv[]) {
    std::vector<EventDescriptor> items;
    // argv[0] is the program's name. A launch without arguments gives an event with no items.
    for (int i = 1; i < argc; ++i) {
        items.push_back(EventDescriptor::text(argv[i]));
    }
    return EventDescriptor::event(kInternetEventClass, kAEGetURL, std::move(items));
}

bool EventValue::operator==(const EventValue& other) const {
    // Compares every field whatever the kind, so a field that the kind does not use must keep its
    // default for two values to be equal.
    return kind == other.kind && text == other.text && boolean == other.boolean &&
           unsignedValue == other.unsignedValue && integer == other.integer &&
           array == other.array && dict == other.dict;
}

EventManager& EventManager::shared() {
    static EventManager manager;
    return manager;
}

void EventManager::setEventHandler(std::uint32_t eventClass, std::uint32_t eventID,
                                   Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second handler for the same pair replaces the first.
    m_handlers[{eventClass, eventID}] = std::move(handler);
}

std::size_t EventManager::handlerCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handlers.size();
}

bool EventManager::dispatch(const EventDescriptor& event) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handlers.find({event.eventClass, event.eventID});
        if (it == m_handlers.end()) {
            return false;
        }
        // Copied so that it runs without the lock: a handler may install handlers or dispatch
        // events itself, and replacing it meanwhile does not destroy the running copy.
        handler = it->second;
    }
    EventDescriptor reply = EventDescriptor::ofType(FourCharCode("aevt"));
    // The reply lives only for this call, so a handler must not keep the pointer.
    handler(event, &reply);
    return true;
}

}  // namespace Quillon
