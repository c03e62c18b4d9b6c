// The names that are the contract with the store and the cloud service: every constant whose
// text is not its own name, the table of every record kind and every link field.
#include <gtest/gtest.h>

// The account-side families live with the account.
#include "AccountInfo.h"
#include "Annotation.h"
#include "Bookmark.h"
#include "CatalogueParams.h"
#include "CodedValues.h"
#include "PaymentType.h"
#include "Product.h"
#include "ReadingPosition.h"
#include "School.h"
#include "SecurityQuestion.h"
#include "StoreParams.h"
#include "StoreProduct.h"

namespace QZ = QZClient;

namespace {

// Pins the texts under which records, fields and links are stored and exchanged, by setting each
// value the library yields beside a literal written out here. Tables of such pairs are walked by
// loops whose checks are non-fatal, so one run reports all the differences. Most pairs read a
// constant; the table names come largely from constructing a view and asking it. The last test
// covers time rather than text: the constants must already be usable while globals are being
// initialised. A changed text must be treated as a change of the stored format, since data under
// the old text would no longer be found.
struct Name {
    std::string constant;
    const char* text;
};

// The same idea is spelt differently from family to family, so a text cannot be carried over from
// a neighbour. The identifier is "qz_id_field" for contributors, annotations, bookmarks and
// reading positions but "id" for schools and security questions; lendable is "lendable",
// "isLendable" or "Lendable". The search types KEYWORD, CATEGORY, SYNOPSIS and ALL share "wrd", so
// that text cannot be turned back into one constant.
TEST(NamesTest, ExceptionalConstants) {
    const Name names[] = {
        {QZ::LibraryItemParams::subscriptionEan, "subscriptionEAN"},
        {QZ::LibraryItemParams::isSideloaded, "qz_sideloaded"},
        {QZ::LibraryItemStateParams::isLendable, "lendable"},
        {QZ::LibraryItemStateParams::qz_archivingState, "qz_archivingState"},
        {QZ::ContributorParams::id, "qz_id_field"},
        {QZ::ImageParams::type, "imageType"},
        {QZ::AnnotationParams::id, "qz_id_field"},
        {QZ::AnnotationParams::isNoteAvailable, "noteAvailable"},
        {QZ::AnnotationParams::isHighlightedTextAvailable, "highlightedTextAvailable"},
        {QZ::AnnotationParams::isSideLoaded, "isSideLoaded"},
        {QZ::BookmarkParams::id, "qz_id_field"},
        {QZ::BookmarkParams::isSideLoaded, "isSideLoaded"},
        {QZ::ReadingPositionParams::id, "qz_id_field"},
        {QZ::ReadingPositionParams::modified, "qz_modified"},
        {QZ::ReadingPositionParams::isSideloaded, "qz_sideloaded"},
        {QZ::ListItemParams::sideLoaded, "sideLoaded"},
        {QZ::StoreProductParams::isLendable, "isLendable"},
        {QZ::CategoryParams::parameterType, "parameter_type"},
        {QZ::ProductParams::assetPath, "AssetPath"},
        {QZ::AccountInfoParams::securityQId, "id"},
        {QZ::AccountInfoParams::securityQuestion, "question"},
        {QZ::AccountInfoParams::securityQuestionAnswer, "answer"},
        {QZ::PaymentTypeParams::_default, "default"},
        {QZ::SecurityQuestionParams::id, "id"},
        {QZ::SchoolParams::id, "id"},
        {QZ::CuratedListParams::id, "id"},
        {QZ::RetailDetailsParams::averageRating, "average_rating"},
        {QZ::RetailDetailsParams::listPrice, "list_price"},
        {QZ::RetailDetailsParams::memberPrice, "member_price"},
        {QZ::RetailDetailsParams::onlinePrice, "online_price"},
        {QZ::RetailDetailsParams::ratingCount, "rating_count"},
        {QZ::RetailDetailsParams::salesRank, "sales_rank"},
        {QZ::RetailDetailsParams::sampleEAN, "sample_ean"},
        {QZ::LendingStatusParams::lendingState, "State"},
        {QZ::LendingStatusParams::message, "Message"},
        {QZ::LendingStatusParams::isLendable, "Lendable"},
        {QZ::LendingStatusParams::lender, "Lender"},
        {QZ::LendingStatusParams::lendee, "Lendee"},
        {QZ::LendingStatusParams::startDate, "LendStart"},
        {QZ::LendingStatusParams::endDate, "LendEnd"},
        {QZ::LendingStatusParams::offerEnd, "OfferEnd"},
        {QZ::LendingStatusParams::expirationDate, "ExpirationDate"},
        {QZ::CreditCardParams::Address1, "addr1"},
        {QZ::CreditCardParams::Address2, "addr2"},
        {QZ::ProductFormats::KIVObook, "KIVObook (eBook)"},
        {QZ::ProductFormats::KIVOnewspaper, "KIVOnewspaper (eNewspaper)"},
        {QZ::ProductFormats::KIVOmagazine, "KIVOmagazine (eMagazine)"},
        {QZ::ProductFormatCodes::KIVObook, "B7"},
        {QZ::ProductFormatCodes::KIVOnewspaper, "B8"},
        {QZ::ProductFormatCodes::KIVOmagazine, "B9"},
        {QZ::StoreProductType::MAGAZINE, "emag"},
        {QZ::StoreProductType::BLOG, "webpub"},
        {QZ::StoreProductType::NEWSPAPER, "enews"},
        {QZ::StoreProductType::BOOK, "ebook"},
        {QZ::StoreProductType::ALL, "all"},
        {QZ::SearchType::TITLE, "TTL"},
        {QZ::SearchType::CONTRIBUTOR, "ATH"},
        {QZ::SearchType::PUBLISHER, "PBL"},
        {QZ::SearchType::KEYWORD, "wrd"},
        {QZ::SearchType::CATEGORY, "wrd"},
        {QZ::SearchType::SYNOPSIS, "wrd"},
        {QZ::SearchType::ALL, "wrd"},
        {QZ::StoreSortOrder::SALES_RANK_ASC, "SA"},
        {QZ::StoreSortOrder::SALES_RANK_DESC, "SD"},
        {QZ::StoreSortOrder::PRICE_ASC, "PA"},
        {QZ::StoreSortOrder::PRICE_DESC, "PD"},
        {QZ::StoreSortOrder::TITLE_ASC, "TA"},
        {QZ::StoreSortOrder::TITLE_DESC, "TD"},
        {QZ::StoreSortOrder::PUBLICATION_DATE_ASC, "DA"},
        {QZ::StoreSortOrder::PUBLICATION_DATE_DESC, "DD"},
        {QZ::StoreSortOrder::ALL, "R"},
        // A sample of the plain ones, which the macro writes from the name itself.
        {QZ::LibraryProductParams::dateOfCurrentIssue, "dateOfCurrentIssue"},
        {QZ::AnnotationPositionParams::endAbsOffset, "endAbsOffset"},
        {QZ::ListParams::modified_time, "modified_time"},
    };
    for (const Name& name : names) {
        // Compares contents, as the left side is a std::string. A failure prints both texts but
        // not the constant's name, so look the expected text up in the table.
        EXPECT_EQ(name.constant, name.text);
    }
}

// Most rows construct a view and ask for its table, which checks the class together with its name;
// the last four rows read the ObjectTypes constant directly. Class and table names differ in
// places, as with ReadingPosition and "ReadPositionV1" or StoreProduct and "ProductV2". The
// spelling counts letter for letter, "AnnotationPostitionV1" included, because another spelling
// would name another table.
TEST(NamesTest, TableOfEveryRecordKind) {
    const Name tables[] = {
        {QZ::LibraryItem("x").GetTableName(), "LibraryItemV2"},
        {QZ::LibraryItemState("x").GetTableName(), "LibraryItemStateV2"},
        {QZ::LibraryProduct("x").GetTableName(), "LibraryProductV2"},
        {QZ::Contributor("x").GetTableName(), "ContributorV1"},
        {QZ::Image("x").GetTableName(), "ImageV1"},
        {QZ::ImagePair("x").GetTableName(), "ImagePairV1"},
        {QZ::ExtrasInfo("x").GetTableName(), "ExtrasInfoV1"},
        {QZ::LendPartyInfo("x").GetTableName(), "LendPartyInfo"},
        {QZ::Annotation("x").GetTableName(), "AnnotationV1"},
        {QZ::AnnotationPosition("x").GetTableName(), "AnnotationPostitionV1"},
        {QZ::Link("x").GetTableName(), "LinkV1"},
        {QZ::Bookmark("x").GetTableName(), "BookMarkV1"},
        {QZ::ReadingPosition("x").GetTableName(), "ReadPositionV1"},
        {QZ::StoreProduct("e", "x").GetTableName(), "ProductV2"},
        {QZ::EditorialReview("x").GetTableName(), "editorial_review"},
        {QZ::Category("x").GetTableName(), "category"},
        {QZ::ObjectTypes::SupportContactInfo, "SupportContactInfoV1"},
        {QZ::ObjectTypes::Titles, "qzr_titles"},
        {QZ::ObjectTypes::List, "ListSyncV1"},
        {QZ::ObjectTypes::ListItem, "ListItemSyncV1"},
    };
    for (const Name& table : tables) {
        EXPECT_EQ(table.constant, table.text);
    }
    // A view turned into another kind keeps its identifier.
    QZ::Annotation note(QZ::Bookmark("same"));
    // The table comes from the class converted to and the identifier from the source, so the
    // result points at an annotation row named "same", not at the bookmark's row.
    EXPECT_EQ(note.GetTableName(), "AnnotationV1");
    EXPECT_EQ(note.GetID(), "same");
}

// These texts are stored in the p_fieldname column of the link rows and tell apart the links of
// one parent. An annotation, for instance, reaches its position through "rmsdkPostion" and its
// link record through "link". Under another text the existing link rows would no longer match.
// Mind the near twins "item" and "items", "image" and "images".
TEST(NamesTest, LinkFields) {
    const Name fields[] = {
        {QZ::LinkFields::item, "item"},
        {QZ::LinkFields::info, "info"},
        {QZ::LinkFields::image, "image"},
        {QZ::LinkFields::extrasInfo, "extrasInfo"},
        {QZ::LinkFields::contributors, "contributors"},
        {QZ::LinkFields::titles, "titles"},
        {QZ::LinkFields::smallImage, "smallImage"},
        {QZ::LinkFields::largeImage, "largeImage"},
        {QZ::LinkFields::rmsdkPostion, "rmsdkPostion"},
        {QZ::LinkFields::link, "link"},
        {QZ::LinkFields::items, "items"},
        {QZ::LinkFields::images, "images"},
    };
    for (const Name& field : fields) {
        EXPECT_EQ(field.constant, field.text);
    }
}

// Another unit's static initialiser may read the constants.
const std::string g_readAtStartUp = QZ::AnnotationParams::id + "/" + QZ::ObjectTypes::Annotation;

// The string above is built before main runs, and C++ leaves the order of initialisation between
// translation units open. The constants must therefore be ready without relying on that order. If
// they were ordinary globals with constructors in another unit, this could pass in one link order
// and fail in the next.
TEST(NamesTest, ReadableDuringStaticInitialisation) {
    // Both halves matter: they come from different families of constants, and either one not yet
    // initialised would spoil the joined text.
    EXPECT_EQ(g_readAtStartUp, "qz_id_field/AnnotationV1");
}

}  // namespace
