/*
 * Gives the tests a headless host for a reading view. A ReaderHost registers its scheduler,
 * desktop and itself in process-wide pointers for its lifetime, and VeskUI_CreateReaderProvider
 * then answers out of that host. Callbacks of the surface and the providers become text lines in
 * one shared log, so their order across both can be checked, and clicks and scroll updates are
 * also kept as structs. Work the view schedules waits on a main loop until a test steps it.
 * Helpers repeat a test body whose presses came too slowly, and read back written PNG and JPEG
 * files.
 */
#include "ReaderHost.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>

#include "VeskP_SystemInfo.h"

namespace readertest {

// Not owned. The constructor sets it and the destructor clears it whichever host it names, so the
// old host must be gone before a new one is made.
ReaderHost* ReaderHost::current = nullptr;

namespace {

std::string rectText(const VeskU_RectangleInfo& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
           " " + std::to_string(r.bottom);
}

}  // namespace

// The view stamps the press somewhere between the two readings. With an interval of 500 ms, a
// previous press begun at 1000 and this one finished at 1501 give 501, which marks the run late.
// The mark stays until Reset().
void PressClock::Down(VeskU_Reader& reader, const VeskU_CoordinatesInfo& at,
                      unsigned int modifiers) {
    const std::int64_t before = VeskP_GetTimestampInMs();
    reader.HandleMouseLButtonDown(at, modifiers);
    const std::int64_t after = VeskP_GetTimestampInMs();
    // The view measured from within the previous press to within this one: at most this much.
    if (m_seriesStart >= 0 &&
        after - m_seriesStart > static_cast<std::int64_t>(VeskP_GetDoubleClickTimeInMs()))
        m_late = true;
    // The earlier reading is kept, so the next gap is overestimated rather than underestimated: a
    // doubtful run is repeated instead of believed.
    m_seriesStart = before;
}

// Failures inside the body are collected, not reported, until the clock has judged the run. Only
// those raised on the calling thread are caught, and an ASSERT in the body leaves just the body.
void UntilPressesInTime(PressClock& clock, const std::function<void()>& body) {
    const int kRuns = 10;
    for (int run = 0; run < kRuns; ++run) {
        clock.Reset();
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            body();
        }
        // The intercepting reporter has gone out of scope here, so failures raised from now on
        // reach the real test result. A late run's collected ones are simply dropped.
        if (clock.Late()) {
            std::fprintf(stderr,
                         "run %d: two presses came further apart than the interval; again\n",
                         run + 1);
            continue;
        }
        // Failures are raised again at their original file and line. ADD_FAILURE_AT is non-fatal,
        // so even a failed ASSERT of the body lets the calling test go on.
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            if (result.failed())
                ADD_FAILURE_AT(result.file_name() ? result.file_name() : "?", result.line_number())
                    << result.message();
        }
        return;
    }
    // Reached only when all ten runs were late; without it the test would pass with nothing
    // checked.
    ADD_FAILURE() << "in " << kRuns << " runs, no run's presses came within "
                  << VeskP_GetDoubleClickTimeInMs() << " ms of each other";
}

// The members are built before this body runs, so the addresses handed out belong to finished
// objects.
ReaderHost::ReaderHost() {
    current = this;
    g_pPlatformProvider = &scheduler;
    QZPlatform::InstallDesktopHost(&desktop);
}

// The body runs before the members are destroyed, so the globals stop pointing at the scheduler
// and desktop while both still exist. The view has to be gone by now, as it uses this host's
// surface and providers.
ReaderHost::~ReaderHost() {
    QZPlatform::InstallDesktopHost(nullptr);
    g_pPlatformProvider = nullptr;
    current = nullptr;
}

// A plain match on the beginning: a longer call name with the same start matches too, and an empty
// prefix returns the whole log. The result is a copy, so later calls don't change it.
std::vector<std::string> ReaderHost::Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            out.push_back(call);
    return out;
}

bool ReaderHost::PaintPng(VeskU_Reader& reader, int width, int height, const std::string& path) {
    VeskP_ImageSurface image(false, false, true, width, height);
    reader.paint(0, 0, width, height, &image);
    std::string png;
    auto copy = image.getImage();
    if (!copy || !copy->encodePNG(png))
        return false;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    // fclose comes first in the condition so that the file is closed after a short write too. Its
    // result counts because buffered bytes may only reach the disk here.
    return std::fclose(out) == 0 && written;
}

// ---- surface ----

bool RecordingSurface::IsReady() {
    m_host.Record("surface.IsReady");
    return ready;
}

// Leaves no line in the log, unlike the surface's other callbacks.
void RecordingSurface::GetRect(VeskU_RectangleInfo& rect) {
    rect = area;
}

void RecordingSurface::InvalidateRect(const VeskU_RectangleInfo& rect) {
    m_host.Record("surface.InvalidateRect " + rectText(rect));
}

// Paints at once, inside the view's own call, at the size the area has now. Without a reader the
// call is only logged.
void RecordingSurface::Redraw() {
    m_host.Record("surface.Redraw");
    if (!reader)
        return;
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    image.reset(new VeskP_ImageSurface(false, false, true, width, height));
    reader->paint(0, 0, width, height, image.get());
}

void RecordingSurface::RepaintPage() {
    ++repaints;
    m_host.Record("surface.RepaintPage");
}

void RecordingSurface::OnRendererCreated() {
    m_host.Record("surface.OnRendererCreated");
}

void RecordingSurface::OnReaderClosing() {
    m_host.Record("surface.OnReaderClosing");
}

// ---- provider ----

void RecordingProvider::Release() {
    // The object lives on, because the host's vector owns it; a test can still read its records
    // after the view has let go.
    released = true;
    m_host.Record("provider.Release");
}

void RecordingProvider::OnRendererCreated(const std::vector<VeskU_PageInfo>& pages) {
    m_host.Record("provider.OnRendererCreated " + std::to_string(pages.size()));
}

std::string RecordingProvider::OnDocumentCustomCss(const std::string& guideType) {
    m_host.Record("provider.OnDocumentCustomCss " + guideType);
    return m_host.customCss;
}

std::string RecordingProvider::OnDocumentCss(const std::string&) {
    m_host.Record("provider.OnDocumentCss");
    return std::string();
}

void RecordingProvider::OnNothingClicked(VeskU_CoordinatesInfo point, bool leftButton) {
    m_host.Record("provider.OnNothingClicked " + std::to_string(point.x) + " " +
                  std::to_string(point.y) + " " + std::to_string(leftButton));
}

void RecordingProvider::OnNoteOrSelectionClicked(VeskU_CoordinatesInfo menuPoint, bool noteClicked,
                                                 bool selectionClicked, bool leftButton,
                                                 dp::ref<dpdoc::Location> start,
                                                 dp::ref<dpdoc::Location> end,
                                                 const std::string& text, unsigned long clickCount,
                                                 std::vector<VeskU_AnnotationItem>& notes) {
    ClickNews news;
    news.menuPoint = menuPoint;
    news.noteClicked = noteClicked;
    news.selectionClicked = selectionClicked;
    news.leftButton = leftButton;
    // Locations are kept as bookmark strings, which tests can compare with offsets in the text.
    news.start = start ? start->getBookmark().str() : "null";
    news.end = end ? end->getBookmark().str() : "null";
    news.text = text;
    news.clickCount = clickCount;
    news.notes = notes;
    clicks.push_back(news);
    m_host.Record("provider.OnNoteOrSelectionClicked " + std::to_string(clickCount) + " " +
                  std::to_string(noteClicked) + " " + std::to_string(selectionClicked) + " " +
                  text);
}

void RecordingProvider::OnBookmarkChanged(const VeskU_BookmarkItem*, int change) {
    m_host.Record("provider.OnBookmarkChanged " + std::to_string(change));
}

void RecordingProvider::OnProductOpened(ReturnCode result) {
    m_host.Record("provider.OnProductOpened " + std::to_string(static_cast<int>(result)));
}

void RecordingProvider::OnWordHighlighted(std::vector<VeskU_BoundingBox>& boxes) {
    m_host.Record("provider.OnWordHighlighted " + std::to_string(boxes.size()));
}

void RecordingProvider::OnReaderClosing() {
    m_host.Record("provider.OnReaderClosing");
}

void RecordingProvider::OnNotesChanged(std::vector<std::string>& noteIds, int change) {
    m_host.Record("provider.OnNotesChanged " + std::to_string(noteIds.size()) + " " +
                  std::to_string(change));
}

void RecordingProvider::OnNaturalSizeChanged(double width, double height) {
    char text[96];
    // %g drops trailing zeros, so 612.0 is logged as 612.
    std::snprintf(text, sizeof text, "provider.OnNaturalSizeChanged %g %g", width, height);
    m_host.Record(text);
}

bool RecordingProvider::ShouldNavigateToLocation(const dp::ref<dpdoc::Location>& location) {
    m_host.Record("provider.ShouldNavigateToLocation " +
                  (location ? location->getBookmark().str() : std::string("null")));
    return m_host.shouldNavigate;
}

void RecordingProvider::OnScreenEnd() {
    m_host.Record("provider.OnScreenEnd");
}

bool RecordingProvider::OnScrollUpdate(const VeskU_PagePositionEx& start,
                                       const VeskU_PagePositionEx& end,
                                       const std::vector<int>& chapters,
                                       const std::vector<VeskU_AnnotationItem>&,
                                       const std::vector<VeskU_BookmarkItem>&,
                                       const VeskU_DocumentSection& lastMatch,
                                       const std::string& guideType) {
    m_host.Record("provider.OnScrollUpdate " + start.m_locationString + " " + end.m_locationString);
    ScrollUpdate update;
    update.start = start;
    update.end = end;
    update.chapters = chapters;
    // A match is told by its start location alone; the boxes are copied either way.
    update.hasMatch = lastMatch.m_pStart != nullptr;
    update.matchBoxes = lastMatch.m_boxes;
    update.guideType = guideType;
    updates.push_back(update);
    return m_host.takeScrollUpdates;
}

// ---- scheduler ----

void* SchedulingProvider::ScheduleOperation(uint64_t delayMs, void (*function)(void*),
                                            void* argument, bool repeating) {
    // Counted before the refusal below, so requests answered with null are included.
    ++scheduled;
    if (nullHandles)
        return nullptr;
    // The loop takes seconds: 250 ms become 0.25.
    const QZPlatform::MainLoop::TimerId id = loop.addTimer(
        static_cast<double>(delayMs) / 1000.0, [function, argument] { function(argument); },
        repeating);
    // The timer's number travels as a pointer value, not an address; FinishOperation turns it back
    // and must never dereference it.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

void SchedulingProvider::FinishOperation(void* operation) {
    // Null handles are recorded as well, though only a real one has a timer to cancel.
    finished.push_back(operation);
    if (operation)
        loop.cancelTimer(
            static_cast<QZPlatform::MainLoop::TimerId>(reinterpret_cast<uintptr_t>(operation)));
}

// ---- images ----

PngFacts ReadPng(const std::string& path) {
    PngFacts facts;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return facts;
    // Asking for RGBA gives four bytes a pixel whatever the file holds, which the loop's step of
    // four relies on.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return facts;
    facts.ok = true;
    facts.width = static_cast<int>(image.width);
    facts.height = static_cast<int>(image.height);
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        // The three channels' mean is compared with 128 without dividing: 127, 128, 128 sum to 383
        // and count as dark, three times 128 does not. Alpha is ignored.
        if (pixels[i] + pixels[i + 1] + pixels[i + 2] < 3 * 128)
            ++facts.dark;
    }
    return facts;
}

bool JpegSize(const std::string& path, int* width, int* height) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    unsigned char head[3] = {0, 0, 0};
    // The first bytes are checked before libjpeg sees the file, because its standard error handler
    // ends the process on a fatal error, such as a file of another format.
    const bool jpeg = std::fread(head, 1, 3, in) == 3 && head[0] == 0xFF && head[1] == 0xD8;
    // The decoder has to read the marker again from the beginning.
    std::rewind(in);
    if (!jpeg) {
        std::fclose(in);
        return false;
    }
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, in);
    const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    *width = static_cast<int>(info.image_width);
    *height = static_cast<int>(info.image_height);
    jpeg_destroy_decompress(&info);
    std::fclose(in);
    return ok;
}

}  // namespace readertest

VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader* reader) {
    readertest::ReaderHost* host = readertest::ReaderHost::current;
    if (!host || !host->giveProviders)
        return nullptr;
    // The host owns the provider and the view gets a borrowed pointer. It stays valid as the
    // vector grows, since the vector holds pointers, and until the host dies.
    host->providers.emplace_back(new readertest::RecordingProvider(*host));
    host->providers.back()->reader = reader;
    return host->providers.back().get();
}

// The host's remaining callbacks: the views' tests speak nothing.
void VeskUI_OnChatterboxDoneSpeaking() {}
