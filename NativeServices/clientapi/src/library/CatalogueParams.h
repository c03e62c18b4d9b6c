// Field-name families of the store's catalogue, events and payment forms that no operation of
// the client reads or writes yet; declared with the others so that every name has one home.
#pragma once

#include "FieldName.h"

namespace QZClient {

namespace RetailDetailsParams {
// Spelled out because the texts use underscores: QZ_FIELD_NAME(averageRating) would give
// "averageRating", not "average_rating".
inline const std::string averageRating = "average_rating";
inline const std::string listPrice = "list_price";
inline const std::string memberPrice = "member_price";
inline const std::string onlinePrice = "online_price";
inline const std::string ratingCount = "rating_count";
inline const std::string salesRank = "sales_rank";
inline const std::string sampleEAN = "sample_ean";
}  // namespace RetailDetailsParams

namespace CustomerReviewParams {
// The macro takes the text from the identifier, so renaming a constant also renames the field.
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(title);
QZ_FIELD_NAME(review);
QZ_FIELD_NAME(rating);
QZ_FIELD_NAME(dateReviewed);
}  // namespace CustomerReviewParams

namespace FolderParams {
// Case counts in the derived text: this one is "parentID", with both last letters capital.
QZ_FIELD_NAME(parentID);
QZ_FIELD_NAME(details);
}  // namespace FolderParams

namespace LendingStatusParams {
// Identifier and text differ here, sometimes by more than case: startDate stands for "LendStart"
// and endDate for "LendEnd".
inline const std::string lendingState = "State";
inline const std::string message = "Message";
inline const std::string isLendable = "Lendable";
inline const std::string lender = "Lender";
inline const std::string lendee = "Lendee";
inline const std::string startDate = "LendStart";
inline const std::string endDate = "LendEnd";
inline const std::string offerEnd = "OfferEnd";
inline const std::string expirationDate = "ExpirationDate";
}  // namespace LendingStatusParams

namespace ServerCategoryParams {
QZ_FIELD_NAME(ref);
// All lower case, so the text is "refinementid" and would not match "refinementId".
QZ_FIELD_NAME(refinementid);
QZ_FIELD_NAME(refinement);
}  // namespace ServerCategoryParams

namespace CuratedListParams {
QZ_FIELD_NAME(id);
// The same constant with the same text is also declared in CustomerReviewParams and
// StoreEventParams; the enclosing namespace keeps them apart.
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(description);
}  // namespace CuratedListParams

namespace LocationParams {
QZ_FIELD_NAME(latitude);
QZ_FIELD_NAME(longitude);
QZ_FIELD_NAME(address);
}  // namespace LocationParams

namespace DirectionsParams {
QZ_FIELD_NAME(distance);
QZ_FIELD_NAME(text);
QZ_FIELD_NAME(drivingTime);
}  // namespace DirectionsParams

namespace StoreEventParams {
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(date);
QZ_FIELD_NAME(storeID);
QZ_FIELD_NAME(type);
QZ_FIELD_NAME(genre);
QZ_FIELD_NAME(category);
QZ_FIELD_NAME(online);
}  // namespace StoreEventParams

namespace PhysicalStoreParams {
QZ_FIELD_NAME(shortName);
QZ_FIELD_NAME(corpName);
QZ_FIELD_NAME(hours);
QZ_FIELD_NAME(phoneNumber);
QZ_FIELD_NAME(openDate);
}  // namespace PhysicalStoreParams

namespace MerchandisingPodParams {
QZ_FIELD_NAME(title);
QZ_FIELD_NAME(subtitle);
QZ_FIELD_NAME(secondaryTitle);
QZ_FIELD_NAME(copy);
QZ_FIELD_NAME(templateNumber);
}  // namespace MerchandisingPodParams

namespace BillingAddressParams {
QZ_FIELD_NAME(firstName);
QZ_FIELD_NAME(lastName);
QZ_FIELD_NAME(company);
QZ_FIELD_NAME(addressLineOne);
QZ_FIELD_NAME(addressLineTwo);
QZ_FIELD_NAME(city);
QZ_FIELD_NAME(state);
QZ_FIELD_NAME(country);
QZ_FIELD_NAME(phone);
// The text is "zipCode"; the credit card family has "ZipCode", a different key in a case-sensitive
// lookup.
QZ_FIELD_NAME(zipCode);
}  // namespace BillingAddressParams

namespace CreditCardParams {
// Same text as LendingStatusParams::expirationDate, "ExpirationDate", though the identifiers
// differ in their first letter.
QZ_FIELD_NAME(ExpirationDate);
QZ_FIELD_NAME(CardValidationValue);
// The texts "addr1" and "addr2" are not the identifiers, so the macro cannot produce them.
inline const std::string Address1 = "addr1";
inline const std::string Address2 = "addr2";
QZ_FIELD_NAME(City);
// The text is "State", as for LendingStatusParams::lendingState, whereas
// BillingAddressParams::state is "state".
QZ_FIELD_NAME(State);
QZ_FIELD_NAME(ZipCode);
QZ_FIELD_NAME(CreditCardType);
QZ_FIELD_NAME(CreditCardNumber);
QZ_FIELD_NAME(SecurityCode);
QZ_FIELD_NAME(ExpirationMonth);
QZ_FIELD_NAME(ExpirationYear);
}  // namespace CreditCardParams

namespace SchoolInfoParams {
QZ_FIELD_NAME(schoolName);
QZ_FIELD_NAME(schoolCode);
QZ_FIELD_NAME(stateCode);
QZ_FIELD_NAME(countryCode);
}  // namespace SchoolInfoParams

}  // namespace QZClient
