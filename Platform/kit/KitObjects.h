// Kit objects both kits hand out over a BookCore: locations, content iterators, TOC items,
// error lists and metadata items.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KitEngine.h"
#include "TextModel.h"

namespace qzkit {

struct TocNode {
    dp::String title;
    // What the engine needs to find the target; resolved lazily once.
    std::string uri;
    int chapter = -1;
    int page = -1;
    float y = 0;
    // For an entry the engine did not place: the spine chapter its link names (-1 for none),
    // as the book found it.
    int linkChapter = -1;
    bool resolved = false;
    bool found = false;
    Canonical position;
    std::vector<std::shared_ptr<TocNode>> children;
};

// Builds a TOC tree from entries listed in pre-order with their levels (1 for top-level ones).
class TocTreeBuilder {
  public:
    explicit TocTreeBuilder(TocNode* root) : m_stack{root} {}
    void add(int level, std::shared_ptr<TocNode> node);

  private:
    std::vector<TocNode*> m_stack;
};

// One open book as the kit objects see it. Locations and iterators hold it, so it outlives the
// dpdoc::Document that made it.
class BookCore : public TextSource {
  public:
    virtual dp::String bookmark(const Canonical& position) = 0;
    virtual dpdoc::PagePosition pagePosition(const Canonical& position) = 0;
    // Finds the node's target once (node.resolved, node.found, node.position).
    virtual void resolveToc(TocNode& node) = 0;
    // The page the node's target lies on, known without reading its text; -1 when unknown.
    virtual double tocTargetPage(const TocNode&) { return -1.0; }

    // The count of non-whitespace characters of a chapter (its text's length, by default).
    virtual uint32_t chapterLength(uint32_t c) { return chapter(c)->length(); }

    // Book text position of a caret, normalised. With w = 0 only the chapter's length is needed.
    Canonical normalise(const Canonical& position);
    Canonical beginning();
    Canonical end();  // the last chapter's end
};

// A caret of a book. One made unsettled is normalised (which may read its chapter's text) only
// when it is first asked for its position, or compared with one of the same chapter and count
// but another w: a renderer's screen starts are compared with each other without reading text.
class CaretLocation : public Counted<dpdoc::Location> {
  public:
    CaretLocation(std::shared_ptr<BookCore> core, const Canonical& position, bool settled = true)
        : m_core(std::move(core)), m_position(position), m_settled(settled) {}

    dp::String getBookmark() override;
    double getPagePosition() override;
    void getPagePositionEx(dpdoc::PagePosition* out) override;
    int compare(const dp::ref<dpdoc::Location>& other) override;

    // Normalised; under the kit lock.
    const Canonical& position();
    BookCore* core() const { return m_core.get(); }

  private:
    std::shared_ptr<BookCore> m_core;
    Canonical m_position;
    bool m_settled;
};

dp::ref<dpdoc::Location> makeLocation(const std::shared_ptr<BookCore>& core,
                                      const Canonical& position, bool settled = true);
// The canonical position of a location of this kit and book; false for anything else.
bool positionOf(const dp::ref<dpdoc::Location>& location, const BookCore* core, Canonical* out);

class CaretIterator : public Counted<dpdoc::ContentIterator> {
  public:
    CaretIterator(std::shared_ptr<BookCore> core, const Caret& start)
        : m_core(std::move(core)), m_walker(*m_core, start) {}

    dp::ref<dpdoc::Location> getCurrentPosition() override;
    dp::String next(unsigned int flags) override;
    dp::String previous(unsigned int flags) override;
    bool nextInto(unsigned int flags, std::string& utf8, dpdoc::PagePosition* after) override;

  private:
    std::shared_ptr<BookCore> m_core;
    TextWalker m_walker;
    std::u32string m_fragment;  // nextInto's, its room kept
};

class TocItem : public Counted<dpdoc::TOCItem> {
  public:
    TocItem(std::shared_ptr<BookCore> core, std::shared_ptr<TocNode> node)
        : m_core(std::move(core)), m_node(std::move(node)) {}

    dp::String getTitle() override;
    dp::ref<dpdoc::Location> getLocation() override;
    double getTargetPage() override;
    int getChildCount() override;
    dpdoc::TOCItem* getChild(int index) override;

  private:
    std::shared_ptr<BookCore> m_core;
    std::shared_ptr<TocNode> m_node;
};

class StringList : public Counted<dpdoc::ErrorList> {
  public:
    explicit StringList(std::vector<std::string> items) : m_items(std::move(items)) {}
    size_t length() override { return m_items.size(); }
    dp::String item(size_t index) override {
        return index < m_items.size() ? dp::String(m_items[index]) : dp::String();
    }

  private:
    std::vector<std::string> m_items;
};

class ValueItem : public Counted<dpdoc::MetadataItem> {
  public:
    explicit ValueItem(std::string value) : m_value(std::move(value)) {}
    dp::String getValue() override { return dp::String(m_value); }

  private:
    std::string m_value;
};

// Implements the text half of dpdoc::Document over a BookCore; the engines add loading,
// metadata, pages and the TOC.
class TextQueries {
  public:
    static dp::String getText(const std::shared_ptr<BookCore>& core,
                              const dp::ref<dpdoc::Location>& start,
                              const dp::ref<dpdoc::Location>& end);
    static dpdoc::ContentIterator* iterator(const std::shared_ptr<BookCore>& core,
                                            const dp::ref<dpdoc::Location>& start);
    static bool findText(const std::shared_ptr<BookCore>& core,
                         const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end,
                         unsigned int flags, const dp::String& text, dpdoc::Range* result,
                         const std::function<bool()>& poll);
};

}  // namespace qzkit
