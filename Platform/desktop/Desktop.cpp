/*
 * Provides the pointer shapes, the replaceable desktop host and the check for links. Desktop()
 * gives the installed host or, while there is none, a default made on first use and never
 * destroyed. An installed host is not owned here, so it must outlive its use through Desktop().
 * The default host guards its clipboard, cursor and opener with one mutex. openURL does not check
 * its argument; callers run IsOpenableURL first.
 */
#include "Desktop.h"

#include <png.h>

#include <atomic>
#include <cctype>

#include "Applications.h"
#include "Logger.h"

namespace QZPlatform {

namespace {

constexpr int kMaxCursorSide = 256;

std::atomic<DesktopHost*> s_host{nullptr};

bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = std::char_traits<char>::length(prefix);
    if (text.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Reads an RGBA image with libpng's simplified interface, bounded in size.
bool readPng(const std::string& path, int& width, int& height, std::vector<unsigned char>& rgba) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    // The size is known before any pixel is read, so an oversized image is refused before its
    // buffer is allocated.
    if (image.width == 0 || image.height == 0 || image.width > kMaxCursorSide ||
        image.height > kMaxCursorSide) {
        png_image_free(&image);
        return false;
    }
    // Makes libpng convert any source to four bytes a pixel. It must be set before PNG_IMAGE_SIZE,
    // which depends on it: 2 x 3 pixels take 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // The outputs are written only once the whole image has been decoded.
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    rgba.swap(pixels);
    return true;
}

// The negated test also sends NaN to 0. With a limit of 32, -3 gives 0 and 40 gives 31; the limit
// must be at least 1.
float clampTo(float value, int limit) {
    if (!(value >= 0)) {
        return 0;
    }
    return value > static_cast<float>(limit - 1) ? static_cast<float>(limit - 1) : value;
}

}  // namespace

const Cursor* Cursor::named(Kind kind) {
    // The order must follow Kind, whose value is the index. Custom has index 14, just past the
    // end, and so yields null.
    static const Cursor* cursors[] = {
        new Cursor(Kind::Arrow),        new Cursor(Kind::Crosshair),
        new Cursor(Kind::PointingHand), new Cursor(Kind::ClosedHand),
        new Cursor(Kind::ResizeRight),  new Cursor(Kind::ResizeLeftRight),
        new Cursor(Kind::ResizeUp),     new Cursor(Kind::ResizeUpDown),
        new Cursor(Kind::ResizeDown),   new Cursor(Kind::ResizeLeft),
        new Cursor(Kind::IBeam),        new Cursor(Kind::DragCopy),
        new Cursor(Kind::DragLink),     new Cursor(Kind::OperationNotAllowed),
    };
    size_t index = static_cast<size_t>(kind);
    return index < sizeof cursors / sizeof cursors[0] ? cursors[index] : nullptr;
}

std::unique_ptr<Cursor> Cursor::fromPng(const std::string& path, float hotX, float hotY) {
    std::unique_ptr<Cursor> cursor(new Cursor(Kind::Custom));
    if (!readPng(path, cursor->m_width, cursor->m_height, cursor->m_rgba)) {
        return nullptr;
    }
    // The hot spot can be clamped only now that the image's size is known.
    cursor->m_hotX = clampTo(hotX, cursor->m_width);
    cursor->m_hotY = clampTo(hotY, cursor->m_height);
    return cursor;
}

const char* Cursor::name() const {
    // Indexed by Kind without a bounds check, so a new kind needs its name at the same position.
    static const char* const names[] = {
        "arrow",        "crosshair",         "pointing-hand", "closed-hand",
        "resize-right", "resize-left-right", "resize-up",     "resize-up-down",
        "resize-down",  "resize-left",       "ibeam",         "drag-copy",
        "drag-link",    "not-allowed",       "custom",
    };
    return names[static_cast<size_t>(m_kind)];
}

bool DefaultDesktopHost::copyToClipboard(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clipboard = text;
    return true;
}

std::string DefaultDesktopHost::clipboardText() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clipboard;
}

void DefaultDesktopHost::setCursor(const Cursor* cursor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the pointer is kept: a custom cursor must stay alive while it is current.
    m_cursor = cursor;
}

const Cursor* DefaultDesktopHost::currentCursor() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cursor;
}

void DefaultDesktopHost::setOpener(const std::string& program) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_opener = program;
}

std::string DefaultDesktopHost::opener() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opener;
}

bool DefaultDesktopHost::openURL(const std::string& url) {
    // opener() locks the mutex itself, so it must not be held here; the program is then started
    // from a copy, without the lock.
    std::string program = opener();
    if (program.empty()) {
        return false;
    }
    // A name without a slash is looked up in PATH, while one with a slash is taken as a path.
    return !LaunchProgram(program, {url}, nullptr, program.find('/') == std::string::npos).failed();
}

DefaultDesktopHost& DefaultDesktop() {
    static DefaultDesktopHost* host = new DefaultDesktopHost();
    return *host;
}

DesktopHost& Desktop() {
    DesktopHost* host = s_host.load();
    return host ? *host : DefaultDesktop();
}

void InstallDesktopHost(DesktopHost* host) {
    // The previous host is not deleted.
    s_host = host;
}

bool IsOpenableURL(const std::string& url) {
    // As unsigned values, bytes from 0x80 up pass instead of counting as negative and being
    // refused.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    if (startsWithNoCase(url, "mailto:")) {
        return url.size() > 7;
    }
    size_t prefix = startsWithNoCase(url, "http://")    ? 7
                    : startsWithNoCase(url, "https://") ? 8
                                                        : 0;
    if (prefix == 0) {
        return false;
    }
    size_t end = url.find_first_of("/?#", prefix);
    std::string authority =
        url.substr(prefix, end == std::string::npos ? std::string::npos : end - prefix);
    return !authority.empty() && authority[0] != '@' && authority[0] != ':';
}

}  // namespace QZPlatform
