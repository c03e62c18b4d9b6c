// The MuPDF kit's dpdoc::Renderer: lays a book out at the reader's viewport, pages through it
// screen by screen, paints into surfaces, hit-tests points, boxes ranges and follows links.
//
// A screen is one MuPDF page of the renderer's instance: for EPUB its own document, opened from
// the book's rebuilt archive and laid out at the viewport less the margins; for PDF the book's
// document, a screen per page. Screens meet the book's canonical positions through the count of
// non-space characters on each (the same characters as the document's chapter text, whatever the
// layout). The renderer holds the book and the archive, so it outlives its document.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../KitRenderer.h"
#include "MuBook.h"

namespace qzkit {

class MuRenderer : public Counted<dpdoc::Renderer>, private ChapterCounter {
  public:
    // Null, with the reason in *error, when the renderer's instance cannot be opened.
    static MuRenderer* create(const std::shared_ptr<MuBook>& book, dpdoc::RendererClient* client,
                              std::string* error);

    void setPageDecoration(const dpdoc::PageDecoration& decoration) override;
    void setNavigationMatrix(const dpdoc::Matrix& matrix) override;
    void setEnvironmentMatrix(const dpdoc::Matrix& matrix) override;
    void setDefaultFontSize(double size) override;
    void setMargins(double top, double right, double bottom, double left) override;
    void setViewport(double width, double height, bool scroll) override;
    void showPageNumbers(bool show) override;
    void getNaturalSize(dpdoc::Rectangle* size) override;
    void paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface) override;
    bool navigateToLocation(const dp::ref<dpdoc::Location>& location) override;
    bool nextScreen() override;
    bool previousScreen() override;
    bool isAtBeginning() override;
    bool isAtEnd() override;
    dp::ref<dpdoc::Location> getScreenBeginning() override;
    dp::ref<dpdoc::Location> getScreenEnd() override;
    dp::ref<dpdoc::Location> getCurrentLocation() override;
    dp::ref<dpdoc::Location> hitTest(double x, double y, unsigned int flags) override;
    bool handleEvent(dpdoc::MouseEvent* event) override;
    dpdoc::RangeInfo* getRangeInfo(const dp::ref<dpdoc::Location>& start,
                                   const dp::ref<dpdoc::Location>& end) override;

  private:
    struct ScreenId {
        uint32_t c = 0;
        int page = 0;
        bool operator==(const ScreenId& o) const { return c == o.c && page == o.page; }
        bool operator!=(const ScreenId& o) const { return !(*this == o); }
    };
    // A screen run through MuPDF once: its display list, links and (when asked) characters
    // with the count of the chapter's non-space characters before each.
    struct Run {
        ScreenId id;
        qzmu_screen* screen = nullptr;
        std::vector<uint32_t> before;
    };

    MuRenderer(std::shared_ptr<MuBook> book, qzmu_doc* own, dpdoc::RendererClient* client);
    ~MuRenderer() override;

    bool reflowable() const { return m_own != nullptr; }
    // The book asks: the chapter's count from this layout's screens.
    bool countChapter(uint32_t c, uint32_t* length) override;
    qzmu_doc* document() const { return m_own ? m_own : m_book->muDocument(); }
    int muChapter(const ScreenId& s) const { return m_own ? static_cast<int>(s.c) : 0; }
    int muPage(const ScreenId& s) const { return m_own ? s.page : static_cast<int>(s.c); }

    // Lays out when a setting changed and goes back to the screen holding the anchor.
    void ensureLayout();
    void forgetScreens();
    int pagesOf(uint32_t c);
    uint32_t startOf(uint32_t c, int page);
    bool nextOf(ScreenId* screen);
    bool previousOf(ScreenId* screen);
    ScreenId screenOf(const Canonical& position);
    // Where a screen begins, after the whitespace before its first unit: as counted here, and
    // normalised (which may read the chapter's text in the book).
    Canonical beginningRaw(const ScreenId& screen);
    Canonical beginningOf(const ScreenId& screen);
    Canonical endOf(const ScreenId& screen);
    Run* run(const ScreenId& screen, bool withText);
    dpdoc::Matrix contentToDevice() const;
    // The content-space point of a device point; false when the spaces cannot be inverted.
    bool toContent(double x, double y, double* cx, double* cy) const;
    // The character of the current screen under a content point (exact), or the nearest one on
    // the nearest line; -1 when there is none.
    int characterAt(Run& run, double cx, double cy, bool nearest) const;
    Canonical caretBefore(const Run& run, size_t index);
    Canonical caretAfter(const Run& run, size_t index);
    const qzmu_screen_link* linkAt(Run& run, double cx, double cy) const;
    // Tells the client: a repaint of the screen, then the navigation.
    void changed();

    std::shared_ptr<MuBook> m_book;
    std::shared_ptr<const RebuiltArchive> m_archive;
    qzmu_doc* m_own;
    dpdoc::RendererClient* m_client;
    RendererSettings m_settings;
    bool m_dirty = true;
    bool m_laidOut = false;
    double m_laidWidth = 0, m_laidHeight = 0, m_laidEm = 0;
    std::vector<int> m_pages;                     // per chapter; -1 until counted
    std::vector<std::vector<uint32_t>> m_starts;  // per chapter, the known screen starts
    ScreenId m_screen;
    Canonical m_anchor;
    std::list<Run> m_runs;  // most recent first
    bool m_counting = false;
    qzmu_chars m_scratch{};
};

}  // namespace qzkit
