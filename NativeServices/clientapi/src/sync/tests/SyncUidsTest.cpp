// Identifiers of received trees: by field, from the parent, from a contributor's names and
// role, fresh ones; a set one is kept; identity-less children are replaced, shared ones kept.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>

#include "GPBParser.h"
#include "PayloadIdentities.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::BookPayload;
using synctest::MakeItem;
using synctest::SyncFixture;

std::string uidOf(const KVTree& node) {
    // A node without an attribute map and one whose map lacks qz_uid give the same marker, so
    // tests need not tell them apart.
    if (!node.m_attributes) {
        return "<none>";
    }
    auto found = node.m_attributes->find("qz_uid");
    return found == node.m_attributes->end() ? "<none>" : found->second;
}

std::unique_ptr<KVTree> treeOf(const google::protobuf::Message& message) {
    GPBParser parser;
    parser.ReadGPBMessage(message, nullptr, std::string());
    // The tree outlives the local parser, so the returned pointer takes over its root. A message
    // that makes no tree leaves a null pointer, which callers have to expect.
    return std::unique_ptr<KVTree>(parser.m_root);
}

// Every node of the tree with its qz_uid, depth first, as "table=uid".
void collect(const KVTree& node, std::vector<std::string>& out) {
    // The node is written before its children, so entry 0 is the root; the tests below index on
    // that.
    out.push_back(node.m_name + "=" + uidOf(node));
    if (node.m_children) {
        for (const auto& child : *node.m_children) {
            collect(*child.second, out);
        }
    }
}

class SyncUidsTest : public SyncFixture {};

// The root's identifier is set by hand, standing in for the one a merge takes from the item's
// guid. The run must hand it on to the product, build contributor identifiers from the names and
// role, and make fresh ones for nodes with no identity of their own.
TEST_F(SyncUidsTest, ALibraryItemGivesItsProductRecordItsIdentifier) {
    qzsync::LibraryV2 book =
        BookPayload("9780000000001", "T", {{"Smith", "", ""}, {"Doe", "Jane", "Editor"}});
    std::unique_ptr<KVTree> tree = treeOf(book.library());
    (*tree->m_attributes)["qz_uid"] = "from-guid";
    ASSERT_EQ(service().AddUids(*tree, std::string()), kReturnCode_OK);
    std::vector<std::string> uids;
    collect(*tree, uids);
    EXPECT_EQ(uids[0], "LibraryItemV2=from-guid");
    // The product is the first child visited, hence entry 1.
    EXPECT_EQ(uids[1], "LibraryProductV2=from-guid");
    std::set<std::string> fresh;
    for (const std::string& entry : uids) {
        EXPECT_EQ(entry.find("=<none>"), std::string::npos) << entry;
        if (entry.rfind("ImagePairV1=", 0) == 0 || entry.rfind("ImageV1=", 0) == 0 ||
            entry.rfind("qzr_titles=", 0) == 0) {
            fresh.insert(entry);
        }
    }
    // A book payload brings one image pair, one image and one title. Each entry includes its table
    // name, so three distinct entries mean that each of them was found.
    EXPECT_EQ(fresh.size(), 3u);
    // The parts are joined by "@" with empty ones kept: a last name alone gives "Smith@@@", and a
    // last name, first name and role give "Doe@Jane@@Editor".
    EXPECT_NE(std::find(uids.begin(), uids.end(), "ContributorV1=Smith@@@"), uids.end());
    EXPECT_NE(std::find(uids.begin(), uids.end(), "ContributorV1=Doe@Jane@@Editor"), uids.end());
}

// The first tree starts at a node that takes its parent's identifier, but it is the root and the
// parent passed in is empty. The second is a list made with id 0, which the tree carries no id
// field for. Its root already has an identifier, so the case also shows that a set one does not
// excuse the missing field.
TEST_F(SyncUidsTest, AMissingParentOrFieldIs1007AndLeavesTheTreeAlone) {
    struct Case {
        std::unique_ptr<KVTree> tree;
        const char* text;
    };
    qzsync::LibraryV2 book = BookPayload("9780000000001", "T", {{"Smith", "", ""}});
    community::ListSyncV1 list = synctest::ListPayload(0, "no id", community::SHELF, {"e1"});
    std::vector<Case> cases;
    cases.push_back({treeOf(book.library().item()),
                     "need to add parent's UID to node, but we don't know of one; "
                     "child:[LibraryProductV2]"});
    cases.push_back({treeOf(list), "can't find uidField:[id] on item:[ListSyncV1]"});
    (*cases[1].tree->m_attributes)["qz_uid"] = "already";
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReturnCode result = service().AddUids(*c.tree, std::string());
        EXPECT_EQ(result, kReturnCode_IllegalArgumentException);
        // The text reaches the caller in the result and is also written to the client log, checked
        // below.
        EXPECT_EQ(result.m_info, c.text);
        std::vector<std::string> uids;
        collect(*c.tree, uids);
        // Starts behind the root, which is checked after the loop. The children must have no
        // identifiers yet, which shows that the run stops at the failing node before going down.
        for (size_t i = 1; i < uids.size(); ++i) {
            EXPECT_NE(uids[i].find("=<none>"), std::string::npos) << uids[i];
        }
        EXPECT_NE(ClientLog().find(c.text), std::string::npos);
    }
    // The two roots keep what they had: nothing in the first case, the preset value in the second.
    EXPECT_EQ(uidOf(*cases[0].tree), "<none>");
    EXPECT_EQ(uidOf(*cases[1].tree), "already");
}

TEST_F(SyncUidsTest, ASetIdentifierIsKeptAndHandedDown) {
    qzsync::ReadPositionV1 position = synctest::PositionPayload(77, "e1", "p");
    std::unique_ptr<KVTree> tree = treeOf(position);
    ASSERT_EQ(service().AddUids(*tree, std::string()), kReturnCode_OK);
    // A read position is identified by a field of its own, so 77 in the payload becomes "77".
    EXPECT_EQ(uidOf(*tree), "77");
    qzsync::AnnotationV1 note = synctest::NotePayload("e1", "n", "1");
    std::unique_ptr<KVTree> first = treeOf(note);
    std::unique_ptr<KVTree> second = treeOf(note);
    ASSERT_EQ(service().AddUids(*first, std::string()), kReturnCode_OK);
    ASSERT_EQ(service().AddUids(*second, std::string()), kReturnCode_OK);
    EXPECT_NE(uidOf(*first), "<none>");
    // Annotations have no identifying field. Two trees of the same message therefore get different
    // fresh identifiers, and a merge cannot match their rows by payload alone.
    EXPECT_NE(uidOf(*first), uidOf(*second));
    (*tree->m_attributes)["qz_uid"] = "kept";
    // The second run still finds 77 in the payload, yet the identifier already on the node wins
    // over the field.
    ASSERT_EQ(service().AddUids(*tree, std::string()), kReturnCode_OK);
    EXPECT_EQ(uidOf(*tree), "kept");
}

// Two books share the contributor Smith, and the first also has Jones. After g-1 comes again
// without Jones and with another title, Jones has no link left and his row must go. Smith's row
// must stay because g-2 still links it.
TEST_F(SyncUidsTest, ASecondCopyReplacesTitlesAndImagesAndKeepsASharedContributor) {
    qzsync::LibraryV2 first =
        BookPayload("9780000000001", "First", {{"Smith", "", ""}, {"Jones", "", ""}});
    qzsync::LibraryV2 other = BookPayload("9780000000002", "Other", {{"Smith", "", ""}});
    ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-1", "", &first),
                     MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-2", "", &other)}),
              kReturnCode_OK);
    // Taken before the second merge, since the replacement shows only in a comparison of
    // identifiers: the number of images is 2 both times.
    std::vector<std::string> images = Query("SELECT qz_uid FROM ImageV1 ORDER BY qz_uid");
    ASSERT_EQ(images.size(), 2u);
    // The same book again, now by one author and with another title.
    qzsync::LibraryV2 again = BookPayload("9780000000001", "Second", {{"Smith", "", ""}});
    ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, "g-1", "", &again)}),
              kReturnCode_OK);
    // Reads the link table, not the contributor rows. The row table is queried separately below,
    // because a row can stay behind after its last link is gone.
    auto childrenOf = [this](const std::string& product, const std::string& table) {
        return Query(
            "SELECT c_id FROM qz_internal_link_table WHERE p_name = 'LibraryProductV2' "
            "AND p_id = '" +
            product + "' AND c_name = '" + table + "' ORDER BY c_id");
    };
    EXPECT_EQ(childrenOf("g-1", "ContributorV1"), (std::vector<std::string>{"Smith@@@"}));
    EXPECT_EQ(childrenOf("g-2", "ContributorV1"), (std::vector<std::string>{"Smith@@@"}));
    EXPECT_EQ(Query("SELECT qz_uid FROM ContributorV1"), (std::vector<std::string>{"Smith@@@"}));
    // "First" is gone, not merely unlinked, as this query looks at the title rows without their
    // links.
    EXPECT_EQ(Query("SELECT titles FROM qzr_titles ORDER BY titles"),
              (std::vector<std::string>{"Other", "Second"}));
    std::vector<std::string> now = Query("SELECT qz_uid FROM ImageV1 ORDER BY qz_uid");
    ASSERT_EQ(now.size(), 2u);
    // One changed identifier is enough here: the image of g-1 was replaced by a fresh one, while
    // that of g-2 was not part of the merge.
    EXPECT_NE(now, images);
    EXPECT_EQ(Query("SELECT count(*) FROM ImagePairV1"), (std::vector<std::string>{"2"}));
}

// A reply holding one object twice, applied again and again, leaves no row that no object
// links: the first copy's identity-less children are replaced by the second's in the same
// merge. (Before, each application left the first copy's children behind, unlinked.)
TEST_F(SyncUidsTest, AnObjectTwiceInOneReplyLeavesNoUnlinkedRows) {
    qzsync::LibraryV2 book = BookPayload("9780000000001", "Title", {{"Smith", "", ""}});
    qzsync::AnnotationV1 note = synctest::NotePayload("9780000000001", "n", "3");
    struct Case {
        const char* name;
        std::vector<qzsync::SyncItem> reply;
    } cases[] = {
        {"two updates of one book",
         {MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, "g-book", "", &book),
          MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, "g-book", "", &book)}},
        {"two adds of one note",
         {MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-note", "", &note),
          MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-note", "", &note)}},
        {"a conflict, then an add of one note",
         {MakeItem(qzsync::ANNOTATION, qzsync::CONFLICT, "g-other", "", &note),
          MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-other", "", &note)}},
    };
    // Image pairs, images, titles and annotation positions get fresh identifiers, so a second copy
    // cannot land on the first copy's rows. Contributors are in the list as the shared kind,
    // identified by name.
    const char* const children[] = {"ImagePairV1", "ImageV1", "qzr_titles", "ContributorV1",
                                    "AnnotationPostitionV1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first pass stores an object that is new to the file, the later ones meet its rows
        // from the pass before. The number in the message tells at which pass a leftover first
        // appeared.
        for (int applied = 1; applied <= 20; ++applied) {
            ASSERT_EQ(Merge(c.reply), kReturnCode_OK);
            for (const char* table : children) {
                // Counts rows whose identifier no link names as a child of this table. The table
                // is part of the condition because another table's link may carry the same
                // identifier.
                std::vector<std::string> unlinked =
                    Query(std::string("SELECT count(*) FROM ") + table +
                          " WHERE qz_uid NOT IN (SELECT c_id FROM qz_internal_link_table WHERE "
                          "c_name = '" +
                          table + "')");
                // A count gives one row whenever the statement runs, so an empty result means it
                // could not be prepared, as for the annotation tables while only the book has been
                // merged.
                if (!unlinked.empty()) {  // a table the cases never made has no rows
                    ASSERT_EQ(unlinked.front(), "0") << table << " after " << applied;
                }
            }
        }
    }
    // After 60 merges of two items each, one book and two notes remain, g-note and g-other, so
    // there is one image pair and two annotations with one position each.
    EXPECT_EQ(Query("SELECT count(*) FROM ImagePairV1"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Query("SELECT count(*) FROM AnnotationPostitionV1"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(Query("SELECT count(*) FROM AnnotationV1"), (std::vector<std::string>{"2"}));
}

}  // namespace

namespace {

// The (table, uid) of every node whose uid the merge's identifiers give from the payload itself:
// by its field, a contributor's names, or its parent's when that one is such a uid (not from a
// fresh identifier).
void identitiesOf(QZInternal::SyncService& service, const KVTree& node, bool parentKnown,
                  std::set<std::pair<std::string, std::string>>& out) {
    // The service answers with a field name, with "__PARENT__" for a node that takes its parent's
    // identifier, or with an empty text when a fresh one is made.
    const std::string& field = service.IdentifierField(node.m_name);
    // For a library item alone, the root has no field and is not known, so its product, which
    // takes the parent's identifier, is not known either. The contributors below still are, as
    // their names are in the payload.
    bool known =
        node.m_name == "ContributorV1" || (field == "__PARENT__" ? parentKnown : !field.empty());
    if (known) {
        out.emplace(node.m_name, uidOf(node));
    }
    if (node.m_children) {
        for (const auto& child : *node.m_children) {
            // Passes on this node's own state, not that of an ancestor: below a node with a fresh
            // identifier, a child that takes its parent's is unknown even if the grandparent was
            // known.
            identitiesOf(service, *child.second, known, out);
        }
    }
}

}  // namespace

// What a merge pins is read off the payload without its tree: the same identities the tree's
// identifiers then give; a payload that makes no tree, or one too large, gives none.
TEST_F(SyncUidsTest, PayloadIdentitiesAreThoseOfTheTree) {
    // Smith is listed twice on purpose. Both sides are compared as sets, so neither repeats nor
    // order count.
    qzsync::LibraryV2 book = BookPayload(
        "9780000000001", "T", {{"Smith", "", ""}, {"Doe", "Jane", "Editor"}, {"Smith", "", ""}});
    community::ListSyncV1 list = synctest::ListPayload(7, "Shelf", 1, {"978a", "978b", "978c"});
    qzsync::ReadPositionV1 position = synctest::PositionPayload(3, "978a", "/6/4");
    qzsync::AnnotationV1 note = synctest::NotePayload("978a", "words", "/6/2");
    // The written return type passes on the service's own string; without it the lambda would
    // return a copy.
    auto field = [this](const std::string& table) -> const std::string& {
        return service().IdentifierField(table);
    };
    const google::protobuf::Message* payloads[] = {&book.library(), &book.state(), &list, &position,
                                                   &note};
    for (const google::protobuf::Message* payload : payloads) {
        std::unique_ptr<KVTree> tree = treeOf(*payload);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(service().AddUids(*tree, std::string()), kReturnCode_OK);
        std::set<std::pair<std::string, std::string>> expected;
        identitiesOf(service(), *tree, false, expected);

        QZInternal::PayloadIdentities found;
        // The bound of 20000 objects is far above what these payloads hold, so it plays no part
        // until the checks further down.
        ASSERT_TRUE(QZInternal::ReadPayloadIdentities(*payload, field, 20000, found));
        std::set<std::pair<std::string, std::string>> read(found.identities.begin(),
                                                           found.identities.end());
        EXPECT_EQ(read, expected) << payload->GetDescriptor()->name();
        // Only the first payload contains a product, so the flag has to be false for the other
        // four.
        EXPECT_EQ(found.holdsProduct, payload == &book.library());
    }
    // The fixtures name identities below their roots, so the table above compares something.
    using Ids = std::set<std::pair<std::string, std::string>>;
    QZInternal::PayloadIdentities named;
    // The contributors alone are named: the root and its product depend on an identifier the
    // payload does not hold, and the second Smith falls together with the first.
    ASSERT_TRUE(QZInternal::ReadPayloadIdentities(book.library(), field, 20000, named));
    EXPECT_EQ(Ids(named.identities.begin(), named.identities.end()),
              (Ids{{"ContributorV1", "Doe@Jane@@Editor"}, {"ContributorV1", "Smith@@@"}}));
    // The same object is filled again, and the exact comparison shows that the book's contributors
    // are no longer in it.
    ASSERT_TRUE(QZInternal::ReadPayloadIdentities(list, field, 20000, named));
    EXPECT_EQ(Ids(named.identities.begin(), named.identities.end()), (Ids{{"ListSyncV1", "7"}}));

    // Hostile: a payload over the bound of objects (the list and its three entries), and one
    // without a required part.
    QZInternal::PayloadIdentities found;
    EXPECT_TRUE(QZInternal::ReadPayloadIdentities(list, field, 4, found));
    // The bound is inclusive: the list and its three entries are 4 objects, so 4 passes and 3
    // fails. The call before left the list's identity in found, so the empty result also shows
    // that a failure clears it.
    EXPECT_FALSE(QZInternal::ReadPayloadIdentities(list, field, 3, found));
    EXPECT_TRUE(found.identities.empty());
    // A copy, so that book stays complete; clearing the required item leaves a message that is not
    // initialized.
    qzsync::LibraryItemV2 partial = book.library();
    partial.clear_item();
    ASSERT_FALSE(partial.IsInitialized());
    // The tree path refuses the same message, so the two ways of reading a payload agree on
    // failure as well.
    EXPECT_EQ(treeOf(partial), nullptr);
    EXPECT_FALSE(QZInternal::ReadPayloadIdentities(partial, field, 20000, found));
    EXPECT_TRUE(found.identities.empty());
    EXPECT_FALSE(found.holdsProduct);
}
