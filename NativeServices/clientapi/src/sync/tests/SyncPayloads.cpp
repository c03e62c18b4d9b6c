/*
 * Builds protobuf messages for sync tests: the typed payloads a client would exchange, and the
 * items that wrap them. A payload builder's result is serialized by MakeItem, which hands the
 * bytes to MakeRawItem; WithWireValues can then replace the item's category or action with raw
 * numbers. Timestamps are constants, so equal arguments give equal field values on every run. The
 * functions share no state and can be called in any order.
 */
#include "SyncPayloads.h"

namespace synctest {

// Empty strings leave their fields unset instead of set to empty, so a test can build an item that
// lacks a guid, luid or data. Category and action are cast straight to the enums, so pass declared
// values here and use WithWireValues for others.
qzsync::SyncItem MakeRawItem(int category, int action, const std::string& guid,
                             const std::string& luid, const std::string& data) {
    qzsync::SyncItem item;
    item.set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
    item.set_action(static_cast<qzsync::SyncAction>(action));
    if (!guid.empty()) {
        item.set_guid(guid);
    }
    if (!luid.empty()) {
        item.set_luid(luid);
    }
    if (!data.empty()) {
        item.set_data(data);
    }
    return item;
}

qzsync::SyncItem MakeItem(int category, int action, const std::string& guid,
                          const std::string& luid, const google::protobuf::Message* payload,
                          int64_t modTime) {
    std::string data;
    if (payload) {
        // Partial serialization accepts payloads with required fields missing. A null payload, or
        // one that serializes to no bytes, leaves the item without data.
        payload->SerializePartialToString(&data);
    }
    qzsync::SyncItem item = MakeRawItem(category, action, guid, luid, data);
    // Zero means no modification time, so the field stays absent.
    if (modTime) {
        item.set_modtime(modTime);
    }
    return item;
}

// Gets enum numbers into an item by way of its encoded bytes, so that the parser, not the typed
// setter, handles a number the enum does not declare. A negative category or action keeps the
// item's own value, and the source item is not changed.
qzsync::SyncItem WithWireValues(const qzsync::SyncItem& item, int category, int action) {
    qzsync::SyncItem copy = item;
    std::string bytes;
    auto varint = [&bytes](int field, int value) {
        // A tag is the field number shifted left by three, with the low bits 0 for a varint; field
        // 5 gives 40. Tag and value take one byte each, which holds only for field numbers up to
        // 15 and values from 0 to 127.
        bytes.push_back(static_cast<char>(field << 3));
        bytes.push_back(static_cast<char>(value));  // values below 128
    };
    if (category >= 0) {
        // Without clearing, the old value would be encoded too and could survive if the parser
        // does not accept the new one.
        copy.clear_categorytype();
    }
    if (action >= 0) {
        copy.clear_action();
    }
    // This overwrites the string, so the raw fields have to be appended after it. Protobuf parsers
    // accept fields in any order, so adding them at the end is valid.
    copy.SerializePartialToString(&bytes);
    if (category >= 0) {
        // 5 and 6 must stay equal to the schema's field numbers for the category type and the
        // action.
        varint(5, category);
    }
    if (action >= 0) {
        varint(6, action);
    }
    qzsync::SyncItem parsed;
    parsed.ParsePartialFromString(bytes);
    return parsed;
}

qzsync::BookMarkV1 BookmarkPayload(const std::string& ean, const std::string& page) {
    qzsync::BookMarkV1 mark;
    mark.set_ean(ean);
    mark.set_created(1700000000000LL);
    mark.set_pagenumber(page);
    return mark;
}

qzsync::AnnotationV1 NotePayload(const std::string& ean, const std::string& note,
                                 const std::string& start) {
    qzsync::AnnotationV1 annotation;
    annotation.set_ean(ean);
    annotation.set_created(1700000000000LL);
    annotation.set_note(note);
    // The mutable accessor creates the nested position message, so it is present even when start
    // is empty.
    annotation.mutable_rmsdkpostion()->set_startabsoffset(start);
    return annotation;
}

qzsync::ReadPositionV1 PositionPayload(int64_t id, const std::string& ean,
                                       const std::string& offset) {
    qzsync::ReadPositionV1 position;
    position.set_id(id);
    position.set_ean(ean);
    position.set_lastupdated(1700000000000LL);
    position.set_offset(offset);
    return position;
}

qzsync::LibraryV2 BookPayload(const std::string& ean, const std::string& title,
                              const std::vector<Author>& authors, bool withItem) {
    qzsync::LibraryV2 book;
    book.mutable_state()->set_ean(ean);
    book.mutable_state()->set_deliveryid(1);
    // Without the item only the state part is filled, and title and authors are ignored.
    if (!withItem) {
        return book;
    }
    qzsync::LibraryItemV2* item = book.mutable_library();
    item->set_dateadded(1700000000000LL);
    item->set_purchasestatus(qzsync::STATUS_ACTIVE);
    productinfo::LibraryProductV2* product = item->mutable_item();
    product->set_ean(ean);
    product->set_producttype(productinfo::EBOOK);
    product->add_titles(title);
    for (const Author& author : authors) {
        productinfo::ContributorV1* contributor = product->add_contributors();
        // The last name is set for every author, while an empty first name or role is left out of
        // the message.
        contributor->set_lastname(author.last);
        if (!author.first.empty()) {
            contributor->set_firstname(author.first);
        }
        if (!author.role.empty()) {
            contributor->set_role(author.role);
        }
    }
    productinfo::ImageV1* image = product->mutable_image()->mutable_smallimage();
    image->set_url("http://127.0.0.1/covers/" + ean + ".jpg");
    image->set_imagetype(commons::RESULTS_IMAGE);
    return book;
}

community::ListSyncV1 ListPayload(int64_t id, const std::string& name, int category,
                                  const std::vector<std::string>& eans) {
    community::ListSyncV1 list;
    // An id of 0 leaves the field unset, giving a list that carries no identifier.
    if (id) {
        list.set_id(id);
    }
    list.set_name(name);
    list.set_category(static_cast<community::ListCategoryV1>(category));
    list.set_position(0);
    int position = 0;
    for (const std::string& ean : eans) {
        community::ListItemSyncV1* entry = list.add_items();
        entry->set_ean(ean);
        // Positions follow the order of eans from zero, so three entries get 0, 1 and 2; a
        // repeated ean gets an entry of its own each time.
        entry->set_listpos(position++);
        entry->set_description(std::string());
    }
    return list;
}

// The result points into the caller's vector and owns nothing. That vector must outlive the
// pointers and must not grow or be reassigned meanwhile; a temporary argument is gone once the
// full expression ends.
std::vector<const qzsync::SyncItem*> Pointers(const std::vector<qzsync::SyncItem>& items) {
    std::vector<const qzsync::SyncItem*> out;
    for (const qzsync::SyncItem& item : items) {
        out.push_back(&item);
    }
    return out;
}

}  // namespace synctest
