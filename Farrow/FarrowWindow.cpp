#include "FarrowWindow.h"

#include "QzRedirect.h"

namespace Farrow {

namespace {
// A message line can be long (a server's error text); the log keeps its start.
const size_t kLoggedValueBytes = 2048;
}  // namespace

const char* ColorName(MessageColor color) {
    return color == MessageColor::Red ? "red" : "white";
}

void FarrowWindow::setTitle(const std::string& title) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_title = title;
    }
    record("title", title);
}

std::string FarrowWindow::title() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_title;
}

void FarrowWindow::show() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_visible = true;
    }
    record("visible", "YES");
}

void FarrowWindow::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_visible) {
            return;
        }
        m_visible = false;
    }
    record("visible", "NO");
}

bool FarrowWindow::isVisible() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_visible;
}

void FarrowWindow::follow(const std::string& property, const std::string& value) {
    record(property, value);
}

void FarrowWindow::record(const std::string& property, const std::string& value) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.emplace_back(property, value);
    }
    // One log line per change: a line end in a value (the up-to-date heading has one) is
    // written as a backslash and "n".
    std::string shown;
    for (char c : value.substr(0, kLoggedValueBytes)) {
        shown += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    }
    if (value.size() > kLoggedValueBytes) {
        shown += "...";
    }
    QzRedirect::AppLog("window %s: %s", property.c_str(), shown.c_str());
}

std::vector<std::pair<std::string, std::string>> FarrowWindow::changes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
}

std::vector<std::string> FarrowWindow::valuesOf(const std::string& property) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> values;
    for (const auto& [name, value] : m_changes) {
        if (name == property) {
            values.push_back(value);
        }
    }
    return values;
}

}  // namespace Farrow
