// Host services of the desktop behind one interface: the clipboard, the pointer shape and
// opening a link in the user's browser. A host with a user interface installs its own; the
// default keeps the clipboard in the process, remembers the pointer and opens links with the
// opener program.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QZPlatform {

// A pointer shape: one of the named kinds, or a custom image with its hot spot.
class Cursor {
  public:
    enum class Kind {
        Arrow,
        Crosshair,
        PointingHand,
        ClosedHand,
        ResizeRight,
        ResizeLeftRight,
        ResizeUp,
        ResizeUpDown,
        ResizeDown,
        ResizeLeft,
        IBeam,
        DragCopy,
        DragLink,
        OperationNotAllowed,
        Custom,
    };

    // The shared cursor of a named kind (never destroyed).
    static const Cursor* named(Kind kind);
    // A custom cursor from a PNG file (at most 256 x 256 pixels), hot spot clamped into it;
    // null when the file is unreadable, not a PNG or too large. The caller owns it.
    static std::unique_ptr<Cursor> fromPng(const std::string& path, float hotX, float hotY);

    Kind kind() const { return m_kind; }
    const char* name() const;  // "arrow", "ibeam", ... "custom"
    int width() const { return m_width; }
    int height() const { return m_height; }
    float hotX() const { return m_hotX; }
    float hotY() const { return m_hotY; }
    // RGBA, 8 bits a channel, straight alpha, rows top to bottom (custom cursors).
    const std::vector<unsigned char>& rgba() const { return m_rgba; }

  private:
    explicit Cursor(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    int m_width = 0;
    int m_height = 0;
    float m_hotX = 0;
    float m_hotY = 0;
    std::vector<unsigned char> m_rgba;
};

class DesktopHost {
  public:
    virtual ~DesktopHost() = default;
    // Replaces the clipboard's text; false when the clipboard refused it.
    virtual bool copyToClipboard(const std::string& text) = 0;
    virtual std::string clipboardText() = 0;
    virtual void setCursor(const Cursor* cursor) = 0;
    // Opens an http, https or mailto URL (already checked) in the user's browser; false when
    // that could not be started.
    virtual bool openURL(const std::string& url) = 0;
};

// The default host: in-process clipboard, the last cursor set, the opener program started with
// the URL as its one argument (never through a shell).
class DefaultDesktopHost : public DesktopHost {
  public:
    bool copyToClipboard(const std::string& text) override;
    std::string clipboardText() override;
    void setCursor(const Cursor* cursor) override;
    bool openURL(const std::string& url) override;
    const Cursor* currentCursor() const;

    // The program links are opened with (searched in PATH); "xdg-open" unless set.
    void setOpener(const std::string& program);
    std::string opener() const;

  private:
    mutable std::mutex m_mutex;
    std::string m_clipboard;
    const Cursor* m_cursor = nullptr;
    std::string m_opener = "xdg-open";
};

// The installed host (the default one until a host installs its own). Not owned.
DesktopHost& Desktop();
void InstallDesktopHost(DesktopHost* host);  // null puts the default back
DefaultDesktopHost& DefaultDesktop();

// True for an http, https or mailto URL that is well formed (no blanks or control characters,
// an authority for http and https).
bool IsOpenableURL(const std::string& url);

}  // namespace QZPlatform
