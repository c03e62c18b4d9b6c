// A document's bookmarks and its copied passages with their citation.
#include <list>

#include "AccountInfo.h"
#include "Contributor.h"
#include "LibraryParams.h"
#include "Product.h"
#include "RezaVadiz.h"
#include "RezaVadizMarks.h"
#include "VeskP_Desktop.h"
#include "VeskP_Paths.h"
#include "VeskU_AnnotationItem.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"

// Ties bookmarks and citations to a document's kit locations. The bookmark methods turn a location
// into its bookmark text or back under the global lock, and leave storage to VeskU_DocumentManager
// and the library. Copying runs as a chain: CopySelectionToClipboard fetches the text, works out
// the page names, has GenerateCitationText add title, authors and reader, and hands the whole to
// the clipboard. Page names are read while the lock is already held and take it again, so the code
// relies on a re-entrant lock.
ReturnCode VeskU_Document::AddBookmark(const dp::ref<dpdoc::Location>& location,
                                       const std::string& name, VeskU_BookmarkItem& out) {
    ReturnCode result(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    if (!location)
        return result;
    std::string text;
    {
        VeskU_GlobalLock lock;
        text = location->getBookmark().str();
    }
    if (text.empty())
        return result;
    QZClient::Product product(m_ean);
    QZClient::Bookmark stored{std::string()};
    // A bookmark already stored at this place is handed back as it is, with its own name; the name
    // passed in is then not used and no second one is added.
    if (VeskCC_GetBookmarkWithLocation(product, text, stored)) {
        out = VeskU_BookmarkItem(stored);
        return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    }
    out[QZClient::BookmarkParams::startAbsRmsdk] = text;
    out[QZClient::BookmarkParams::name] = name;
    if (VeskU_DocumentManager::AddBookmarkToDocument(this, location, out))
        result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    return result;
}

bool VeskU_Document::GetBookmarksBetweenLocations(const dp::ref<dpdoc::Location>& start,
                                                  const dp::ref<dpdoc::Location>& end,
                                                  std::vector<VeskU_BookmarkItem>& out) {
    // Cleared first, so a caller that gets false never sees entries of an earlier call.
    out.clear();
    std::vector<VeskU_BookmarkItem> bookmarks;
    VeskU_DocumentManager::CopyBookmarksForDocument(this, bookmarks);
    if (!start || !m_dpDoc)
        return false;
    for (const VeskU_BookmarkItem& bookmark : bookmarks) {
        VeskU_GlobalLock lock;
        dp::ref<dpdoc::Location> at =
            m_dpDoc->getLocationFromBookmark(dp::String(bookmark.getStartAbsRmsdk()));
        // The range includes start and excludes end: with start at page 3 and end at page 5, a
        // bookmark exactly at 3 is listed and one exactly at 5 is not. A null end leaves the range
        // open, and bookmarks the kit cannot resolve are skipped.
        if (at && start->compare(at) <= 0 && (!end || end->compare(at) >= 1))
            out.push_back(bookmark);
    }
    return !out.empty();
}

std::string VeskU_Document::GenerateCitationText(const std::string& pages, bool /*withNotice*/) {
    if (m_ean.empty())
        return std::string();
    QZClient::AccountInfo user;
    if (VeskCC_GetLocalUserInfo(user) != kReturnCode_OK)
        return std::string();
    QZClient::Product product(m_ean);
    std::list<QZClient::Contributor> contributors;
    std::list<std::string> titles;
    if (product.getContributors(contributors) != kReturnCode_OK ||
        product.getTitles(titles) != kReturnCode_OK)
        return std::string();

    std::string text = "Page(s): " + pages;
    size_t n = 0;
    for (const std::string& title : titles) {
        // The first title stands alone and the rest go in brackets: A, B and C give ", A (B, C)",
        // while A alone gives ", A" and no bracket to close.
        text += (n == 1 ? " (" : ", ") + title;
        ++n;
    }
    if (titles.size() >= 2)
        text += ")";
    if (!contributors.empty()) {
        text += " by";
        size_t i = 0;
        for (const QZClient::Contributor& contributor : contributors) {
            // Three contributors X, Y and Z read " by X, Y and Z"; two read " by X and Y".
            if (i > 0)
                text += i + 1 == contributors.size() ? " and" : ",";
            text += " " + contributor.getFullName();
            ++i;
        }
    }
    const std::string publisher = product[QZClient::LibraryProductParams::publisher];
    if (!publisher.empty())
        text += ", " + publisher;
    text += VeskP_GetLineTerminator() + "KIVO Study (" + user.getFirstName() + " " +
            user.getLastName() + ", " + user.getEmail() + ")";
    return text;
}

ReturnCode VeskU_Document::CopySelectionToClipboard(const dp::ref<dpdoc::Location>& start,
                                                    const dp::ref<dpdoc::Location>& end,
                                                    bool withNotice) {
    std::string text;
    GetUtf8TextBetweenLocations(start, end, text, 0);
    // Nothing selected counts as success, and the clipboard keeps what it held.
    if (text.empty())
        return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    const std::string terminator = VeskP_GetLineTerminator();
    // Done before the citation is added, whose line ends are already the platform's. With "\r\n"
    // as terminator, a later pass would turn them into "\r\r\n".
    VeskU_ReplaceAllOccurrencesOfString(text, "\n", terminator);
    std::string pages;
    {
        VeskU_GlobalLock lock;
        const double first = start->getPagePosition();
        const double last = end->getPagePosition();
        pages = GetPageName(dpdoc::PagePosition{first, 0, 0});
        const std::string lastName = GetPageName(dpdoc::PagePosition{last, 0, 0});
        // A selection inside one page gives "12", one across pages "12-14".
        if (lastName != pages)
            pages += "-" + lastName;
    }
    text += terminator + terminator + GenerateCitationText(pages, withNotice);
    if (!VeskP_CopyToClipboard(text))
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
}
