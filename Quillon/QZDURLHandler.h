// The URL handler: takes the URL out of the open-URL event, chooses the first ranked reader that
// is registered and present, hands it the URL over the bus (the command `handleQZURL` with
// {"qz_protocol": URL}), and ends the application. One URL per launch.
//
// The ranking is Quillon's Info.plist "PREFERRED HANDLER ORDER" (dictionaries with "BUNDLE ID");
// a reader registers with "<BUNDLE ID>.plist" beside Quillon.app, whose "Program" names it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EventDescriptor.h"
#include "PropertyList.h"

namespace Quillon {

// A URL longer than this is not handed on.
constexpr std::size_t kMaxURLBytes = 64 * 1024;

// What the handler needs of its process.
struct QuillonHost {
    std::string ownBundlePath;  // Quillon.app
    EventManager* events = nullptr;
    std::function<void()> terminate;
    double launchWaitSeconds = 10;  // for a reader started to take its bus name
    int replyTimeoutMs = 5000;
};

class QZDURLHandler {
  public:
    explicit QZDURLHandler(QuillonHost host);
    QZDURLHandler(const QZDURLHandler&) = delete;
    QZDURLHandler& operator=(const QZDURLHandler&) = delete;

    // The single instance of the process, made on first use, for the main bundle.
    static QZDURLHandler& sharedQZDURLHandler();
    // The class method: forwards to the single instance.
    static void registerForEvents();

    // On its first call only: logs and installs handleAppleOpenURLEvent for the open-URL event.
    void registerForEventsOnce();
    bool registered() const { return _registered; }

    void handleAppleOpenURLEvent(const EventDescriptor& event, EventDescriptor* reply);
    // The first item of the event, in order, whose value is a string.
    std::optional<std::string> findURIString(const EventDescriptor& event) const;
    std::optional<EventValue> objectFromAppleEventDescriptor(
        const EventDescriptor* descriptor) const;
    std::optional<EventValue> arrayFromAppleEventDescriptor(const EventDescriptor& list) const;
    std::optional<EventValue> dictionaryFromAppleEventDescriptor(
        const EventDescriptor& record) const;

    void doCallbackWithProtocol(const std::optional<std::string>& url);
    // The path of the chosen reader, or "".
    std::string preferredAppName() const;
    void sendURL(const std::string& url, const std::string& appPath);

  private:
    std::optional<EventValue> valueAt(const EventDescriptor* descriptor, int depth) const;
    std::optional<EventValue> arrayAt(const EventDescriptor& list, int depth) const;
    std::optional<EventValue> dictionaryAt(const EventDescriptor& record, int depth) const;

    QuillonHost m_host;
    QZPlatform::PlistValue m_ownInfo;
    bool _registered = false;
};

// Valid UTF-8 without NUL (the bus carries no other strings).
bool IsBusText(const std::string& text);

// Whether the URL is of the scheme: its letters up to the first ':' equal it, case aside.
bool IsUrlOfScheme(const std::string& url, const std::string& scheme);

}  // namespace Quillon
