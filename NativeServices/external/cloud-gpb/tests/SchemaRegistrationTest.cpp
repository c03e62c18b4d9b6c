// The schema as the runtime holds it after start-up registration: the files, their packages and
// imports, the message and enum counts, the default instances and the declared defaults.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CloudSchema.h"
#include "common/Common.pb.h"
#include "community/CommunityList.pb.h"
#include "envelope/envelope.pb.h"
#include "product/ProductInfo.pb.h"
#include "product/ProductInfoV2.pb.h"
#include "sync/sync2.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

// Compares the descriptors held by the protobuf runtime with tables written by hand: files,
// defaults, unusual fields and free numbers. RegisterCloudSchema supplies the file list and is
// called before the generated pool is searched by name, either directly or through SchemaField.
// The file table is matched by position, so its order is part of the expectation. A change to the
// schema has to be repeated in the tables and in the fixed totals, or these tests fail.
struct ExpectedFile {
    const char* name;
    const char* package;
    // Direct imports only, in the order in which the schema file declares them.
    std::vector<std::string> imports;
    // Counts top-level messages; the conventions test makes sure that there are no nested ones to
    // add.
    int messages;
    int enums;
};

// The expected files in registration order, each import standing before the file that needs it.
// For example, extras.proto comes before ProductInfoV2.proto, which imports it. Insert a new file
// at the place where it is registered, not at the end by habit.
const std::vector<ExpectedFile>& ExpectedFiles() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<ExpectedFile> files = {
        {"common/Common.proto", "commons", {}, 6, 1},
        {"notification/notification.proto", "notification", {}, 7, 1},
        {"envelope/envelope.proto",
         "envelope",
         {"common/Common.proto", "notification/notification.proto"},
         6,
         0},
        {"product/ProductInfo.proto", "productinfo", {"common/Common.proto"}, 34, 4},
        {"sync/sync.proto", "qzsync", {"product/ProductInfo.proto"}, 16, 8},
        {"accounts/Account.proto", "account", {"common/Common.proto"}, 31, 0},
        {"accounts/Device.proto", "device", {"common/Common.proto"}, 6, 0},
        {"accounts/KivoStudy.proto", "account", {}, 12, 0},
        {"accounts/Purchase.proto",
         "account",
         {"common/Common.proto", "sync/sync.proto", "product/ProductInfo.proto"},
         31,
         1},
        {"accounts/Lending.proto",
         "account",
         {"common/Common.proto", "sync/sync.proto", "product/ProductInfo.proto"},
         11,
         0},
        {"extras/extras.proto",
         "extras",
         {"common/Common.proto", "product/ProductInfo.proto", "sync/sync.proto"},
         4,
         0},
        {"product/ProductInfoV2.proto",
         "productinfo",
         {"product/ProductInfo.proto", "extras/extras.proto"},
         14,
         0},
        {"sync/sync2.proto", "qzsync", {"sync/sync.proto", "product/ProductInfoV2.proto"}, 9, 2},
        {"community/QZTinyUrl.proto", "community", {"common/Common.proto"}, 2, 0},
        {"community/CommunityList.proto",
         "community",
         {"common/Common.proto", "product/ProductInfoV2.proto"},
         21,
         4},
    };
    return files;
}

// Calls visit for every message of every schema file.
void ForEachMessage(const std::function<void(const Descriptor*)>& visit) {
    // Walks top-level messages only. That covers the whole schema because the conventions test
    // demands a nested type count of zero; a nested message would be passed over here.
    for (const FileDescriptor* file : QZSchema::RegisterCloudSchema()) {
        for (int m = 0; m < file->message_type_count(); ++m) {
            visit(file->message_type(m));
        }
    }
}

// A field of the registered schema by its full name.
const FieldDescriptor* SchemaField(const char* fullName) {
    // Registration comes first so that the search below does not depend on which test ran earlier.
    QZSchema::RegisterCloudSchema();
    // The name must match the schema exactly, capitals included. An unknown name gives null, so
    // callers assert on the result before using it.
    return DescriptorPool::generated_pool()->FindFieldByName(fullName);
}

// Copies the names of the direct imports in declared order, ready to be compared as a vector with
// the table.
std::vector<std::string> ImportsOf(const FileDescriptor* file) {
    std::vector<std::string> out;
    for (int i = 0; i < file->dependency_count(); ++i) {
        out.push_back(file->dependency(i)->name());
    }
    return out;
}

TEST(SchemaRegistration, FilesArePooledUnderTheirRelativeNamesInImportOrder) {
    const auto& files = QZSchema::RegisterCloudSchema();
    const auto& expected = ExpectedFiles();
    // Both sizes are asserted before the loop, because it indexes the three lists with one
    // counter.
    ASSERT_EQ(files.size(), expected.size());
    ASSERT_EQ(QZSchema::CloudSchemaFileNames().size(), expected.size());
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    int messages = 0;
    int enums = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const FileDescriptor* file = files[i];
        EXPECT_EQ(file->name(), expected[i].name);
        EXPECT_EQ(QZSchema::CloudSchemaFileNames()[i], expected[i].name);
        // Compares pointers, not content: the pool must hold the very descriptor that registration
        // returned.
        EXPECT_EQ(pool->FindFileByName(expected[i].name), file);
        EXPECT_EQ(file->package(), expected[i].package);
        // Vector equality includes order, so swapping two imports fails just as a missing one
        // does.
        EXPECT_EQ(ImportsOf(file), expected[i].imports);
        EXPECT_EQ(file->message_type_count(), expected[i].messages);
        EXPECT_EQ(file->enum_type_count(), expected[i].enums);
        messages += file->message_type_count();
        enums += file->enum_type_count();
    }
    // The per-file numbers of the table add up to these totals. Changing a count there means
    // changing the total here as well.
    EXPECT_EQ(messages, 210);
    EXPECT_EQ(enums, 21);
}

// Compares addresses: a second call has to return the same list object, not an equal one built
// again.
TEST(SchemaRegistration, IsIdempotent) {
    const auto* first = &QZSchema::RegisterCloudSchema();
    EXPECT_EQ(first, &QZSchema::RegisterCloudSchema());
}

// The conventions every file keeps; the object store's reflection relies on them.
TEST(SchemaRegistration, FilesKeepTheSchemaConventions) {
    for (const FileDescriptor* file : QZSchema::RegisterCloudSchema()) {
        SCOPED_TRACE(file->name());
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        // SPEED is also what protobuf assumes when a file does not state the option, so a file may
        // satisfy this without mentioning it.
        EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
        EXPECT_EQ(file->service_count(), 0);
        EXPECT_EQ(file->extension_count(), 0);
    }
    ForEachMessage([](const Descriptor* message) {
        SCOPED_TRACE(message->full_name());
        // ForEachMessage and the message totals both rest on this rule.
        EXPECT_EQ(message->nested_type_count(), 0);
        EXPECT_EQ(message->enum_type_count(), 0);
        EXPECT_EQ(message->oneof_decl_count(), 0);
        EXPECT_EQ(message->extension_range_count(), 0);
        for (int f = 0; f < message->field_count(); ++f) {
            // Repeated numeric fields in proto2 are unpacked unless the schema asks for packing,
            // so this catches an added packed option, which would change the bytes on the wire.
            EXPECT_FALSE(message->field(f)->is_packed()) << message->field(f)->name();
        }
    });
}

// Every message has its default instance in the generated factory, and a singular message
// field of a default instance reads as the default instance of the field's type.
TEST(SchemaRegistration, DefaultInstancesAreRegistered) {
    MessageFactory* factory = MessageFactory::generated_factory();
    for (const FileDescriptor* file : QZSchema::RegisterCloudSchema()) {
        for (int m = 0; m < file->message_type_count(); ++m) {
            const Descriptor* message = file->message_type(m);
            const google::protobuf::Message* prototype = factory->GetPrototype(message);
            // An ASSERT, since the prototype is dereferenced straight away.
            ASSERT_NE(prototype, nullptr) << message->full_name();
            EXPECT_EQ(prototype->GetDescriptor(), message);
            const auto* reflection = prototype->GetReflection();
            for (int f = 0; f < message->field_count(); ++f) {
                const FieldDescriptor* field = message->field(f);
                // Only singular message fields have a default instance to read; GetMessage may not
                // be called on a repeated or scalar field.
                if (field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
                    continue;
                }
                // Compares addresses. Reading an unset message field creates nothing: it returns
                // the shared default instance of the field's type, the same object the factory
                // hands out as its prototype.
                EXPECT_EQ(&reflection->GetMessage(*prototype, field),
                          factory->GetPrototype(field->message_type()))
                    << field->full_name();
            }
        }
    }
    // The same rule seen through a generated accessor instead of reflection, and across two schema
    // files.
    EXPECT_EQ(&envelope::EnvelopeResponseV1::default_instance().error(),
              &commons::Error::default_instance());
}

// What an unset field reads as: the declared default where the schema declares one, else the
// enum's first value (which is not always 0).
struct DefaultCase {
    const char* field;  // full name
    // Tells a written default from an implied one. A bool declared false reads the same as one
    // with no declaration, so the value alone could not show the difference.
    bool declared;
    int64_t value;  // bool as 0/1, enum by number
};

// The first eight rows declare a default; the others fall back on the first value of their enum,
// such as 11 for the type of UrlsAndLicenseRequestV1. Rows may name only bool or enum fields,
// because the test reads anything that is not a bool as an enum.
const DefaultCase kDefaults[] = {
    {"commons.BasicResponse.isError", true, 0},
    {"community.ListItemSyncV1.sideLoaded", true, 0},
    {"community.ListItemSyncV1.sample", true, 0},
    {"productinfo.ProductV2.isCompatible", true, 1},
    {"productinfo.ProductV1.frequency", true, 1},
    {"productinfo.LibraryProductV1.frequency", true, 1},
    {"productinfo.CategoryV1.productType", true, -1},
    {"productinfo.CategoryV1.categoryType", true, -1},
    {"productinfo.ProductV1.productType", false, 1},
    {"productinfo.CuratedDataItemV1.department", false, 1},
    {"qzsync.LibraryItemStateV2.status", false, 1},
    {"qzsync.LibraryItemStateV2.purchaseStatus", false, 1},
    {"qzsync.LibraryItemV2.purchaseStatus", false, 1},
    {"account.UrlsAndLicenseRequestV1.type", false, 11},
    {"notification.notificationV1.category", false, 0},
    {"community.CreateListResponseV1.status", false, 1},
};

// Reads each field from the prototype of its message, where nothing has been set, so the value
// seen can come only from the schema.
TEST(SchemaRegistration, UnsetFieldsReadTheirDefaults) {
    for (const DefaultCase& c : kDefaults) {
        SCOPED_TRACE(c.field);
        const FieldDescriptor* field = SchemaField(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->has_default_value(), c.declared);
        const google::protobuf::Message* prototype =
            MessageFactory::generated_factory()->GetPrototype(field->containing_type());
        const auto* reflection = prototype->GetReflection();
        // A default is returned without the field counting as present.
        EXPECT_FALSE(reflection->HasField(*prototype, field));
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
            EXPECT_EQ(reflection->GetBool(*prototype, field), c.value != 0);
        } else {
            // Enums are compared by number, which lets one table serve different enum types,
            // negative values included.
            EXPECT_EQ(reflection->GetEnumValue(*prototype, field), c.value);
        }
    }
    // The generated accessors agree with reflection.
    EXPECT_TRUE(productinfo::ProductV2().iscompatible());
    EXPECT_EQ(productinfo::CategoryV1().categorytype(), productinfo::NULLCAT);
    EXPECT_EQ(qzsync::LibraryItemStateV2().status(), qzsync::ACTIVE);
}

// Eight rows of kDefaults are marked as declared and are checked one by one; finding exactly eight
// in the whole schema shows that no other field has a default. A ninth would fail here even if
// nobody added it to the table.
TEST(SchemaRegistration, OnlyTheEightKnownFieldsDeclareADefault) {
    int declared = 0;
    ForEachMessage([&declared](const Descriptor* message) {
        for (int f = 0; f < message->field_count(); ++f) {
            declared += message->field(f)->has_default_value() ? 1 : 0;
        }
    });
    EXPECT_EQ(declared, 8);
}

// Names, numbers and types that look like slips but are what the service speaks.
struct FieldCase {
    const char* field;  // full name
    int number;
    FieldDescriptor::Label label;
    const char* type;  // scalar type name or full name of the message or enum
};

// Short names that keep the rows of the table below readable.
constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;

// Fields are looked up by these exact names, so a tidied spelling in the schema, such as
// PurchaseStatus for PurchasetStatus, fails the test. The capitals differ on purpose of the check
// as well: listpos stands beside listName.
const FieldCase kOddFields[] = {
    {"notification.addnotificationV1.description", 4, kOptional, "string"},
    {"account.CreateAccountRequestV1.securityQuestionId", 5, kRequired, "int32"},
    {"account.IsEmailAvailableResponseV1.isAvailable", 1, kRequired, "int32"},
    {"account.PaymentTypeV1.default", 9, kOptional, "int32"},
    {"account.PaymentTypeV1.cvs", 5, kOptional, "string"},
    {"account.GetGiftCardRequestV1.showAll", 2, kOptional, "bool"},
    {"account.GCPaymentResponseV1.amountAvailable", 2, kOptional, "float"},
    {"account.LendOfferRequestV2.recipientEmail", 2, kRequired, "string"},
    {"account.LendOfferReturnedResponseV1.items", 3, kOptional, "qzsync.SyncItem"},
    {"account.SetSchoolRequestV1.schoolID", 1, kRequired, "int32"},
    {"account.RedeemAccessCodeRequestV1.accesscode", 1, kRequired, "string"},
    {"device.EndpointGetPassPhraseRequestV1.uniqueid", 1, kRequired, "string"},
    {"qzsync.AnnotationV1.rmsdkPostion", 8, kOptional, "qzsync.AnnotationPostitionV1"},
    {"qzsync.LibraryItemV1.purchaseStatus", 3, kRequired, "qzsync.PurchasetStatus"},
    {"qzsync.LibraryItemStateV1.status", 4, kOptional, "qzsync.DisplaytStatus"},
    {"qzsync.LibraryItemStateV2.purchaseStatus", 10, kOptional, "qzsync.PurchaseStatus"},
    {"qzsync.LibraryItemStateV2.lastReadPositionModTime", 15, kOptional, "int64"},
    {"community.ListItemSyncV1.listpos", 3, kRequired, "int32"},
    {"community.ListItemSyncV1.modified_time", 5, kOptional, "int64"},
    {"community.UserListV1.listName", 2, kRequired, "string"},
    {"community.UpdateListRequestV1.listName", 2, kRequired, "string"},
    {"community.UpdateListItemsResponseV1.totalCount", 1, kRequired, "int64"},
    {"productinfo.LibraryProductV2.rentalOptions", 27, kOptional,
     "productinfo.RentalExtensionInfoV1"},
    {"productinfo.ProductV2.subAuthCsPhone", 47, kOptional, "string"},
    {"productinfo.ProductV2.promotionId", 55, kOptional, "string"},
    {"productinfo.ProductDetailsListRequestV1.ean", 1, kRequired, "productinfo.eanList"},
    {"productinfo.ImageV1.imageType", 5, kRequired, "commons.ImageType"},
};

// Checks number, label and type of each listed field, then that certain numbers are still unused,
// then a few message names.
TEST(SchemaRegistration, OddlyNamedAndNumberedFieldsStandAsTheServiceHasThem) {
    for (const FieldCase& c : kOddFields) {
        SCOPED_TRACE(c.field);
        const FieldDescriptor* field = SchemaField(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), c.number);
        EXPECT_EQ(field->label(), c.label);
        // For messages and enums type_name() gives only the kind, "message" or "enum", so the full
        // name is taken from the type's own descriptor. For imageType this yields
        // commons.ImageType, while a scalar falls through to a name like int32.
        std::string type = field->message_type() ? field->message_type()->full_name()
                           : field->enum_type()  ? field->enum_type()->full_name()
                                                 : field->type_name();
        EXPECT_EQ(type, c.type);
    }
    // Numbers the service leaves free stay free.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // Numbers at which the message must have no field. In LibraryProductV2, for instance, 26 stays
    // empty and rentalOptions sits at 27. The pool can be searched directly here because
    // SchemaField has already registered the schema in the loop above.
    const struct {
        const char* message;
        int number;
    } gaps[] = {{"account.CreateAccountRequestV1", 4},
                {"community.UserListV1", 1},
                {"community.UserListV1", 4},
                {"community.UpdateListRequestV1", 1},
                {"productinfo.LibraryProductV2", 26},
                {"productinfo.ProductV2", 46},
                {"productinfo.ProductV2", 53},
                {"productinfo.ProductV2", 54},
                {"qzsync.LibraryItemStateV2", 13},
                {"qzsync.LibraryItemStateV2", 14},
                {"account.PurchaseResponseV1", 2},
                {"account.PurchaseResponseV1", 7},
                {"account.UrlsAndLicenseRequestV1", 4},
                {"account.UrlsAndLicenseRequestV1", 5}};
    for (const auto& gap : gaps) {
        const Descriptor* message = pool->FindMessageTypeByName(gap.message);
        // Without this stop, a misspelt message name would lead to a null pointer being used in
        // the next step.
        ASSERT_NE(message, nullptr) << gap.message;
        // Null is the wanted answer: it means that no field has taken the number.
        EXPECT_EQ(message->FindFieldByNumber(gap.number), nullptr)
            << gap.message << " " << gap.number;
    }
    // Names that begin with a lower-case letter are registered that way.
    for (const char* name :
         {"account.accountPromoRequestV1", "account.accountPromoResponseV1", "productinfo.eanList",
          "notification.notificationV1", "notification.addnotificationV1"}) {
        // The search is case-sensitive, so a message renamed with a capital first letter would not
        // be found.
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
    }
}

}  // namespace
