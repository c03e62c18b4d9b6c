// One open book: a kit document of an EPUB or PDF file, and the kit's client for it. Reader
// views get it from the document manager, the indexer opens library books with it and the host
// opens loose files with it. It answers the kit's callbacks while the book loads (state,
// errors, passwords, processing budget, resources), keeps the table of contents and page list
// (cached per EAN in the docExtras file) and answers the glue's questions about the book.
//
// Every kit call is made under g_globalCS. A document is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kit.h"
#include "ReturnCode.h"
#include "VeskU_RmsdkErrorList.h"
#include "VeskU_TocItems.h"

class VeskU_BookmarkItem;

class VeskU_Document : public dpdoc::DocumentClient {
  public:
    // Answers the kit's resource requests in place of the document when set.
    typedef dpio::Stream* (*GetResourceStreamCallback)(const dp::String& url,
                                                       unsigned int capabilities);

    // The book of the EAN's product, loaded; null on failure, with the reason in result and,
    // when asked, the kit's error strings in kitErrors.
    static VeskU_Document* CreateFromEan(const std::string& ean,
                                         const std::string& documentStylesheet,
                                         const std::string& password, bool rememberPassword,
                                         bool quiet, bool copyToTemp, ReturnCode& result,
                                         std::vector<std::string>* kitErrors = nullptr);
    // The book file at the path, loaded; null on failure, with the reason in result.
    static VeskU_Document* CreateFromPath(const std::string& path, bool quiet, ReturnCode& result);
    // By the extension: "application/epub+zip", "application/pdf", "application/psf",
    // "image/svg+xml"; empty for any other.
    static std::string getFileMimeType(const std::string& path);

    ~VeskU_Document() override;
    VeskU_Document(const VeskU_Document&) = delete;
    VeskU_Document& operator=(const VeskU_Document&) = delete;

    // ---- loading ----
    ReturnCode InitFromEan(const std::string& documentStylesheet, const std::string& password,
                           bool rememberPassword, bool quiet, bool copyToTemp);
    ReturnCode InitFromPath(const std::string& path, bool quiet);
    ReturnCode Load();
    // Releases the kit document and loads the book again (a changed user style applies); the
    // contents and page list stay.
    ReturnCode ReLoad();
    bool IsLoaded() const { return m_loaded && m_dpDoc; }
    bool IsReflowable() const { return m_reflowable; }
    dpdoc::Document* GetDpDoc() const { return m_dpDoc; }
    // The EAN of the document's product; empty for a book opened by path.
    const std::string& GetEan() const { return m_ean; }
    const std::string& GetFileName() const { return m_fileName; }
    // Any thread: ends the running timed kit operation at its next poll.
    void interruptDocumentSearch(bool interrupt) { m_cancelProcessing.store(interrupt); }
    bool searchInterrupted() const { return m_cancelProcessing.load(); }

    // ---- kit client ----
    void* getOptionalInterface(const char* name) override;
    int getInterfaceVersion() override;
    dpio::Stream* getResourceStream(const dp::String& url, unsigned int capabilities) override;
    dpio::Stream* getResourceStreamForSubdocument(const dp::String& url,
                                                  const dp::String& subdocumentUrl,
                                                  unsigned int capabilities) override;
    dpio::Stream* replaceResourceStream(const dp::String& url, dpio::Stream* stream) override;
    bool canContinueProcessing(int mode) override;
    void reportLoadingState(int state) override;
    void reportDocumentError(const dp::String& error) override;
    void reportErrorListChange() override;
    void requestDocumentPassword() override;
    void documentSerialized() override;

    // ---- table of contents, page list, extras cache ----
    std::vector<VeskU_BookLocationItem>& GetTOC();
    std::vector<VeskU_PageInfo>& GetPageInfos();
    // Fills both lists once: from the EAN's docExtras file, or from the kit (then writing the
    // file when writeCache is set).
    void FillTocAndPageInfo(bool writeCache);
    void GenerateTocAndPageInfo();
    void GetTOCRecursive(std::vector<VeskU_BookLocationItem>& list, int level,
                         dpdoc::TOCItem* item);
    bool SerializeTocAndPageInfo(const std::string& path);
    // Removes the half-written extras files ("<EAN>.xml.<pid>.tmp") that processes which have
    // ended left in the extras folder; the number removed.
    static int RemoveStaleExtrasCopies();
    // The title of the chapter at the position (the last entry at or before it, an entry in
    // the first hundredth of its page counting from the page's start); its number from 1
    // through the pointer, which is left alone when there is none.
    std::string GetChapterInfoFromPagePosition(const dpdoc::PagePosition& position,
                                               int* chapterNumber);
    std::string GetPageName(double pagePosition);

    // ---- queries ----
    dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String& bookmark);
    dp::ref<dpdoc::Location> getLocationFromBookmark(const std::string& bookmark);
    dp::ref<dpdoc::Location> getLocationFromPagePosition(double pagePosition);
    dp::ref<dpdoc::Location> CopyLocation(const dp::ref<dpdoc::Location>& location);
    // The kit's comparison of the two locations; 0 when either gives none.
    int CompareLocationStrings(const std::string& a, const std::string& b);
    // The text between the locations as UTF-8, cut after the last whole character within
    // maxLength bytes (0: no limit); out stays as it was when the kit gives no text.
    void GetUtf8TextBetweenLocations(const dp::ref<dpdoc::Location>& start,
                                     const dp::ref<dpdoc::Location>& end, std::string& out,
                                     size_t maxLength);
    // A kit search that may take budget microseconds of this thread's processor time.
    bool findText(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end,
                  unsigned int flags, const dp::String& text, dpdoc::Range* result,
                  uint64_t budget);
    // The caller holds g_globalCS.
    dpdoc::ContentIterator* getContentIterator(int variety,
                                               const dp::ref<dpdoc::Location>& location);

    int GetChapterCount();
    void GetTOCSortedByPosition(std::vector<VeskU_BookLocationItem>& copy,
                                std::vector<VeskU_BookLocationItem>& sorted);
    int GetChapterIndexAtLocation(const dp::ref<dpdoc::Location>& location, std::string* title);
    int GetChapterTitleAtLocation(const dp::ref<dpdoc::Location>& location, std::string& title);
    int GetChapterIndexFromPagePosition(const dpdoc::PagePosition& position);
    bool GetTocInformationAtLocation(const dpdoc::PagePosition& position,
                                     VeskU_BookLocationItem& out);
    bool GetTocInformationAtLocation(const dp::ref<dpdoc::Location>& location,
                                     VeskU_BookLocationItem& out);
    void GetChaptersThatFallBetweenLocations(const dp::ref<dpdoc::Location>& first,
                                             const dp::ref<dpdoc::Location>& second,
                                             std::vector<int>& out);
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages);

    int GetPageCount();
    // The kit's name of the page at p; when empty, the page's number from 1.
    std::string GetPageName(const dpdoc::PagePosition& position);
    std::string ExtractMetadataItem(const std::string& name);
    void LoadMetadata();
    std::string GetTitle() const { return m_title; }
    std::string GetAuthor() const { return m_author; }

    // ---- bookmarks, citation and clipboard ----
    // The bookmark at the location: the stored one when there is one, else a new one added
    // (1007 when the location has no string or the bookmark could not be added).
    ReturnCode AddBookmark(const dp::ref<dpdoc::Location>& location, const std::string& name,
                           VeskU_BookmarkItem& out);
    // The book's bookmarks at or after start and, with an end, before end.
    bool GetBookmarksBetweenLocations(const dp::ref<dpdoc::Location>& start,
                                      const dp::ref<dpdoc::Location>& end,
                                      std::vector<VeskU_BookmarkItem>& out);
    // "Page(s): " and the pages, the titles, contributors and publisher, and a line naming the
    // product and the signed-in user; empty on any failure. withNotice has no effect.
    std::string GenerateCitationText(const std::string& pages, bool withNotice);
    // The text between the locations with its citation on the clipboard; nothing for an empty
    // text; 1009 when the clipboard refuses it.
    ReturnCode CopySelectionToClipboard(const dp::ref<dpdoc::Location>& start,
                                        const dp::ref<dpdoc::Location>& end, bool withNotice);

    // ---- resources ----
    void SetGetResourceStreamCallback(GetResourceStreamCallback callback) {
        m_getResourceStreamCallback = callback;
    }
    // The path inside the book of a URL of one of its files.
    std::string MakeUrlRelativeToDocument(const std::string& url) const;
    // The package-guide type of a path inside the book; empty when none.
    std::string FindLocInOpfGuide(const std::string& path) const;
    void SetPassThroughResources(bool passThrough) { m_passThroughResources = passThrough; }
    const std::map<std::string, std::string>& GetOpfGuide() const { return m_opfGuide; }

  private:
    explicit VeskU_Document(const std::string& ean);
    // Loads an initialised document (result OK); deletes it and answers null on any failure.
    static VeskU_Document* loadOrDelete(VeskU_Document* document, ReturnCode& result,
                                        std::vector<std::string>* kitErrors = nullptr);
    void releaseKitDocument();
    std::string readersCss(bool custom, const std::string& argument);

    dp::String m_url;
    std::string m_fileName;
    std::string m_tempCopyPath;
    std::string m_mimeType;
    std::string m_ean;
    std::string m_password;
    bool m_rememberPassword = false;
    bool m_triedRememberedPassword = false;
    bool m_triedGivenPassword = false;
    dpdoc::Document* m_dpDoc = nullptr;
    VeskU_RmsdkErrorList m_errorList;
    bool m_loaded = false;
    std::string m_title;
    std::string m_author;
    std::vector<VeskU_BookLocationItem> m_toc;
    std::vector<VeskU_BookLocationItem> m_tocByPosition;
    std::vector<VeskU_PageInfo> m_pageInfos;
    bool m_reflowable = false;
    bool m_quiet = false;
    // Thread processor time in microseconds when the timed kit operation began, and its budget.
    uint64_t m_processingStart = 0;
    uint64_t m_processingBudget = 0;
    std::atomic<bool> m_cancelProcessing{false};
    GetResourceStreamCallback m_getResourceStreamCallback = nullptr;
    std::string m_documentStylesheet;
    std::map<std::string, std::string> m_customCssCache;
    std::map<std::string, std::string> m_opfGuide;
    bool m_passThroughResources = false;
    bool m_tocCut = false;  // the contents were cut to their bounds (logged once)
};

// Remembered document passwords: the password in the encrypted key/value path under
// "pswd_" + EAN, and the EAN in the plain list "pswdEans".
void VeskU_RememberDocumentPassword(const std::string& ean, const std::string& password);
void VeskU_ForgetDocumentPassword(const std::string& ean);
std::string VeskU_GetRememberedDocumentPassword(const std::string& ean);

// Fills both lists from a docExtras file, appending in file order; false when the file is
// missing, empty, over the size limit or does not parse (the last two remove it).
bool VeskU_DeserializeTocAndPageInfo(const std::string& path,
                                     std::vector<VeskU_BookLocationItem>& toc,
                                     std::vector<VeskU_PageInfo>& pages);

// Serves the kit's own resource requests: data: URLs, and res:/// URLs from the kit's fonts,
// dictionaries and files; null for what no partition serves.
dpio::Stream* VeskU_LoadRmsdkResource(const dp::String& url, unsigned int capabilities);

// The process's resource provider: registered with the kit while it lives.
class ResourceProvider : public dpres::ResourceProvider {
  public:
    ResourceProvider();
    ~ResourceProvider() override;
    ResourceProvider(const ResourceProvider&) = delete;
    ResourceProvider& operator=(const ResourceProvider&) = delete;
    dpio::Stream* getResourceStream(const dp::String& url, unsigned int capabilities) override;
};

extern const char g_strResUserStyle[];
extern const char g_strResPageTemplate[];
extern const char g_strXpgt[];
extern const char g_strDefaultCssStylesheet[];
