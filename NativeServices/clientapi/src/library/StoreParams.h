// Field names of store catalogue items and their review and category records, and of the
// user's lists.
#pragma once

#include "FieldName.h"

namespace QZClient {

namespace StoreProductParams {
QZ_FIELD_NAME(availableForSale);
QZ_FIELD_NAME(browseMinutes);
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(fileSize);
QZ_FIELD_NAME(formatCode);
QZ_FIELD_NAME(iOSBucketId);
QZ_FIELD_NAME(isBrowsable);
QZ_FIELD_NAME(isComingSoon);
QZ_FIELD_NAME(isFreeProduct);
QZ_FIELD_NAME(isLendable);
QZ_FIELD_NAME(isMatureFlag);
QZ_FIELD_NAME(isRecentlyReleased);
QZ_FIELD_NAME(listPrice);
QZ_FIELD_NAME(loanDays);
QZ_FIELD_NAME(onlinePrice);
QZ_FIELD_NAME(productCode);
QZ_FIELD_NAME(productSubTypeCode);
QZ_FIELD_NAME(productType);
QZ_FIELD_NAME(publishedDate);
QZ_FIELD_NAME(publisher);
QZ_FIELD_NAME(salesRank);
QZ_FIELD_NAME(sampleEan);
QZ_FIELD_NAME(shortSynopsis);
QZ_FIELD_NAME(soldBy);
}  // namespace StoreProductParams

namespace EditorialReviewParams {
QZ_FIELD_NAME(source);
QZ_FIELD_NAME(content);
}  // namespace EditorialReviewParams

namespace CategoryParams {
QZ_FIELD_NAME(name);
inline const std::string parameterType = "parameter_type";
}  // namespace CategoryParams

namespace ListParams {
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(description);
QZ_FIELD_NAME(modified_time);
QZ_FIELD_NAME(category);
QZ_FIELD_NAME(position);
QZ_FIELD_NAME(parentListId);
QZ_FIELD_NAME(parentLuid);
QZ_FIELD_NAME(metaData);
}  // namespace ListParams

namespace ListItemParams {
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(listpos);
QZ_FIELD_NAME(description);
QZ_FIELD_NAME(modified_time);
QZ_FIELD_NAME(sideLoaded);
}  // namespace ListItemParams

}  // namespace QZClient
