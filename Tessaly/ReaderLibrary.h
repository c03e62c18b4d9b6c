// The reader's library as its searches see it: the live products of the store in the order
// they were added, their index files in the application-data folder and their notes with the
// ranges their position-data strings give. Reads only: nothing is made for a product or note
// that lacks a record.
#pragma once

#include <string>
#include <vector>

#include "Annotation.h"
#include "SearchLibrary.h"

namespace Tessaly {

class ReaderLibrary : public QzIndexer::SearchLibrary {
  public:
    bool HasProduct(const std::string& ean) override;
    std::vector<std::string> ProductEans() override;
    std::string IndexFilePath(const std::string& ean) override;
    bool GetNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes) override;
};

// The url of the note's link; empty when it has none (none is made).
std::string LinkUrlOf(const QZClient::Annotation& note);

// The product's first title, or its EAN when it has none.
std::string TitleOf(const std::string& ean);

}  // namespace Tessaly
