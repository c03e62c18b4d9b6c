#include "VeskU_LibrarySearch.h"

#include <mutex>

#include "Annotation.h"
#include "Product.h"
#include "RezaVadizProducts.h"
#include "SearchLibrary.h"
#include "VeskU_Folders.h"

namespace {

class GlueSearchLibrary : public QzIndexer::SearchLibrary {
  public:
    bool HasProduct(const std::string& ean) override {
        QZClient::Product product((std::string()));
        return VeskCC_GetProductByEan(ean, product);
    }

    std::vector<std::string> ProductEans() override {
        std::list<QZClient::Product> products;
        VeskCC_FetchAllProducts(products, QZClient::SortCriteria("", "", QZClient::SORT_ASC));
        std::vector<std::string> eans;
        eans.reserve(products.size());
        for (const QZClient::Product& product : products) {
            eans.push_back(product.getEan());
        }
        return eans;
    }

    std::string IndexFilePath(const std::string& ean) override {
        return VeskU_GenerateIndexFilePath(ean);
    }

    // The ranges of notes are read from their position data by the reader glue's parser; until
    // it is linked here every note reads as unplaced (p -1), so searches weigh no note.
    bool GetNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes) override {
        std::list<QZClient::Annotation> annotations;
        if (QZClient::Product(ean).getAnnotations(annotations) != kReturnCode_OK) {
            return false;
        }
        for (const QZClient::Annotation& annotation : annotations) {
            QzIndexer::SearchNote note;
            note.start = {-1.0, 0, 0};
            note.end = {-1.0, 0, 0};
            note.style = annotation.getStyle();
            notes.push_back(note);
        }
        return true;
    }
};

}  // namespace

void VeskU_InstallSearchLibrary() {
    static std::once_flag s_installed;
    std::call_once(s_installed, [] {
        static GlueSearchLibrary s_library;
        QzIndexer::SetSearchLibrary(&s_library);
    });
}
