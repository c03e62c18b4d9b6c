// The reader stand-in's host of one reading view: the drawing surface and the reader provider
// the view talks to, the view itself, and the way its screen reaches the user (composed here,
// or through the reader plug-in). Everything runs on the main loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OmbrelBitmap.h"
#include "VeskP_ImageSurface.h"
#include "VeskU_Reader.h"
#include "VeskU_ReaderHost.h"

namespace Tessaly {

// What the view told its host.
struct ViewNews {
    bool opened = false;
    ReturnCode openResult{kReturnCode_OK, std::string(), -1};
    bool screenEnd = false;  // read-aloud reached the end of the screen
    struct Word {
        std::string text;
        std::vector<VeskU_BoundingBox> boxes;
    };
    std::vector<Word> spokenWords;
    std::vector<std::string> clicks;  // what each click hit, as a line
    int scrollUpdates = 0;
};

// A view whose host hears when its read-aloud runs out of sentences (its speaker then stops).
class HostedReader : public VeskU_Reader {
  public:
    using VeskU_Reader::VeskU_Reader;
    std::string getNextSentenceToSpeak(int count) override;
    bool sentencesRanOut() const { return m_ranOut; }
    void resetSentences() { m_ranOut = false; }

  private:
    bool m_ranOut = false;
};

class ReadingSession;

// The host object that hears the view.
class ReadingProvider : public VeskUI_IReaderProvider {
  public:
    ReadingProvider(ReadingSession& session, VeskU_Reader* reader)
        : m_session(session), m_reader(reader) {}
    void Release() override {}
    void OnRendererCreated(const std::vector<VeskU_PageInfo>&) override {}
    std::string OnDocumentCustomCss(const std::string&) override { return std::string(); }
    std::string OnDocumentCss(const std::string&) override { return std::string(); }
    void OnNothingClicked(VeskU_CoordinatesInfo point, bool leftButton) override;
    void OnNoteOrSelectionClicked(VeskU_CoordinatesInfo menuPoint, bool noteClicked,
                                  bool selectionClicked, bool leftButton,
                                  dp::ref<dpdoc::Location> start, dp::ref<dpdoc::Location> end,
                                  const std::string& text, unsigned long clickCount,
                                  std::vector<VeskU_AnnotationItem>& notes) override;
    void OnBookmarkChanged(const VeskU_BookmarkItem*, int) override {}
    void OnProductOpened(ReturnCode result) override;
    void OnWordHighlighted(std::vector<VeskU_BoundingBox>& boxes) override;
    void OnReaderClosing() override {}
    void OnNotesChanged(std::vector<std::string>&, int) override {}
    // The host sizes a fixed-layout view to its page itself, after each step.
    void OnNaturalSizeChanged(double, double) override {}
    bool ShouldNavigateToLocation(const dp::ref<dpdoc::Location>&) override { return true; }
    void OnScreenEnd() override;
    bool OnScrollUpdate(const VeskU_PagePositionEx&, const VeskU_PagePositionEx&,
                        const std::vector<int>&, const std::vector<VeskU_AnnotationItem>&,
                        const std::vector<VeskU_BookmarkItem>&, const VeskU_DocumentSection&,
                        const std::string&) override;

  private:
    ReadingSession& m_session;
    VeskU_Reader* m_reader;
};

// The view's drawing surface: its area, and the page painted into an image surface when the
// view asked for a redraw (painted on the next settle, not inside the view's own calls).
class ReadingSurface : public VeskU_ISurfaceProxy {
  public:
    explicit ReadingSurface(ReadingSession& session) : m_session(session) {}
    bool IsReady() override { return true; }
    void GetRect(VeskU_RectangleInfo& rect) override { rect = {0, 0, m_width, m_height}; }
    void InvalidateRect(const VeskU_RectangleInfo&) override { m_dirty = true; }
    void Redraw() override { m_dirty = true; }
    void RepaintPage() override { m_dirty = true; }
    void OnRendererCreated() override { m_dirty = true; }
    void OnReaderClosing() override {}

    int width() const { return m_width; }
    int height() const { return m_height; }
    void setArea(int width, int height) {
        m_width = width;
        m_height = height;
        m_dirty = true;
    }
    bool dirty() const { return m_dirty; }
    // Paints the whole area through the view; the page is then page().
    void paint(VeskU_Reader& reader);
    const ombrel::Bitmap* page() const { return m_page.get(); }

  private:
    ReadingSession& m_session;
    int m_width = 600, m_height = 800;
    bool m_dirty = true;
    bool m_painting = false;
    std::unique_ptr<ombrel::Bitmap> m_page;
};

// How the screen reaches the user: composed by the stand-in, or through the reader plug-in.
class ScreenPath {
  public:
    virtual ~ScreenPath() = default;
    // Before the book opens; false with the reason.
    virtual bool start(std::string& error) = 0;
    // The book opened in the view.
    virtual void loaded() = 0;
    // The view painted its page anew.
    virtual void painted(const ombrel::Bitmap& page) = 0;
    virtual void resized(int width, int height) = 0;
    // A pointer event (OMBREL_MOUSE_*) at a view point from the top left.
    virtual void pointer(int type, VeskU_CoordinatesInfo point) = 0;
    // The screen as it shows, the view's size, premultiplied; false with the reason.
    virtual bool draw(ombrel::Bitmap& out, std::string& error) = 0;
    // Before the book closes.
    virtual void stop() = 0;
};

class ReadingSession {
  public:
    // plugInBundle: the reader plug-in's bundle to show the view through; empty: none.
    ReadingSession(const std::string& ean, const std::string& plugInBundle);
    ~ReadingSession();
    ReadingSession(const ReadingSession&) = delete;
    ReadingSession& operator=(const ReadingSession&) = delete;

    // The view made and its book opened, at its stored place; false with the reason.
    bool open(std::string& error);
    // The book closed; with keepPlace false the reading place is left as it was stored.
    void close(bool keepPlace);

    HostedReader& reader() { return *m_reader; }
    // The view while its book is open; null before and after.
    HostedReader* openReader() { return m_open ? m_reader.get() : nullptr; }
    ReadingSurface& surface() { return m_surface; }
    ViewNews& news() { return m_news; }
    ScreenPath& screen() { return *m_screen; }
    const std::string& readerId() const { return m_readerId; }
    VeskU_RectangleInfo visible() const { return {0, 0, m_surface.width(), m_surface.height()}; }

    // The view's size chosen by the user: a fixed-layout page no longer sets it.
    void setViewSize(int width, int height);
    // Runs what the view left to do (scheduled work, find-all searches, the page's painting, a
    // fixed-layout view sized to its page, the screen update) until nothing is left.
    void settle();
    // Serves the main loop until done() or the seconds pass; done()'s last answer.
    static bool RunUntil(const std::function<bool()>& done, double seconds);

    // The provider of a view this session made; null for others.
    VeskUI_IReaderProvider* providerFor(VeskU_Reader* reader);
    void pagePainted();

    // The session whose view is open, if any.
    static ReadingSession* current() { return s_current; }

  private:
    void fitToPage();

    std::string m_ean;
    std::string m_readerId = "reader-1";
    ReadingSurface m_surface{*this};
    ViewNews m_news;
    std::unique_ptr<ScreenPath> m_screen;
    std::unique_ptr<ReadingProvider> m_provider;
    std::unique_ptr<HostedReader> m_reader;
    bool m_userSized = false;
    bool m_open = false;
    static ReadingSession* s_current;
};

// The two paths.
std::unique_ptr<ScreenPath> MakeDirectScreen(ReadingSession& session);
std::unique_ptr<ScreenPath> MakePluginScreen(ReadingSession& session, const std::string& bundle);

}  // namespace Tessaly
