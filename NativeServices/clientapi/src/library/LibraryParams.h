// Field names of the library records: item, item state, catalogue record and its children, and
// the product's routing of field names to those records.
#pragma once

#include <map>

#include "FieldName.h"

namespace QZClient {

namespace LibraryItemParams {
QZ_FIELD_NAME(dateAdded);
QZ_FIELD_NAME(purchaseStatus);
QZ_FIELD_NAME(isSubscription);
QZ_FIELD_NAME(subscriptionId);
inline const std::string subscriptionEan = "subscriptionEAN";
QZ_FIELD_NAME(deliveryId);
QZ_FIELD_NAME(isSampleEan);
QZ_FIELD_NAME(productEan);
inline const std::string isSideloaded = "qz_sideloaded";
}  // namespace LibraryItemParams

namespace LibraryItemStateParams {
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(deliveryId);
inline const std::string isLendable = "lendable";
QZ_FIELD_NAME(status);
QZ_FIELD_NAME(lendStatus);
QZ_FIELD_NAME(isComingSoon);
QZ_FIELD_NAME(isDownloadable);
QZ_FIELD_NAME(downloadRestrictionCause);
QZ_FIELD_NAME(purchaseStatus);
QZ_FIELD_NAME(versionCode);
QZ_FIELD_NAME(versionName);
QZ_FIELD_NAME(lastReadPositionModTime);
QZ_FIELD_NAME(qz_archivingState);
}  // namespace LibraryItemStateParams

namespace LibraryProductParams {
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(productType);
QZ_FIELD_NAME(deliveryFrequency);
QZ_FIELD_NAME(productCode);
QZ_FIELD_NAME(productSubTypeCode);
QZ_FIELD_NAME(formatCode);
QZ_FIELD_NAME(fileSize);
QZ_FIELD_NAME(pageCount);
QZ_FIELD_NAME(titles);
QZ_FIELD_NAME(subscriptionTitle);
QZ_FIELD_NAME(seriesTitle);
QZ_FIELD_NAME(publisher);
QZ_FIELD_NAME(publishedDate);
QZ_FIELD_NAME(category);
QZ_FIELD_NAME(ratingCount);
QZ_FIELD_NAME(avgRating);
QZ_FIELD_NAME(shortSynopsis);
QZ_FIELD_NAME(sampleEan);
QZ_FIELD_NAME(soldBy);
QZ_FIELD_NAME(isbn);
QZ_FIELD_NAME(dateOfCurrentIssue);
}  // namespace LibraryProductParams

namespace ContributorParams {
inline const std::string id = "qz_id_field";
QZ_FIELD_NAME(firstName);
QZ_FIELD_NAME(lastName);
QZ_FIELD_NAME(middleName);
QZ_FIELD_NAME(role);
}  // namespace ContributorParams

namespace ImageParams {
QZ_FIELD_NAME(url);
QZ_FIELD_NAME(height);
QZ_FIELD_NAME(width);
QZ_FIELD_NAME(altText);
inline const std::string type = "imageType";
}  // namespace ImageParams

namespace ExtrasInfoParams {
QZ_FIELD_NAME(versionCode);
QZ_FIELD_NAME(versionName);
QZ_FIELD_NAME(supportedDeviceVersions);
QZ_FIELD_NAME(requiresConnectivity);
QZ_FIELD_NAME(footprint);
}  // namespace ExtrasInfoParams

namespace SupportContactInfoParams {
QZ_FIELD_NAME(phone);
QZ_FIELD_NAME(email);
QZ_FIELD_NAME(url);
}  // namespace SupportContactInfoParams

namespace LendPartyInfoParams {
QZ_FIELD_NAME(lendId);
QZ_FIELD_NAME(user);
QZ_FIELD_NAME(message);
QZ_FIELD_NAME(started);
QZ_FIELD_NAME(expires);
QZ_FIELD_NAME(type);
}  // namespace LendPartyInfoParams

namespace ProductParams {
// The record that holds a product field.
enum DataStore {
    DATASTORE_ITEM = 0,   // LibraryItemV2, through Product::item()
    DATASTORE_STATE = 1,  // LibraryItemStateV2, through Product::state()
    DATASTORE_INFO = 2,   // LibraryProductV2, through Product::info()
};
// The path of the product's file; not routed, so it reaches the library item.
inline const std::string assetPath = "AssetPath";
// Field name to record; filled once by the first Product, read-only afterwards.
inline std::map<std::string, DataStore> params;
}  // namespace ProductParams

}  // namespace QZClient
