// The updater's one window, headless: it shows the delegate's properties (heading, message line
// in its colour, button titles, whether OK is offered, a busy state) and follows each change with
// a log line, so the log reads as the window would have looked. The user's choice arrives as a
// line on standard input (see FarrowChoices.h).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Farrow {

enum class MessageColor { White, Red };
const char* ColorName(MessageColor color);

class FarrowWindow {
  public:
    void setTitle(const std::string& title);
    std::string title() const;
    void show();  // makes it the key window
    void close();
    bool isVisible() const;

    // A property the window shows changed to the value given (as text).
    void follow(const std::string& property, const std::string& value);

    // Every change the window followed, in order, as (property, value); "title" and
    // "visible" included.
    std::vector<std::pair<std::string, std::string>> changes() const;
    // The values of one property, in order.
    std::vector<std::string> valuesOf(const std::string& property) const;

  private:
    void record(const std::string& property, const std::string& value);

    mutable std::mutex m_mutex;
    std::string m_title;
    bool m_visible = false;
    std::vector<std::pair<std::string, std::string>> m_changes;
};

}  // namespace Farrow
