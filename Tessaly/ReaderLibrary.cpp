/*
 * Answers a search's questions about the store: which products it has, where an index file lies
 * and which notes belong to a book. ReaderLibrary's methods keep no state of their own and ask the
 * store or a helper at each call. The two free functions look up the url of a note and the title
 * of a product.
 */
#include "ReaderLibrary.h"

#include <list>

#include "ObjectTypes.h"
#include "Product.h"
#include "Products.h"
#include "RecordLinks.h"
#include "VeskU_Folders.h"
#include "VeskU_SearchNotes.h"

namespace Tessaly {

bool ReaderLibrary::HasProduct(const std::string& ean) {
    QZClient::Product product(ean);
    return QZClient::Products().Find(ean, product) == kReturnCode_OK;
}

std::vector<std::string> ReaderLibrary::ProductEans() {
    const QZClient::SearchCriteria live(QZClient::ObjectTypes::LibraryItem, "qz_deleted",
                                        QZClient::SEARCH_EQUAL, "0");
    const QZClient::SortCriteria added(QZClient::ObjectTypes::LibraryItem, "dateAdded",
                                       QZClient::SORT_ASC);
    std::vector<std::string> eans;
    for (const QZClient::Product& product : QZClient::Products().Find(live, added))
        eans.push_back(product.getEan());
    return eans;
}

std::string ReaderLibrary::IndexFilePath(const std::string& ean) {
    return VeskU_GenerateIndexFilePath(ean);
}

bool ReaderLibrary::GetNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes) {
    return VeskU_ReadSearchNotes(ean, notes);
}

std::string LinkUrlOf(const QZClient::Annotation& note) {
    // The child's id is tested before a Link is built on it, so a note without a link ends here
    // with an empty string.
    const std::string link = QZClient::RecordLinks::FirstChild(
        QZClient::ObjectTypes::Annotation, note.GetID(), QZClient::LinkFields::link);
    return link.empty() ? std::string() : QZClient::Link(link).getUrl();
}

std::string TitleOf(const std::string& ean) {
    QZClient::Product product(ean);
    std::list<std::string> titles;
    // The empty-list test has to stand before front(). No info, a failed read or a blank first
    // title all fall through to the EAN.
    if (product.hasInfo() && product.getTitles(titles) == kReturnCode_OK && !titles.empty() &&
        !titles.front().empty())
        return titles.front();
    return ean;
}

}  // namespace Tessaly
