// The store table (object type) of every record kind, and the field names under which the link
// table hangs a child below its parent. The names are those of the cloud messages, spelling
// included, so that children made here and children loaded from the service meet.
#pragma once

#include "FieldName.h"

namespace QZClient {

namespace ObjectTypes {
inline const std::string LibraryItem = "LibraryItemV2";
inline const std::string LibraryItemState = "LibraryItemStateV2";
inline const std::string LibraryProduct = "LibraryProductV2";
inline const std::string Contributor = "ContributorV1";
inline const std::string Image = "ImageV1";
inline const std::string ImagePair = "ImagePairV1";
inline const std::string ExtrasInfo = "ExtrasInfoV1";
inline const std::string SupportContactInfo = "SupportContactInfoV1";
inline const std::string LendPartyInfo = "LendPartyInfo";
inline const std::string Titles = "qzr_titles";
inline const std::string Annotation = "AnnotationV1";
inline const std::string AnnotationPosition = "AnnotationPostitionV1";
inline const std::string Link = "LinkV1";
inline const std::string Bookmark = "BookMarkV1";
inline const std::string ReadingPosition = "ReadPositionV1";
inline const std::string List = "ListSyncV1";
inline const std::string ListItem = "ListItemSyncV1";
inline const std::string StoreProduct = "ProductV2";
inline const std::string EditorialReview = "editorial_review";
inline const std::string Category = "category";
}  // namespace ObjectTypes

namespace LinkFields {
QZ_FIELD_NAME(item);          // LibraryItemV2 -> LibraryProductV2
QZ_FIELD_NAME(info);          // LibraryItemStateV2 -> LendPartyInfo
QZ_FIELD_NAME(image);         // LibraryProductV2 -> ImagePairV1
QZ_FIELD_NAME(extrasInfo);    // LibraryProductV2 -> ExtrasInfoV1
QZ_FIELD_NAME(contributors);  // LibraryProductV2, ProductV2 -> ContributorV1
QZ_FIELD_NAME(titles);        // LibraryProductV2, ProductV2 -> qzr_titles
QZ_FIELD_NAME(smallImage);    // ImagePairV1 -> ImageV1
QZ_FIELD_NAME(largeImage);    // ImagePairV1 -> ImageV1
QZ_FIELD_NAME(rmsdkPostion);  // AnnotationV1 -> AnnotationPostitionV1
QZ_FIELD_NAME(link);          // AnnotationV1 -> LinkV1
QZ_FIELD_NAME(items);         // ListSyncV1 -> ListItemSyncV1
QZ_FIELD_NAME(images);        // ProductV2 -> ImagePairV1
}  // namespace LinkFields

}  // namespace QZClient
