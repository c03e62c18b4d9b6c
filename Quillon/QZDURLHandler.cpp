/*
 * Takes the URL out of an open-URL event and passes it over the session bus to the preferred
 * application. Once registerForEventsOnce has installed the handler, an event runs through
 * findURIString, doCallbackWithProtocol, preferredAppName and sendURL, and then the host is told
 * to terminate. Descriptors become EventValues in valueAt, which recurses through arrayAt and
 * dictionaryAt down to a fixed depth. A failure on the way drops the URL, and the event's sender
 * is not told.
 */
#include "QZDURLHandler.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"
#include "QuillonBus.h"
#include "QzRedirect.h"

namespace Quillon {

using QZPlatform::PlistValue;
using QzRedirect::AppLog;

namespace {

// Nesting deeper than this has no value: nothing Quillon receives nests at all.
const int kMaxDepth = 32;

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result is never empty.
std::string parentFolder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A registration file's name part: what the maker's identifiers look like, nothing that moves
// the path elsewhere.
bool isPlainIdentifier(const std::string& id) {
    // A leading dot is refused, which rules out hidden files as well as "." and "..".
    if (id.empty() || id.size() > 255 || id[0] == '.') {
        return false;
    }
    for (char c : id) {
        // The ranges are spelled out so that the locale has no say. A slash is not among them, so
        // the name stays within its folder.
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return id.find("..") == std::string::npos;
}

template <typename Number>
Number readNumber(const std::string& bytes) {
    Number value = 0;
    // Bytes of any other size give 0. The copy avoids reading through a pointer that may not be
    // aligned for the number.
    if (bytes.size() == sizeof value) {
        std::memcpy(&value, bytes.data(), sizeof value);
    }
    return value;
}

// The descriptor's value as a 32-bit signed integer, from whichever width it holds.
std::int32_t int32Value(const EventDescriptor& descriptor) {
    // The number of bytes decides, not the type code. Each width is read as signed first, so -2
    // held in two bytes is still -2 in 32 bits.
    switch (descriptor.bytes.size()) {
        case 2:
            return readNumber<std::int16_t>(descriptor.bytes);
        case 4:
            return readNumber<std::int32_t>(descriptor.bytes);
        case 8:
            return static_cast<std::int32_t>(readNumber<std::int64_t>(descriptor.bytes));
        default:
            return 0;
    }
}

}  // namespace

// Accepts well-formed UTF-8 without a zero byte, which is what a D-Bus string may hold. The empty
// text passes.
bool IsBusText(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            return false;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits tell the length of the sequence. A stray continuation byte, or
        // 0xF8 and above, gives 0 and is refused.
        size_t length = (c & 0xE0) == 0xC0   ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        // A sequence cut off by the end of the text is refused here, which also keeps the inner
        // loop within bounds.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
        // 4. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29, which is 0xE9.
        std::uint32_t code = c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by length. C0 AF decodes to 0x2F,
        // below 0x80, so it is refused as overlong.
        static const std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;  // overlong, beyond Unicode, or a surrogate
        }
        i += length;
    }
    return true;
}

bool IsUrlOfScheme(const std::string& url, const std::string& scheme) {
    // The size is compared first, so the colon is looked up only where the URL has a character.
    // The scheme is given without its colon.
    if (scheme.empty() || url.size() <= scheme.size() || url[scheme.size()] != ':') {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        // Schemes are compared without regard to case. The casts matter because tolower is
        // undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(url[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i]))) {
            return false;
        }
    }
    return true;
}

QZDURLHandler::QZDURLHandler(QuillonHost host) : m_host(std::move(host)) {
    if (!m_host.events) {
        m_host.events = &EventManager::shared();
    }
    QZPlatform::Bundle own;
    // If the bundle cannot be opened, m_ownInfo stays as constructed and the handler still works,
    // but preferredAppName has no order list to go by.
    if (!m_host.ownBundlePath.empty() &&
        !QZPlatform::Bundle::open(m_host.ownBundlePath, own).failed()) {
        m_ownInfo = own.info();
    }
}

QZDURLHandler& QZDURLHandler::sharedQZDURLHandler() {
    // Made once, also when two threads ask first at the same time; it lives until the end.
    static QZDURLHandler* shared =
        new QZDURLHandler(QuillonHost{QzRedirect::OwnBundlePath(), &EventManager::shared(),
                                      [] { QZPlatform::MainLoop::main().stop(); }});
    return *shared;
}

void QZDURLHandler::registerForEvents() {
    sharedQZDURLHandler().registerForEventsOnce();
}

void QZDURLHandler::registerForEventsOnce() {
    // The flag makes repeated calls harmless. It is a plain member without a lock.
    if (_registered) {
        return;
    }
    _registered = true;
    AppLog("registerForEvents\n");
    // The lambda keeps this, so the handler object must live as long as its entry in the event
    // manager; the shared one is never deleted.
    m_host.events->setEventHandler(kInternetEventClass, kAEGetURL,
                                   [this](const EventDescriptor& event, EventDescriptor* reply) {
                                       handleAppleOpenURLEvent(event, reply);
                                   });
}

void QZDURLHandler::handleAppleOpenURLEvent(const EventDescriptor& event, EventDescriptor*) {
    AppLog("handleAppleOpenURLEvent\n");
    doCallbackWithProtocol(findURIString(event));
    // Comes last because sendURL does its waiting before it returns; stopping earlier could end
    // the process with the URL unsent. It runs even when no URL was found or sending failed.
    if (m_host.terminate) {
        m_host.terminate();
    }
}

std::optional<std::string> QZDURLHandler::findURIString(const EventDescriptor& event) const {
    // Items count from 1. The first one that reads as a string wins, and items of other kinds are
    // passed over.
    for (std::size_t i = 1; i <= event.count(); ++i) {
        std::optional<EventValue> value = objectFromAppleEventDescriptor(event.item(i));
        if (value && value->kind == EventValue::Kind::String) {
            return value->text;
        }
    }
    return std::nullopt;
}

std::optional<EventValue> QZDURLHandler::objectFromAppleEventDescriptor(
    const EventDescriptor* descriptor) const {
    return valueAt(descriptor, 0);
}

std::optional<EventValue> QZDURLHandler::arrayFromAppleEventDescriptor(
    const EventDescriptor& list) const {
    return arrayAt(list, 0);
}

std::optional<EventValue> QZDURLHandler::dictionaryFromAppleEventDescriptor(
    const EventDescriptor& record) const {
    return dictionaryAt(record, 0);
}

std::optional<EventValue> QZDURLHandler::arrayAt(const EventDescriptor& list, int depth) const {
    EventValue value;
    value.kind = EventValue::Kind::Array;
    for (std::size_t i = 1; i <= list.count(); ++i) {
        // An item without a value is left out, so the ones after it move up and positions may
        // differ from the descriptor's.
        if (std::optional<EventValue> item = valueAt(list.item(i), depth + 1)) {
            value.array.push_back(*item);
        }
    }
    return value;
}

std::optional<EventValue> QZDURLHandler::dictionaryAt(const EventDescriptor& record,
                                                      int depth) const {
    // A record without its first item has no value at all, while one whose list is empty gives an
    // empty dictionary.
    const EventDescriptor* pairs = record.item(1);
    if (!pairs) {
        return std::nullopt;
    }
    EventValue value;
    value.kind = EventValue::Kind::Dict;
    // Steps over key and value together. With an odd count the last key has no partner: item
    // returns null, valueAt gives no value, and the pair is dropped.
    for (std::size_t i = 1; i <= pairs->count(); i += 2) {
        std::optional<EventValue> key = valueAt(pairs->item(i), depth + 1);
        std::optional<EventValue> item = valueAt(pairs->item(i + 1), depth + 1);
        if (key && key->kind == EventValue::Kind::String && item) {
            // When a key occurs twice, the later value replaces the earlier one.
            value.dict[key->text] = *item;
        }
    }
    return value;
}

std::optional<EventValue> QZDURLHandler::valueAt(const EventDescriptor* descriptor,
                                                 int depth) const {
    // Null arrives here from item for an index out of range. The depth limit bounds the recursion,
    // and so the stack: depth 32 is still read, 33 is not.
    if (!descriptor || depth > kMaxDepth) {
        return std::nullopt;
    }
    const std::uint32_t type = descriptor->type;
    EventValue value;
    // The bytes are taken as they are; whether they are valid text is checked in
    // doCallbackWithProtocol before a URL is used.
    if (type == FourCharCode("TEXT") || type == FourCharCode("utxt")) {
        value.kind = EventValue::Kind::String;
        value.text = descriptor->bytes;
    } else if (type == FourCharCode("list")) {
        return arrayAt(*descriptor, depth);
    } else if (type == FourCharCode("reco")) {
        return dictionaryAt(*descriptor, depth);
    } else if (type == FourCharCode("bool")) {
        value.kind = EventValue::Kind::Boolean;
        value.boolean = !descriptor->bytes.empty() && descriptor->bytes[0] != 0;
    } else if (type == FourCharCode("true") || type == FourCharCode("fals")) {
        // Here the type code itself is the value, so the bytes are not looked at.
        value.kind = EventValue::Kind::Boolean;
        value.boolean = type == FourCharCode("true");
    } else if (type == FourCharCode("type") || type == FourCharCode("enum")) {
        value.kind = EventValue::Kind::Unsigned;
        value.unsignedValue = readNumber<std::uint32_t>(descriptor->bytes);
    } else if (type == FourCharCode("null")) {
        value.kind = EventValue::Kind::Null;
    } else if (type == FourCharCode("shor")) {
        value.kind = EventValue::Kind::Integer;
        // Cut to 16 bits even if the descriptor holds more: 70000 becomes 4464.
        value.integer = static_cast<std::int16_t>(int32Value(*descriptor));
    } else if (type == FourCharCode("long") || type == FourCharCode("comp") ||
               type == FourCharCode("magn")) {
        value.kind = EventValue::Kind::Integer;
        value.integer = int32Value(*descriptor);
    } else {
        // An unknown type keeps its raw bytes as data instead of counting as no value.
        value.kind = EventValue::Kind::Data;
        value.text = descriptor->bytes;
    }
    return value;
}

void QZDURLHandler::doCallbackWithProtocol(const std::optional<std::string>& url) {
    // Checked before the URL is logged or sent; the refusal logs only its size. The length is
    // compared first, so an overlong URL is not scanned.
    if (url && (url->size() > kMaxURLBytes || !IsBusText(*url))) {
        AppLog("doCallbackWithProtocol: refused a URL of %zu bytes: %s\n", url->size(),
               url->size() > kMaxURLBytes ? "too long" : "not UTF-8 text");
        return;
    }
    AppLog("doCallbackWithProtocol: %s\n", url ? url->c_str() : "(null)");
    std::string app = preferredAppName();
    if (!app.empty() && url) {
        sendURL(*url, app);
    }
}

std::string QZDURLHandler::preferredAppName() const {
    // Registration files are looked for beside the program's own bundle, in the same folder.
    std::string folder = parentFolder(m_host.ownBundlePath);
    const PlistValue& order = m_ownInfo["PREFERRED HANDLER ORDER"];
    if (m_host.ownBundlePath.empty() || order.kind() != PlistValue::Kind::Array) {
        return std::string();
    }
    // The list's order is the preference: the first entry with a readable registration and an
    // existing program wins, and the others are skipped one by one.
    for (const PlistValue& entry : order.asArray()) {
        std::string id = entry.stringFor("BUNDLE ID");
        std::string plistPath = folder + "/" + id + ".plist";
        AppLog("preferredAppName: bid=%s, plistPath=%s\n", id.c_str(), plistPath.c_str());
        PlistValue registration;
        // The identifier is tested first, so a name that is not plain never has its path opened.
        if (!isPlainIdentifier(id) ||
            QZPlatform::ReadPropertyList(plistPath, registration).failed() ||
            registration.kind() != PlistValue::Kind::Dict) {
            continue;
        }
        std::string program = registration.stringFor("Program");
        AppLog("preferredAppName: appPath=%s\n", program.c_str());
        struct stat st;
        // This shows only that something exists at the path; whether it is an application comes
        // out in sendURL, when the bundle is opened.
        if (!program.empty() && ::stat(program.c_str(), &st) == 0) {
            return program;
        }
    }
    return std::string();
}

void QZDURLHandler::sendURL(const std::string& url, const std::string& appPath) {
    AppLog("Sending URL '%s' to app '%s'\n", url.c_str(), appPath.c_str());
    QZPlatform::Bundle app;
    ReturnCode rc = QZPlatform::Bundle::open(appPath, app);
    if (rc.failed()) {
        AppLog("sendURL: no application at %s: %s\n", appPath.c_str(),
               rc.GetDescriptiveError().c_str());
        return;
    }
    // The bundle's identifier doubles as the application's bus name, so it must pass as one before
    // it is used as an address.
    std::string busName = app.identifier();
    if (!QZPlatform::Bus::isValidBusName(busName)) {
        AppLog("sendURL: the identifier \"%s\" is no bus name\n", busName.c_str());
        return;
    }
    // Asked before the launch, so that no application is started for a URL that could not be
    // delivered to it.
    if (!QZPlatform::Bus::session().available()) {
        AppLog("sendURL: no session bus: the URL is dropped\n");
        return;
    }
    // A running application gets the URL directly. Otherwise it is started without arguments, and
    // the URL follows over the bus just the same.
    if (!BusNameHasOwner(busName)) {
        rc = QZPlatform::LaunchApplication(appPath, {});
        if (rc.failed()) {
            AppLog("sendURL: cannot start %s: %s\n", appPath.c_str(),
                   rc.GetDescriptiveError().c_str());
            return;
        }
        // A successful launch does not mean the application can take commands yet; owning its bus
        // name is the sign waited for, up to the host's limit.
        if (!WaitForBusNameOwner(busName, m_host.launchWaitSeconds)) {
            AppLog("sendURL: %s did not come up on the bus within %g seconds\n", busName.c_str(),
                   m_host.launchWaitSeconds);
            return;
        }
    }
    QZPlatform::UserInfo reply;
    // The reply's content is not used, but asking for it makes a failed delivery show up in the
    // log.
    rc = QZPlatform::Bus::session().sendCommand(busName, "handleQZURL", {{"qz_protocol", url}},
                                                &reply, m_host.replyTimeoutMs);
    if (rc.failed()) {
        AppLog("sendURL: handleQZURL: %s\n", rc.GetDescriptiveError().c_str());
    }
}

}  // namespace Quillon
