// One reply (or synchronised record) of each family of the schema, built, serialised, parsed and
// read back; and replies that lack required fields, which parse partially and say what they lack.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SchemaTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"
#include "accounts/KivoStudy.pb.h"
#include "accounts/Lending.pb.h"
#include "accounts/Purchase.pb.h"
#include "community/CommunityList.pb.h"
#include "community/QZTinyUrl.pb.h"
#include "extras/extras.pb.h"
#include "product/ProductInfo.pb.h"
#include "product/ProductInfoV2.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Builds one filled message per schema family, sends it through schematest::RoundTrip and checks
// the copy that comes back. A second table holds messages with required fields left out and
// compares the runtime's list of missing paths before and after the trip. Both tables keep
// generated types behind the Message base class, so one loop per table can drive them. The Fill
// and Make helpers are shared between cases, so a value changed in one of them can alter the
// result of several families.
struct ReplyCase {
    // Used only as the trace label, so a failure in the shared loop tells which family it came
    // from.
    std::string family;
    // Makes a fresh message on each call and hands its ownership to the caller.
    std::function<std::unique_ptr<Message>()> build;
    // Receives the parsed copy rather than the message that was built, so a passing check also
    // speaks for the encoding.
    std::function<void(const Message&)> check;
};

// Turns a typed pair of fill and check into an untyped ReplyCase. T is named at each call, which
// lets the generic lambdas of the table convert to these std::function parameters; it could not be
// deduced from a lambda.
template <class T>
ReplyCase Case(std::string family, std::function<void(T&)> fill,
               std::function<void(const T&)> check) {
    // Both lambdas capture by value, so the case stays usable after this function's parameters are
    // gone. The static_cast in the second one has no run-time check: whoever calls check must pass
    // a T, which the test loop ensures by comparing descriptors first.
    return {std::move(family),
            [fill] {
                auto message = std::make_unique<T>();
                fill(*message);
                return std::unique_ptr<Message>(std::move(message));
            },
            [check](const Message& m) { check(static_cast<const T&>(m)); }};
}

// Every field set anywhere in the message appears by its schema name in the text form.
void ExpectTextNamesSetFields(const Message& message, const std::string& text) {
    // ListFields reports only what is present: singular fields that were set and repeated fields
    // with at least one element. Unset fields are therefore not expected in the text.
    std::vector<const FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        // The recursion passes the same full text down, because nested messages are printed inside
        // their parent's text. The search is for the schema spelling, such as expiryTime, not for
        // the lower-case accessor name.
        EXPECT_NE(text.find(field->name()), std::string::npos) << field->full_name();
        // Scalars and enums have nothing below them; only message fields are descended into.
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
            continue;
        }
        const auto* reflection = message.GetReflection();
        // Reflection has separate accessors for the two shapes: GetMessage is for singular fields
        // only, and a repeated field must be read element by element through its index.
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                ExpectTextNamesSetFields(reflection->GetRepeatedMessage(message, field, i), text);
            }
        } else {
            ExpectTextNamesSetFields(reflection->GetMessage(message, field), text);
        }
    }
}

// Gives the image all it needs to count as complete. imageType is a required field, so leaving it
// out would make each message that contains the image uninitialised too.
void FillImage(productinfo::ImageV1* image, const std::string& url) {
    image->set_url(url);
    image->set_height(800);
    image->set_width(600);
    image->set_imagetype(commons::LARGE_IMAGE);
}

// Fills the extras block so that it is complete, icons included, which are required here. Other
// code depends on the details: the product V2 check expects two supported device versions, the
// sync V2 check reads the footprint back, and one incomplete case starts from this block and
// removes the icons.
void FillExtras(extras::ExtrasInfoV1* info) {
    info->set_versioncode(3);
    info->set_versionname("1.2");
    info->set_versiondate(1690000000000LL);
    // The mutable_ calls create the nested messages on first use and mark them present, which is
    // what satisfies the required icons field.
    FillImage(info->mutable_icons()->mutable_smallimage(), "https://img.example/icon-s.png");
    FillImage(info->add_screenshots()->mutable_largeimage(), "https://img.example/shot.png");
    info->add_supporteddeviceversions("2.1");
    info->add_supporteddeviceversions("3.0");
    info->set_requiresconnectivity(true);
    info->mutable_supportinfo()->set_email("help@example.com");
    // 50 * 1024 * 1024 = 52428800; the sync V2 check repeats this number, so the two must change
    // together.
    info->set_footprint(52428800);
    info->set_trialtype("days");
}

// Fills a complete library product for the sync, lending, extras and community cases. Only the ean
// varies between callers.
void FillLibraryProduct(productinfo::LibraryProductV2* product, const std::string& ean) {
    product->set_ean(ean);
    product->set_producttype(productinfo::EBOOK);
    // Each add_ call appends, so the product ends with two titles, the count the sync V2 check
    // expects.
    product->add_titles("The Long Title");
    product->add_titles("Subtitle");
    auto* author = product->add_contributors();
    author->set_firstname("Ada");
    // The last name is required on a contributor; the first name alone would leave the whole
    // product incomplete, as one of the incomplete cases shows.
    author->set_lastname("Lowe");
    author->set_role("Author");
    FillImage(product->mutable_image()->mutable_smallimage(), "https://img.example/s.jpg");
    FillExtras(product->mutable_extrasinfo());
    product->mutable_rentaloptions()->set_digitalrent("rent-30");
    // 4.5 has an exact binary form, so the float survives the trip without rounding.
    product->set_avgrating(4.5f);
    product->set_subauthdisctype("percent");
}

// Wraps a record in a sync item. The record travels as already serialised bytes in data, so the
// item does not carry its C++ type: a reader has to know which message to parse, LibraryV2 or
// AnnotationV1 in the cases below.
qzsync::SyncItem MakeItem(qzsync::SyncCategoryType category, qzsync::SyncAction action,
                          const Message& data) {
    qzsync::SyncItem item;
    item.set_luid("luid-1");
    item.set_guid("guid-1");
    item.set_modtime(1690000000000LL);
    // The partial form writes the record even if required fields are missing. The outer message's
    // IsInitialized does not look inside these bytes, so a gap in the record would not show up
    // there.
    item.set_data(data.SerializePartialAsString());
    item.set_categorytype(category);
    item.set_action(action);
    return item;
}

// Builds a library record with both halves, the state and the entry, using the same ean and
// delivery id in each. Tests that need only the state clear the entry afterwards.
qzsync::LibraryV2 MakeLibrary() {
    qzsync::LibraryV2 library;
    // The pointer refers to a part owned by library; it must not be freed or kept beyond the life
    // of that message.
    auto* state = library.mutable_state();
    state->set_ean("9780000000001");
    state->set_deliveryid(555);
    state->set_status(qzsync::ARCHIVED);
    state->set_lendstatus(qzsync::BORROWED);
    // This enum and the one set on the entry below are different types for the same idea. The sync
    // V2 check compares them as integers, so the two values chosen here must have equal numbers.
    state->set_purchasestatus(qzsync::ACTIVE_STATUS);
    state->set_lastreadpositionmodtime(1690000000001LL);
    auto* party = state->mutable_info();
    // The lending case unpacks the record from its sync item and looks for this id, which proves
    // that the nested bytes survived.
    party->set_lendid("lend-9");
    party->set_started(1);
    party->set_expires(2);
    party->set_type(qzsync::LENDEE);
    auto* entry = library.mutable_library();
    FillLibraryProduct(entry->mutable_item(), "9780000000001");
    entry->set_dateadded(1680000000000LL);
    entry->set_purchasestatus(qzsync::STATUS_ACTIVE);
    entry->set_deliveryid(555);
    return library;
}

// Builds the table anew on each call. To add a family, append a Case with its message type named
// explicitly; its fill must set each required field, or the IsInitialized check of the loop fails.
std::vector<ReplyCase> ReplyCases() {
    std::vector<ReplyCase> cases;
    cases.push_back(Case<account::RegisterAccountDeviceResponseV1>(
        "account",
        [](auto& m) {
            m.mutable_account()->set_email("reader@example.com");
            m.mutable_account()->set_custid("C-100");
            m.mutable_account()->set_firstname("Ada");
            m.mutable_account()->set_lastname("Lowe");
            // This is 2^53 + 1, the first positive whole number a double cannot hold. If the id
            // passed through a double anywhere it would come back as 9007199254740992 and the
            // check would fail.
            m.mutable_account()->set_accountid(9007199254740993LL);
            m.mutable_accounttoken()->set_token("account-token");
            m.mutable_accounttoken()->set_duration(3600);
        },
        [](const auto& m) {
            EXPECT_EQ(m.account().accountid(), 9007199254740993LL);
            EXPECT_EQ(m.account().custid(), "C-100");
            EXPECT_EQ(m.accounttoken().token(), "account-token");
        }));
    cases.push_back(Case<device::DeviceAuthResponseV1>(
        "device",
        [](auto& m) {
            m.set_deviceid(42);
            m.mutable_devicetoken()->set_token("device-token");
            m.mutable_devicetoken()->set_tokenexpiretime("2030-01-01");
        },
        [](const auto& m) {
            EXPECT_EQ(m.deviceid(), 42);
            EXPECT_EQ(m.devicetoken().token(), "device-token");
        }));
    cases.push_back(Case<account::GetKivoStudyAccountResponseV1>(
        "study",
        [](auto& m) {
            auto* school = m.mutable_school();
            school->set_id(7);
            school->set_name("North High");
            school->set_state("NY");
            school->set_country("US");
            m.mutable_adobeaccount()->set_linkid(12);
            m.mutable_adobeaccount()->set_adobeid("reader@example.com");
        },
        [](const auto& m) {
            EXPECT_EQ(m.school().name(), "North High");
            EXPECT_EQ(m.adobeaccount().linkid(), 12);
        }));
    cases.push_back(Case<account::UrlsAndLicenseResponseV1>(
        "purchase: download addresses",
        [](auto& m) {
            m.set_deliveryid(555);
            auto* url = m.add_downloadurls();
            url->set_key("EPUB");
            url->set_url("https://dl.example/book.epub");
            m.set_environment("prod");
            m.set_ean("9780000000001");
        },
        [](const auto& m) {
            // An ASSERT inside the lambda leaves only the lambda. It keeps downloadurls(0) from
            // being read on an empty list, while the loop goes on with its text check and the next
            // family.
            ASSERT_EQ(m.downloadurls_size(), 1);
            EXPECT_EQ(m.downloadurls(0).url(), "https://dl.example/book.epub");
            EXPECT_EQ(m.environment(), "prod");
        }));
    cases.push_back(Case<account::PaymentMethodsResponseV1>(
        "purchase: payment cards",
        [](auto& m) {
            auto* card = m.add_paymenttype();
            card->set_cardnumber("************1111");
            card->set_cvs("123");
            card->set_expiredmonth(12);
            card->set_expiredyear(2030);
            card->set_type("VISA");
            // The schema field is called default, a C++ keyword, so the generated accessor gets a
            // trailing underscore. It is an int32, not a bool, hence the 1.
            card->set_default_(1);
            auto* address = m.add_address();
            address->set_address1("1 Main St");
            address->set_city("Springfield");
            address->set_state("IL");
            address->set_zipcode("62701");
            address->set_countrycode("US");
            address->set_checksum("abc");
        },
        [](const auto& m) {
            EXPECT_EQ(m.paymenttype(0).default_(), 1);
            EXPECT_EQ(m.paymenttype(0).cvs(), "123");
            EXPECT_EQ(m.address(0).checksum(), "abc");
        }));
    cases.push_back(Case<account::LendOfferAcceptedResponseV1>(
        "lending",
        [](auto& m) {
            m.set_ean("9780000000001");
            *m.add_items() = MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, MakeLibrary());
            m.set_environment("prod");
        },
        [](const auto& m) {
            ASSERT_EQ(m.items_size(), 1);
            qzsync::LibraryV2 library;
            // The item holds plain bytes, so the check has to parse them a second time, with the
            // same type that the builder serialised.
            ASSERT_TRUE(library.ParsePartialFromString(m.items(0).data()));
            EXPECT_EQ(library.state().info().lendid(), "lend-9");
        }));
    cases.push_back(Case<productinfo::ProductSynopsisResponseV1>(
        "product V1",
        [](auto& m) {
            m.set_ean("9780000000001");
            m.set_synopsis("A long synopsis.");
            m.set_hash("h1");
            m.set_expirytime(1700000000);
        },
        [](const auto& m) { EXPECT_EQ(m.synopsis(), "A long synopsis."); }));
    cases.push_back(Case<productinfo::ProductDetailsResponseV2>(
        "product V2",
        [](auto& m) {
            auto* p = m.mutable_product();
            p->set_ean("9780000000001");
            p->set_availableforsale(true);
            p->set_producttype(productinfo::EBOOK);
            // In proto2 an explicit false is a set value: it is written to the wire and satisfies
            // a required field, which leaving the setter out would not do.
            p->set_isrecentlyreleased(false);
            p->set_iscomingsoon(false);
            p->set_isbrowsable(true);
            p->set_islendable(true);
            p->set_isfreeproduct(false);
            p->set_onlineprice(9.99f);
            p->add_titles("The Long Title");
            p->add_contributors()->set_lastname("Lowe");
            auto* category = p->add_categories();
            // The category type is left unset on purpose of the check below, which reads its
            // declared default after the trip.
            category->set_id(1);
            category->set_name("Fiction");
            FillImage(p->mutable_images()->mutable_largeimage(), "https://img.example/l.jpg");
            FillExtras(p->mutable_extrasinfo());
            // The declared default of this field is true, so false is the value that shows whether
            // a set field was really carried; true would read the same if it had been lost.
            p->set_iscompatible(false);
            p->set_seriesid(8);
            m.set_hash("h2");
            m.set_expirytime(1700000000);
        },
        [](const auto& m) {
            EXPECT_FLOAT_EQ(m.product().onlineprice(), 9.99f);
            EXPECT_FALSE(m.product().iscompatible());
            // The builder never set this field, so the accessor returns its declared default.
            EXPECT_EQ(m.product().categories(0).categorytype(), productinfo::NULLCAT);
            // The two entries come from FillExtras.
            EXPECT_EQ(m.product().extrasinfo().supporteddeviceversions_size(), 2);
        }));
    cases.push_back(Case<extras::CheckForUpdateResponseV1>(
        "extras",
        [](auto& m) {
            m.set_updatecount(1);
            *m.add_items() = MakeItem(qzsync::LIBRARYOBJECT, qzsync::REPLACE, MakeLibrary());
        },
        [](const auto& m) { EXPECT_EQ(m.items(0).action(), qzsync::REPLACE); }));
    cases.push_back(Case<qzsync::SyncResponseV1>(
        "sync V1",
        [](auto& m) {
            auto* annotations = m.add_category();
            annotations->set_categorytype(qzsync::ANNOTATION);
            annotations->set_lastanchor(1234);
            annotations->set_continuationrequired(true);
            auto* bookmarks = m.add_category();
            bookmarks->set_categorytype(qzsync::BOOKMARK);
            bookmarks->set_lastanchor(99);
            // Both mutable_error calls reach the same nested message: the first creates it and the
            // second adds to it.
            bookmarks->mutable_error()->set_errorcode("SI0001");
            bookmarks->mutable_error()->set_errordesc("anchor out of date");
            auto* ack = m.add_acks();
            ack->set_luid("luid-2");
            ack->set_status(qzsync::ERROR_STATUS);
            ack->mutable_error()->set_errorcode("SI0002");
            ack->mutable_error()->set_errordesc("refused");
            // The note is a local message whose bytes are copied into the sync item below; the
            // check parses them back as the same type.
            qzsync::AnnotationV1 note;
            note.set_ean("9780000000001");
            note.set_created(1690000000000LL);
            note.mutable_rmsdkpostion()->set_startabsoffset("/6/4!/2/1:0");
            note.mutable_rmsdkpostion()->set_endabsoffset("/6/4!/2/1:20");
            note.mutable_link()->set_url("https://example.com");
            note.set_note("remember this");
            *m.add_items() = MakeItem(qzsync::ANNOTATION, qzsync::ADD, note);
        },
        [](const auto& m) {
            EXPECT_TRUE(m.category(0).continuationrequired());
            EXPECT_EQ(m.category(1).error().errorcode(), "SI0001");
            EXPECT_EQ(m.acks(0).status(), qzsync::ERROR_STATUS);
            qzsync::AnnotationV1 note;
            ASSERT_TRUE(note.ParsePartialFromString(m.items(0).data()));
            EXPECT_EQ(note.rmsdkpostion().startabsoffset(), "/6/4!/2/1:0");
            EXPECT_EQ(note.note(), "remember this");
        }));
    // This family replaces the whole message with the shared record instead of setting fields one
    // by one.
    cases.push_back(Case<qzsync::LibraryV2>(
        "sync V2", [](auto& m) { m = MakeLibrary(); },
        [](const auto& m) {
            EXPECT_EQ(m.state().status(), qzsync::ARCHIVED);
            // Two purchase-status enums, equal numbers.
            EXPECT_EQ(static_cast<int>(m.state().purchasestatus()),
                      static_cast<int>(m.library().purchasestatus()));
            EXPECT_EQ(m.library().item().titles_size(), 2);
            EXPECT_EQ(m.library().item().extrasinfo().footprint(), 52428800);
        }));
    cases.push_back(Case<community::ListSyncV1>(
        "community",
        [](auto& m) {
            m.set_id(3);
            m.set_name("Holiday reading");
            m.set_category(community::SHELF);
            m.set_position(1);
            m.set_parentluid("parent-luid");
            auto* entry = m.add_items();
            FillLibraryProduct(entry->mutable_item(), "9780000000002");
            entry->set_ean("9780000000002");
            entry->set_listpos(1);
            entry->set_description("");
            entry->set_modified_time(1690000000000LL);
        },
        [](const auto& m) {
            EXPECT_EQ(m.category(), community::SHELF);
            EXPECT_EQ(m.items(0).listpos(), 1);
            // Presence is tested here, not content: the builder called the setter, and that fact
            // has to survive the trip.
            EXPECT_TRUE(m.items(0).has_description());
            // Neither this field nor sample was set, so both read their declared default, false.
            EXPECT_FALSE(m.items(0).sideloaded());
            EXPECT_FALSE(m.items(0).sample());
        }));
    cases.push_back(Case<community::CreateQZTinyUrlResponseV1>(
        "short link", [](auto& m) { m.set_tinyurl("https://qz.example/x1"); },
        [](const auto& m) { EXPECT_EQ(m.tinyurl(), "https://qz.example/x1"); }));
    return cases;
}

// Runs each case in a fixed order: the built message must be complete, then it makes the round
// trip, then the copy is compared as a whole, by the case's own check and through its text form.
TEST(ReplyFamilies, EachFamilyIsBuiltAndReadBack) {
    for (const ReplyCase& c : ReplyCases()) {
        SCOPED_TRACE(c.family);
        std::unique_ptr<Message> reply = c.build();
        EXPECT_TRUE(reply->IsInitialized()) << reply->InitializationErrorString();
        std::unique_ptr<Message> back = schematest::RoundTrip(*reply);
        // This must hold before the next steps: the comparison needs two messages of one type, and
        // check casts without testing. Being an ASSERT, a mismatch ends the whole test, so later
        // families are not run.
        ASSERT_EQ(back->GetDescriptor(), reply->GetDescriptor());
        // Equals also compares presence: a field set to its default on one side and unset on the
        // other counts as a difference.
        EXPECT_TRUE(MessageDifferencer::Equals(*reply, *back));
        c.check(*back);
        ExpectTextNamesSetFields(*back, back->DebugString());
    }
}

// One message with gaps and the exact text the runtime must give for them. Paths use schema names,
// a dot for nesting and an index for repeated fields, as in contributors[0].lastName; several
// paths are joined by a comma and a space.
struct IncompleteCase {
    std::string what;
    std::function<std::unique_ptr<Message>()> build;
    std::string missing;  // the runtime's list of missing fields
};

std::vector<IncompleteCase> IncompleteCases() {
    std::vector<IncompleteCase> cases;
    // Nothing inside product is listed, because an absent optional message is not searched for
    // missing fields.
    cases.push_back({"product details without hash and expiry",
                     [] {
                         auto m = std::make_unique<productinfo::ProductDetailsResponseV2>();
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "hash, expiryTime"});
    cases.push_back({"product without its price",
                     [] {
                         auto m = std::make_unique<productinfo::ProductDetailsResponseV2>();
                         m->set_hash("h");
                         m->set_expirytime(1);
                         // Touching product makes it present, and from then on its own required
                         // fields count. All are set below except the price, so exactly one path
                         // is reported.
                         auto* p = m->mutable_product();
                         p->set_ean("1");
                         p->set_availableforsale(true);
                         p->set_producttype(productinfo::EBOOK);
                         p->set_isrecentlyreleased(true);
                         p->set_iscomingsoon(false);
                         p->set_isbrowsable(true);
                         p->set_islendable(false);
                         p->set_isfreeproduct(false);
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "product.onlinePrice"});
    cases.push_back({"library product whose extras lack icons",
                     [] {
                         auto m = std::make_unique<qzsync::LibraryItemV2>();
                         FillLibraryProduct(m->mutable_item(), "1");
                         // Starts from a complete product and removes one part, so the only gap is
                         // three levels down and the path has to name each level.
                         m->mutable_item()->mutable_extrasinfo()->clear_icons();
                         m->set_dateadded(1);
                         m->set_purchasestatus(qzsync::STATUS_ACTIVE);
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "item.extrasInfo.icons"});
    cases.push_back({"contributor without a last name",
                     [] {
                         auto m = std::make_unique<productinfo::LibraryProductV2>();
                         m->set_ean("1");
                         m->set_producttype(productinfo::ENEWS);
                         // The new contributor is element 0, which gives the index in the expected
                         // path.
                         m->add_contributors()->set_firstname("Ada");
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "contributors[0].lastName"});
    cases.push_back({"sync category without an anchor",
                     [] {
                         auto m = std::make_unique<qzsync::SyncResponseV1>();
                         m->add_category()->set_categorytype(qzsync::LIST);
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "category[0].lastAnchor"});
    cases.push_back({"library sent with state only, state without delivery id",
                     [] {
                         auto m = std::make_unique<qzsync::LibraryV2>();
                         // Only the state is created. The expected list says nothing about the
                         // entry, which shows that a library without it is acceptable.
                         m->mutable_state()->set_ean("1");
                         return std::unique_ptr<Message>(std::move(m));
                     },
                     "state.deliveryId"});
    cases.push_back({"short link without the link",
                     [] {
                         return std::unique_ptr<Message>(
                             std::make_unique<community::CreateQZTinyUrlResponseV1>());
                     },
                     "tinyUrl"});
    return cases;
}

// Shows that gaps do not stop a message from travelling: the partial copy equals the original and
// reports the same missing paths. The lists are compared as whole strings, so order and separator
// matter too.
TEST(ReplyFamilies, MissingRequiredFieldsParsePartiallyAndAreNamed) {
    for (const IncompleteCase& c : IncompleteCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message = c.build();
        EXPECT_EQ(message->InitializationErrorString(), c.missing);
        std::unique_ptr<Message> back = schematest::RoundTrip(*message);
        EXPECT_TRUE(MessageDifferencer::Equals(*message, *back));
        // Asked of the copy, this shows that parsing neither filled a gap nor lost a field that
        // was set.
        EXPECT_EQ(back->InitializationErrorString(), c.missing);
    }
}

// A library entry the client sends carries its state only: its encoding has no field 2.
TEST(ReplyFamilies, LibrarySentWithStateOnlyHasNoEntryField) {
    // Starts from the full record, so its state is complete and only the entry is taken away.
    qzsync::LibraryV2 library = MakeLibrary();
    library.clear_library();
    const std::string bytes = library.SerializePartialAsString();
    ASSERT_FALSE(bytes.empty());
    // The tag byte is the field number shifted left by three, plus the wire type: (1 << 3) | 2 =
    // 0x0a. The entry, as field 2, would begin with (2 << 3) | 2 = 0x12.
    EXPECT_EQ(bytes[0], '\x0a');  // field 1, length-delimited
    qzsync::LibraryV2 back;
    ASSERT_TRUE(back.ParsePartialFromString(bytes));
    // The first byte shows only that the state leads; parsing the bytes back shows that no entry
    // follows it.
    EXPECT_FALSE(back.has_library());
    EXPECT_TRUE(back.IsInitialized());
}

}  // namespace
