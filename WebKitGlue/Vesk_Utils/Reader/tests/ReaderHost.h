// The headless host of the reading views' tests: a surface proxy and reader providers that
// record every call with its arguments in one log, a settable drawing area and answers, pages
// painted into an image surface on Redraw or on request, the desktop host (pointer shapes and
// opened links) and a platform provider whose scheduled work runs on a main loop stepped by
// runPending().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Desktop.h"
#include "MainLoop.h"
#include "VeskP_ImageSurface.h"
#include "VeskP_NoUIPlatformProvider.h"
#include "VeskU_Reader.h"
#include "VeskU_ReaderHost.h"

namespace readertest {

class ReaderHost;

// What a view told its host of a click on a note or the selection.
struct ClickNews {
    VeskU_CoordinatesInfo menuPoint{0, 0};
    bool noteClicked = false, selectionClicked = false, leftButton = false;
    std::string start, end;  // location strings; "null" for none
    std::string text;
    unsigned long clickCount = 0;
    std::vector<VeskU_AnnotationItem> notes;
};

struct ScrollUpdate {
    VeskU_PagePositionEx start, end;
    std::vector<int> chapters;
    bool hasMatch = false;
    std::vector<VeskU_BoundingBox> matchBoxes;
    std::string guideType;
};

class RecordingProvider : public VeskUI_IReaderProvider {
  public:
    explicit RecordingProvider(ReaderHost& host) : m_host(host) {}
    void Release() override;
    void OnRendererCreated(const std::vector<VeskU_PageInfo>& pages) override;
    std::string OnDocumentCustomCss(const std::string& guideType) override;
    std::string OnDocumentCss(const std::string& css) override;
    void OnNothingClicked(VeskU_CoordinatesInfo point, bool leftButton) override;
    void OnNoteOrSelectionClicked(VeskU_CoordinatesInfo, bool, bool, bool, dp::ref<dpdoc::Location>,
                                  dp::ref<dpdoc::Location>, const std::string&, unsigned long,
                                  std::vector<VeskU_AnnotationItem>&) override;
    void OnBookmarkChanged(const VeskU_BookmarkItem* bookmark, int change) override;
    void OnProductOpened(ReturnCode result) override;
    void OnWordHighlighted(std::vector<VeskU_BoundingBox>& boxes) override;
    void OnReaderClosing() override;
    void OnNotesChanged(std::vector<std::string>& noteIds, int change) override;
    void OnNaturalSizeChanged(double width, double height) override;
    bool ShouldNavigateToLocation(const dp::ref<dpdoc::Location>& location) override;
    void OnScreenEnd() override;
    bool OnScrollUpdate(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end,
                        const std::vector<int>& chapters,
                        const std::vector<VeskU_AnnotationItem>& notes,
                        const std::vector<VeskU_BookmarkItem>& bookmarks,
                        const VeskU_DocumentSection& lastMatch,
                        const std::string& guideType) override;

    VeskU_Reader* reader = nullptr;
    bool released = false;

    std::vector<ScrollUpdate> updates;
    std::vector<ClickNews> clicks;

  private:
    ReaderHost& m_host;
};

class RecordingSurface : public VeskU_ISurfaceProxy {
  public:
    explicit RecordingSurface(ReaderHost& host) : m_host(host) {}
    bool IsReady() override;
    void GetRect(VeskU_RectangleInfo& rect) override;
    void InvalidateRect(const VeskU_RectangleInfo& rect) override;
    void Redraw() override;
    void RepaintPage() override;
    void OnRendererCreated() override;
    void OnReaderClosing() override;

    VeskU_Reader* reader = nullptr;  // painted on Redraw when set
    VeskU_RectangleInfo area{0, 0, 600, 800};
    bool ready = true;
    int repaints = 0;
    std::unique_ptr<VeskP_ImageSurface> image;  // the last painting

  private:
    ReaderHost& m_host;
};

class SchedulingProvider : public VeskP_NoUIPlatformProvider {
  public:
    // A timer of the loop; with nullHandles set, nothing is scheduled (the indexer's answer).
    void* ScheduleOperation(uint64_t delayMs, void (*function)(void*), void* argument,
                            bool repeating) override;
    void FinishOperation(void* operation) override;

    QZPlatform::MainLoop loop;
    bool nullHandles = false;
    int scheduled = 0;
    std::vector<void*> finished;
};

class RecordingDesktop : public QZPlatform::DesktopHost {
  public:
    bool copyToClipboard(const std::string& text) override {
        clipboard.push_back(text);
        return true;
    }
    std::string clipboardText() override { return std::string(); }
    void setCursor(const QZPlatform::Cursor* cursor) override { cursors.push_back(cursor); }
    bool openURL(const std::string& url) override {
        urls.push_back(url);
        return true;
    }
    std::vector<const QZPlatform::Cursor*> cursors;
    std::vector<std::string> urls;
    std::vector<std::string> clipboard;
};

// Installs itself as the process's reader host while it lives: VeskUI_CreateReaderProvider
// answers its providers (or null with giveProviders false), g_pPlatformProvider its scheduler,
// the desktop host its recorder.
class ReaderHost {
  public:
    ReaderHost();
    ~ReaderHost();
    ReaderHost(const ReaderHost&) = delete;
    ReaderHost& operator=(const ReaderHost&) = delete;

    // Every call of the surfaces and providers, "surface.GetRect", "provider.OnProductOpened
    // 1000", in order.
    std::vector<std::string> calls;
    // Calls that begin with the text.
    std::vector<std::string> Calls(const std::string& prefix) const;
    void Record(const std::string& call) { calls.push_back(call); }

    RecordingSurface surface{*this};
    std::vector<std::unique_ptr<RecordingProvider>> providers;
    RecordingProvider* LastProvider() const {
        return providers.empty() ? nullptr : providers.back().get();
    }
    bool giveProviders = true;
    bool shouldNavigate = true;
    bool takeScrollUpdates = true;
    std::string customCss;  // the providers' user style sheet for every guide type
    SchedulingProvider scheduler;
    RecordingDesktop desktop;

    // Paints the reader's whole area into a new image surface and writes it as PNG.
    static bool PaintPng(VeskU_Reader& reader, int width, int height, const std::string& path);
    // Runs the scheduled work that is due now.
    size_t RunPending() { return scheduler.loop.runPending(); }

    static ReaderHost* current;
};

// Presses count as repeats only within the double-click interval, which a loaded machine can
// overrun between two presses of a test. The clock brackets each press with the view's own
// clock, so that a run can tell whether its presses surely came in time.
class PressClock {
  public:
    // A press of the view, timed.
    void Down(VeskU_Reader& reader, const VeskU_CoordinatesInfo& at, unsigned int modifiers = 0);
    // The next press begins a new series (one that may come late on purpose).
    void Restart() { m_seriesStart = -1; }
    // Whether two presses of a series may have come further apart than the interval.
    bool Late() const { return m_late; }
    void Reset() {
        Restart();
        m_late = false;
    }

  private:
    std::int64_t m_seriesStart = -1;  // when the series' last press began
    bool m_late = false;
};

// Runs the body until one run's presses all came in time, at most ten runs; only that run's
// failures count (a late run's results say nothing of the view). The body starts from a state
// of its own making each time.
void UntilPressesInTime(PressClock& clock, const std::function<void()>& body);

// Reads a PNG file: its size, and how many pixels are darker than mid grey.
struct PngFacts {
    bool ok = false;
    int width = 0, height = 0;
    long dark = 0;
};
PngFacts ReadPng(const std::string& path);
// The size of a JPEG file; false when it is none.
bool JpegSize(const std::string& path, int* width, int* height);

}  // namespace readertest
