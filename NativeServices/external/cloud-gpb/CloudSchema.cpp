/*
 * Checks that a fixed table of schema files agrees with the protobuf runtime, and parses messages
 * that may lack required fields. The table drives both the list of names and the registration, so
 * the two have the same order. Registration walks the rows once, on first use, and ends the
 * process at the first row that does not hold. Parsing stands apart from this and does not trigger
 * the registration.
 */
#include "CloudSchema.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"
#include "accounts/KivoStudy.pb.h"
#include "accounts/Lending.pb.h"
#include "accounts/Purchase.pb.h"
#include "common/Common.pb.h"
#include "community/CommunityList.pb.h"
#include "community/QZTinyUrl.pb.h"
#include "envelope/envelope.pb.h"
#include "extras/extras.pb.h"
#include "notification/notification.pb.h"
#include "product/ProductInfo.pb.h"
#include "product/ProductInfoV2.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

namespace QZSchema {
namespace {

using google::protobuf::FileDescriptor;

struct SchemaFile {
    const char* name;
    // One message of the file; asking for its descriptor keeps the file's object code linked
    // and builds the file's descriptors (and those of its imports) in the generated pool.
    const google::protobuf::Descriptor* (*anchor)();
};

// The order matters: a row must come after the rows of all files it imports, or registration
// aborts. The name must be the one under which the anchor's file is known to the pool.
const SchemaFile kFiles[] = {
    {"common/Common.proto", &commons::Error::descriptor},
    {"notification/notification.proto", &notification::notificationV1::descriptor},
    {"envelope/envelope.proto", &envelope::EnvelopeRequestV1::descriptor},
    {"product/ProductInfo.proto", &productinfo::ProductV1::descriptor},
    {"sync/sync.proto", &qzsync::SyncItem::descriptor},
    {"accounts/Account.proto", &account::CreateAccountRequestV1::descriptor},
    {"accounts/Device.proto", &device::DeviceAuthRequestV1::descriptor},
    {"accounts/KivoStudy.proto", &account::SchoolTypeV1::descriptor},
    {"accounts/Purchase.proto", &account::PurchaseRequestV1::descriptor},
    {"accounts/Lending.proto", &account::LendOfferRequestV2::descriptor},
    {"extras/extras.proto", &extras::ExtrasInfoV1::descriptor},
    {"product/ProductInfoV2.proto", &productinfo::ProductV2::descriptor},
    {"sync/sync2.proto", &qzsync::LibraryV2::descriptor},
    {"community/QZTinyUrl.proto", &community::CreateQZTinyUrlRequestV1::descriptor},
    {"community/CommunityList.proto", &community::ListSyncV1::descriptor},
};

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "cloud schema: %s\n", what.c_str());
    std::abort();
}

std::vector<const FileDescriptor*> BuildRegistration() {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::vector<const FileDescriptor*> files;
    for (const SchemaFile& entry : kFiles) {
        const FileDescriptor* file = entry.anchor()->file();
        // Comparing pointers catches two mistakes: a name the pool does not know gives null, and a
        // name paired with another file's anchor gives a different descriptor.
        if (file != pool->FindFileByName(entry.name)) {
            Broken(std::string("file not in the generated pool: ") + entry.name);
        }
        for (int i = 0; i < file->dependency_count(); ++i) {
            const FileDescriptor* import = file->dependency(i);
            // Only files from earlier rows are in the list at this point. An import that stands
            // further down is therefore reported, and so is one that has no row at all.
            if (std::find(files.begin(), files.end(), import) == files.end()) {
                Broken(std::string(entry.name) + " is registered before its import " +
                       import->name());
            }
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            // Asking for the prototype makes the factory register the message's default instance.
            // The loop asks for top-level messages only.
            if (factory->GetPrototype(file->message_type(i)) == nullptr) {
                Broken("no default instance of " + file->message_type(i)->full_name());
            }
        }
        files.push_back(file);
    }
    return files;
}

}  // namespace

const std::vector<std::string>& CloudSchemaFileNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const SchemaFile& entry : kFiles) {
            out.emplace_back(entry.name);
        }
        return out;
    }();
    return names;
}

const std::vector<const FileDescriptor*>& RegisterCloudSchema() {
    // The language runs this initialiser once, even when several threads arrive together; the
    // others wait for it to finish and then share the same vector.
    static const std::vector<const FileDescriptor*> files = BuildRegistration();
    return files;
}

bool ParseCloudMessage(const std::string& bytes, google::protobuf::Message* message,
                       std::string* missing) {
    if (missing) {
        missing->clear();
    }
    // The partial form does not fail on missing required fields, so false here means malformed
    // bytes. As missing was cleared above, an empty text together with a false result tells this
    // case from the one below.
    if (!message->ParsePartialFromString(bytes)) {
        return false;
    }
    if (message->IsInitialized()) {
        return true;
    }
    if (missing) {
        *missing = message->InitializationErrorString();
    }
    return false;
}

}  // namespace QZSchema
