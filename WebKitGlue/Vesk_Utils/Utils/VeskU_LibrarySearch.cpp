/*
 * Lets the search code reach the user's library through the SearchLibrary interface. Each call is
 * passed on to the product store, the index path helper or the notes reader, and the adapter keeps
 * no state of its own.
 */
#include "VeskU_LibrarySearch.h"

#include <mutex>

#include "Product.h"
#include "RezaVadizProducts.h"
#include "SearchLibrary.h"
#include "VeskU_Folders.h"
#include "VeskU_SearchNotes.h"

namespace {

class GlueSearchLibrary : public QzIndexer::SearchLibrary {
  public:
    bool HasProduct(const std::string& ean) override {
        // The extra parentheses make this an object; without them the line would declare a
        // function.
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

    bool GetNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes) override {
        return VeskU_ReadSearchNotes(ean, notes);
    }
};

}  // namespace

void VeskU_InstallSearchLibrary() {
    static std::once_flag s_installed;
    std::call_once(s_installed, [] {
        // Being static, the object outlives this call, as the pointer handed over below requires.
        static GlueSearchLibrary s_library;
        QzIndexer::SetSearchLibrary(&s_library);
    });
}
