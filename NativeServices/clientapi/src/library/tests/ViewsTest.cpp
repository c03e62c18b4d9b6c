// Record views: identifiers, identity, copies and key listings on a real store file.
#include <gtest/gtest.h>

#include "LibraryTestSupport.h"
#include "UniqueObject.h"

using QZClient::UniqueObject;

namespace {

class ViewsTest : public librarytest::LibraryFixture {};

// A view of a table of its own, as a record class makes one.
class Probe : public UniqueObject {
  public:
    explicit Probe(const std::string& id) : UniqueObject(id) { setTableName("ProbeV1"); }
};

TEST_F(ViewsTest, EmptyIdentifierDrawsOneFromTheGeneratorInItsAlphabet) {
    Probe a("");
    Probe b("");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    for (const std::string& id : {a.GetID(), b.GetID()}) {
        // 26 characters with a MAC address, 15 on a machine without one.
        EXPECT_TRUE(id.size() == 26 || id.size() == 15) << id;
        EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    }
    EXPECT_NE(a.GetID(), b.GetID());
    EXPECT_TRUE(a.HasID());
    EXPECT_EQ(a.GetTableName(), "ProbeV1");
    // The base alone names no table.
    EXPECT_EQ(UniqueObject("x").GetTableName(), "");
}

TEST_F(ViewsTest, IdentityTable) {
    struct Case {
        std::string id;
        bool hasId;
    } cases[] = {{"None", false}, {"x", true}, {"none", true}, {"None ", true}, {"Non", true}};
    for (const Case& c : cases) {
        UniqueObject view(c.id);
        EXPECT_EQ(view.GetID(), c.id);
        EXPECT_EQ(view.HasID(), c.hasId) << c.id;
    }
    UniqueObject view("x");
    view.SetID("");
    EXPECT_EQ(view.GetID(), "");  // no new identifier drawn
    EXPECT_FALSE(view.HasID());
    view.SetID(UniqueObject::ID_NONE);
    EXPECT_FALSE(view.HasID());
}

TEST_F(ViewsTest, CopiesNameOneRow) {
    Probe original("");
    Probe copy = original;
    UniqueObject assigned("other");
    assigned = original;
    copy["title"] = "Moby Dick";
    EXPECT_EQ(original["title"].getString(), "Moby Dick");
    EXPECT_EQ(assigned["title"].getString(), "Moby Dick");
    EXPECT_EQ(assigned.GetTableName(), "ProbeV1");
    flush();
    EXPECT_EQ(stored("ProbeV1", original.GetID(), "title"), "Moby Dick");
}

TEST_F(ViewsTest, KeysLeaveOutSystemFields) {
    Probe view("");
    EXPECT_TRUE(view.getKeys().empty());
    view["title"] = "A";
    view["guid"] = "g";
    view["qz_temp"] = true;
    view["qz_sideloaded"] = false;
    flush();
    std::set<std::string> keys = view.getKeys();  // read back from the file
    EXPECT_EQ(keys, (std::set<std::string>{"qz_sideloaded", "title"}));
    for (const std::string& key : keys) {
        EXPECT_FALSE(librarytest::IsSystemField(key)) << key;
    }
}

}  // namespace
