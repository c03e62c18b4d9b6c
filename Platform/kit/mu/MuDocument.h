// The MuPDF kit's dpdoc::Document for EPUB and PDF.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MuBook.h"

namespace qzkit {

// The layout every document instance reads its text in: MuPDF's EPUB default. Positions do not
// depend on it; tests change it to show that.
struct ReferenceLayout {
    float width = 450;
    float height = 600;
    float em = 12;
};
void setReferenceLayoutForTesting(const ReferenceLayout& layout);

class MuDocument : public Counted<dpdoc::Document> {
  public:
    MuDocument(dpdoc::DocumentClient* client, MuBook::Kind kind);

    void setURL(const dp::String& url) override;
    void setDocumentPassword(const dp::String& password) override;
    dpdoc::ErrorList* getErrorList() override;
    dpdoc::MetadataItem* getMetadata(const dp::String& name, int index) override;
    dpdoc::TOCItem* getTocRoot() override;
    double getPageCount() override;
    dp::String getPageName(double pagePosition) override;
    dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String& bookmark) override;
    dp::ref<dpdoc::Location> getLocationFromPagePosition(double pagePosition) override;
    dp::ref<dpdoc::Location> getLocationFromPagePositionEx(
        const dpdoc::PagePosition& position) override;
    bool findText(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end,
                  unsigned int flags, const dp::String& text, dpdoc::Range* result) override;
    dp::String getText(const dp::ref<dpdoc::Location>& start,
                       const dp::ref<dpdoc::Location>& end) override;
    dpdoc::ContentIterator* getContentIterator(int variety,
                                               const dp::ref<dpdoc::Location>& start) override;
    dp::ref<dpdoc::Location> getBeginning() override;
    dp::ref<dpdoc::Location> getEnd() override;
    dpdoc::Renderer* createRenderer(dpdoc::RendererClient* client) override;

    // For the renderers and the benchmark: the book, null until loaded.
    std::shared_ptr<MuBook> book() const { return m_book; }

  private:
    ~MuDocument() override = default;

    void load();
    dp::String memberUrl(const std::string& path) const;
    void addError(const std::string& error);
    // MuPDF's warnings of the load, as "W_MUPDF" strings.
    void addWarnings();
    void fail(const std::string& error);
    bool askForPassword(qzmu_doc* doc, std::string* error);

    dpdoc::DocumentClient* m_client;
    MuBook::Kind m_kind;
    std::string m_url;
    bool m_urlSet = false;
    std::shared_ptr<MuBook> m_book;
    std::vector<std::string> m_errors;
    std::map<std::string, std::vector<std::string>> m_metadata;
    bool m_passwordOffered = false;
    std::string m_password;
};

}  // namespace qzkit
