// Coded values of the store's product formats, product types, search kinds and sort orders.
#pragma once

#include <string>

namespace QZClient {

namespace ProductFormats {
inline const std::string KIVObook = "KIVObook (eBook)";
inline const std::string KIVOnewspaper = "KIVOnewspaper (eNewspaper)";
inline const std::string KIVOmagazine = "KIVOmagazine (eMagazine)";
}  // namespace ProductFormats

namespace ProductFormatCodes {
inline const std::string KIVObook = "B7";
inline const std::string KIVOnewspaper = "B8";
inline const std::string KIVOmagazine = "B9";
}  // namespace ProductFormatCodes

namespace StoreProductType {
inline const std::string MAGAZINE = "emag";
inline const std::string BLOG = "webpub";
inline const std::string NEWSPAPER = "enews";
inline const std::string BOOK = "ebook";
inline const std::string ALL = "all";
}  // namespace StoreProductType

namespace SearchType {
inline const std::string TITLE = "TTL";
inline const std::string CONTRIBUTOR = "ATH";
inline const std::string PUBLISHER = "PBL";
// The service searches words in one way for all four.
inline const std::string KEYWORD = "wrd";
inline const std::string CATEGORY = "wrd";
inline const std::string SYNOPSIS = "wrd";
inline const std::string ALL = "wrd";
}  // namespace SearchType

namespace StoreSortOrder {
inline const std::string SALES_RANK_ASC = "SA";
inline const std::string SALES_RANK_DESC = "SD";
inline const std::string PRICE_ASC = "PA";
inline const std::string PRICE_DESC = "PD";
inline const std::string TITLE_ASC = "TA";
inline const std::string TITLE_DESC = "TD";
inline const std::string PUBLICATION_DATE_ASC = "DA";
inline const std::string PUBLICATION_DATE_DESC = "DD";
inline const std::string ALL = "R";
}  // namespace StoreSortOrder

}  // namespace QZClient
