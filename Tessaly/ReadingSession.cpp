/*
 * Hosts one reading view: opens its book, runs the work it leaves behind, paints its page and
 * closes it. The view's redraw requests only mark the ReadingSurface dirty, and what it reports to
 * the ReadingProvider is gathered in the session's ViewNews. settle then drains the main loop and
 * paints until the surface stays clean, handing painted pages to the ScreenPath. The reader exists
 * only once open has made it, and a change to the view shows on the page only after settle.
 */
#include "ReadingSession.h"

#include <cmath>
#include <cstdio>

#include "MainLoop.h"
#include "ReadScript.h"
#include "ReadingScreen.h"
#include "TessalyApp.h"
#include "VeskU_Document.h"

namespace Tessaly {

namespace {

// How often a wait looks at its condition.
const double kPollSeconds = 0.01;
// How long the view's own deferred work may take (find-all searches of one screen).
const double kSettleSeconds = 120;

std::string textBetween(VeskU_Reader& reader, const dp::ref<dpdoc::Location>& start,
                        const dp::ref<dpdoc::Location>& end) {
    std::string text;
    // A null start or end gives an empty text without asking the reader.
    if (start && end)
        reader.GetSelectionUtf8Text(text, start, end, 200);
    return OneLine(text);
}

// The composed screen, without the plug-in.
class DirectScreen : public ScreenPath {
  public:
    explicit DirectScreen(ReadingSession& session) : m_session(session) {}
    bool start(std::string&) override { return true; }
    void loaded() override {}
    void painted(const ombrel::Bitmap&) override {}
    void resized(int, int) override {}
    void pointer(int type, VeskU_CoordinatesInfo point) override {
        ForwardPointer(m_session.reader(), type, point, 0, m_session.visible());
    }
    bool draw(ombrel::Bitmap& out, std::string& error) override {
        const ombrel::Bitmap* page = m_session.surface().page();
        if (!page) {
            error = "the view painted no page";
            return false;
        }
        // The caller's bitmap is replaced only once there is a page, so a failed draw leaves it
        // alone. The boxes are read now, not at the last painting, so a newer selection shows as
        // well.
        out = ombrel::Bitmap(page->width(), page->height());
        ComposeScreen(m_session.reader(), *page, out);
        return true;
    }
    void stop() override {}

  private:
    ReadingSession& m_session;
};

}  // namespace

ReadingSession* ReadingSession::s_current = nullptr;

std::unique_ptr<ScreenPath> MakeDirectScreen(ReadingSession& session) {
    return std::make_unique<DirectScreen>(session);
}

// ---- the view ----

std::string HostedReader::getNextSentenceToSpeak(int count) {
    std::string sentence = VeskU_Reader::getNextSentenceToSpeak(count);
    // An empty answer counts as the end only when at least one sentence was asked for. The flag
    // then stays set until resetSentences.
    if (sentence.empty() && count > 0)
        m_ranOut = true;
    return sentence;
}

void ReadingSurface::paint(VeskU_Reader& reader) {
    // A paint asked for from inside reader.paint returns here, so that two paintings never nest.
    if (m_painting)
        return;
    m_painting = true;
    // Cleared before the painting, not after it: a redraw the view asks for while it paints sets
    // the flag again and gets another round in settle.
    m_dirty = false;
    VeskP_ImageSurface image(false, false, true, m_width, m_height);
    reader.paint(0, 0, m_width, m_height, &image);
    m_page = PageBitmap(image);
    m_painting = false;
    // An unusable surface leaves m_page null, and the screen path then hears nothing.
    if (m_page)
        m_session.pagePainted();
}

// ---- the provider ----

void ReadingProvider::OnNothingClicked(VeskU_CoordinatesInfo point, bool leftButton) {
    m_session.news().clicks.push_back("nothing at " + std::to_string(point.x) + "," +
                                      std::to_string(point.y) + (leftButton ? "" : " (right)"));
}

void ReadingProvider::OnNoteOrSelectionClicked(VeskU_CoordinatesInfo, bool noteClicked,
                                               bool selectionClicked, bool,
                                               dp::ref<dpdoc::Location>, dp::ref<dpdoc::Location>,
                                               const std::string& text, unsigned long clickCount,
                                               std::vector<VeskU_AnnotationItem>& notes) {
    std::string line;
    if (noteClicked) {
        // Two notes and the selection under a double click read: 2 notes "a" "b", the selection
        // "c" (2 clicks).
        line = std::to_string(notes.size()) + (notes.size() == 1 ? " note" : " notes");
        for (const VeskU_AnnotationItem& note : notes)
            line += " \"" + OneLine(note.getNote()) + "\"";
    }
    if (selectionClicked)
        line += std::string(line.empty() ? "" : ", ") + "the selection \"" + OneLine(text) + "\"";
    if (clickCount > 1)
        line += " (" + std::to_string(clickCount) + " clicks)";
    m_session.news().clicks.push_back(line);
}

void ReadingProvider::OnProductOpened(ReturnCode result) {
    m_session.news().opened = true;
    m_session.news().openResult = result;
}

void ReadingProvider::OnWordHighlighted(std::vector<VeskU_BoundingBox>& boxes) {
    ViewNews::Word word;
    word.boxes = boxes;
    const auto& starts = m_reader->GetFindSelectionStarts();
    const auto& ends = m_reader->GetFindSelectionEnds();
    // The last range of the find selection is taken as the spoken word. If either list is empty
    // the word keeps its boxes but has no text.
    if (!starts.empty() && !ends.empty())
        word.text = textBetween(*m_reader, starts.back(), ends.back());
    m_session.news().spokenWords.push_back(word);
}

void ReadingProvider::OnScreenEnd() {
    m_session.news().screenEnd = true;
}

bool ReadingProvider::OnScrollUpdate(const VeskU_PagePositionEx&, const VeskU_PagePositionEx&,
                                     const std::vector<int>&,
                                     const std::vector<VeskU_AnnotationItem>&,
                                     const std::vector<VeskU_BookmarkItem>&,
                                     const VeskU_DocumentSection&, const std::string&) {
    ++m_session.news().scrollUpdates;
    return true;
}

// ---- the session ----

ReadingSession::ReadingSession(const std::string& ean, const std::string& plugInBundle)
    : m_ean(ean) {
    // The session is handed over before it has a reader, so a screen path must not use reader()
    // while it is being made.
    m_screen =
        plugInBundle.empty() ? MakeDirectScreen(*this) : MakePluginScreen(*this, plugInBundle);
}

ReadingSession::~ReadingSession() {
    // A session destroyed with its book open has not ended normally, so the stored reading place
    // is kept.
    if (m_open)
        close(false);
    // Another session may have become the current one since; its pointer must survive this
    // destructor.
    if (s_current == this)
        s_current = nullptr;
}

VeskUI_IReaderProvider* ReadingSession::providerFor(VeskU_Reader* reader) {
    // open sets m_reader before it opens the book, so the view is already recognised while it
    // opens. The provider is made at the first request and shared by later ones.
    if (!reader || reader != m_reader.get())
        return nullptr;
    if (!m_provider)
        m_provider = std::make_unique<ReadingProvider>(*this, reader);
    return m_provider.get();
}

void ReadingSession::pagePainted() {
    if (m_surface.page())
        m_screen->painted(*m_surface.page());
}

bool ReadingSession::open(std::string& error) {
    s_current = this;
    if (!m_screen->start(error))
        return false;
    ReturnCode rc(kReturnCode_OK, std::string(), -1);
    // A book left open by a run that ended early is refused once, asking for the retry that
    // then opens it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The old view goes before the provider it may still point to; close keeps the same order.
        m_reader.reset();
        m_provider.reset();
        m_reader =
            std::make_unique<HostedReader>(&m_surface, m_readerId, m_ean, true, "", false, false);
        rc = m_reader->CreateJsReaderAndOpenProduct();
        if (rc != kReturnCode_GenericErrorExceptionPleaseRetry)
            break;
        std::fprintf(stderr, "tessaly: the book was open when an earlier run ended; again\n");
    }
    // A good code alone is not enough, the view must also say that its book is open. The clean-up
    // is done here because close returns at once while m_open is false.
    if (rc.failed() || !m_reader->AreBookAndReaderOpen()) {
        error = rc.failed() ? rc.GetDescriptiveError() : "the view opened no book";
        m_reader->CloseReader();
        m_screen->stop();
        return false;
    }
    // Has to be set before settle, which does nothing for a closed session.
    m_open = true;
    fitToPage();
    m_screen->loaded();
    settle();
    return true;
}

void ReadingSession::close(bool keepPlace) {
    if (!m_open)
        return;
    // Cleared first, so that work run during the closing finds openReader() null, and a second
    // close has no effect.
    m_open = false;
    m_reader->StopSpeaking();
    m_screen->stop();
    // Only the primary view writes the place: a run that failed leaves the stored one.
    if (!keepPlace)
        m_reader->SetPrimary(false);
    m_reader->CloseReader();
    // Work the view left scheduled goes with it.
    RunUntil([] { return true; }, 0);
    // The view is destroyed only after the pending work has run, since that work may still refer
    // to it.
    m_reader.reset();
    m_provider.reset();
}

void ReadingSession::setViewSize(int width, int height) {
    // Set even if the size stays the same: the user's choice is what turns fitToPage off. A
    // different size needs a view, so open comes first.
    m_userSized = true;
    if (width == m_surface.width() && height == m_surface.height())
        return;
    m_surface.setArea(width, height);
    m_screen->resized(width, height);
    m_reader->ConfigRenderer(true);
}

void ReadingSession::fitToPage() {
    if (m_userSized || !m_reader->AreBookAndReaderOpen() || m_reader->IsReflowable())
        return;
    double width = 0, height = 0;
    m_reader->getNaturalSize(&width, &height);
    // An odd rotation lays the page on its side, so its width and height change places.
    if (m_reader->GetRotation() % 2)
        std::swap(width, height);
    // At 100 %, unless the page is larger than a view may be: then as large as a view may be.
    double scale = m_reader->GetScale();
    // Written as !(x > 0) so that a NaN is turned away along with zero and negative sizes.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
        return;
    // A page of 8000 x 4000 at scale 1 gets min(1, 4096 / 8000) = 0.512 and so a view of 4096 x
    // 2048. The max below keeps a very thin page at least one pixel wide.
    scale = std::min(scale, kMaxViewSide / std::max(width, height));
    const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
    // Without this return, setArea would mark the surface dirty in each round of settle, which
    // would then never find it clean.
    if (w == m_surface.width() && h == m_surface.height())
        return;
    m_surface.setArea(w, h);
    m_screen->resized(w, h);
    m_reader->ConfigRenderer(true);
}

void ReadingSession::settle() {
    if (!m_open)
        return;
    // The rounds are bounded because a view that asks for a redraw whenever it paints would
    // otherwise keep this loop going for ever.
    for (int round = 0; round < 50; ++round) {
        QZPlatform::MainLoop::main().runPending();
        fitToPage();
        if (m_surface.dirty())
            m_surface.paint(*m_reader);
        // A painting starts the find-all search of a new screen; its steps run on the loop.
        if (m_reader->GetCurrentFindJob()) {
            RunUntil([this] { return !m_reader->GetCurrentFindJob(); }, kSettleSeconds);
            continue;
        }
        // Painting may have marked the surface dirty again; only a round that ends clean leaves
        // the loop.
        if (!m_surface.dirty())
            break;
    }
    m_reader->sendOnScrollUpdate(false);
}

bool ReadingSession::RunUntil(const std::function<bool()>& done, double seconds) {
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    loop.runPending();
    // With 0 seconds this amounts to running the pending work once. done is asked several times,
    // even after it has said yes, so it must bear repeating.
    if (done() || seconds <= 0)
        return done();
    const QZPlatform::MainLoop::TimerId poll = loop.repeating(kPollSeconds, [&] {
        if (done())
            loop.stop();
    });
    loop.runUntil(QZPlatform::MainLoop::Clock::now() +
                  std::chrono::duration_cast<QZPlatform::MainLoop::Clock::duration>(
                      std::chrono::duration<double>(seconds)));
    // The timer's function refers to this call's locals, so it must not outlive the call.
    loop.cancelTimer(poll);
    return done();
}

}  // namespace Tessaly
