/*
 * Checks the two forms in which a KVTree is written: a compact tagged one from Dump and
 * serializeToString, and an indented one from serializeToOstream with a line for each attribute.
 * Trees are built by hand from leaf() nodes, and removeChild is judged by the count it returns and
 * by what is written afterwards.
 */
#include "KVTree.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

KVTree* leaf(const std::string& name, const std::string& attribute, const std::string& value) {
    return new KVTree(name, new std::map<std::string, std::string>{{attribute, value}});
}

TEST(KVTree, EmptyNodesAndChildrenMaps) {
    KVTree bare("Bare", nullptr);
    EXPECT_EQ(bare.Dump(), "<Bare />");
    std::ostringstream lines;
    bare.serializeToOstream(lines, 0);
    EXPECT_EQ(lines.str(), "<Bare\n/>\n");
    EXPECT_EQ(bare.removeChild("x"), 0u);

    KVTree withMap("Parent", nullptr);
    // A children map that exists but is empty already changes the form from a self-closed tag to
    // an open and close pair; an empty text adds nothing more.
    withMap.m_children = new std::multimap<std::string, KVTree*>();
    EXPECT_EQ(withMap.Dump(), "<Parent></Parent>");
    withMap.m_text = new std::string();
    EXPECT_EQ(withMap.Dump(), "<Parent></Parent>");
}

TEST(KVTree, BothFormsKeepOrderAndWriteValuesUnchanged) {
    KVTree root("Product",
                new std::map<std::string, std::string>{{"b", "say \"hi\" <now>\n"}, {"a", "1"}});
    // Children come out sorted by the key given here, not by node name, so image precedes both
    // titles, which keep their order of adding.
    root.addChild("titles", leaf("qzr_titles", "titles", "first"));
    root.addChild("image", leaf("ImagePairV1", "qz_uid", "p"));
    root.addChild("titles", leaf("qzr_titles", "titles", "second"));
    root.m_text = new std::string("text");
    EXPECT_EQ(root.Dump(),
              "<Product a=\"1\" b=\"say \"hi\" <now>\n\">text<ImagePairV1 qz_uid=\"p\" />"
              "<qzr_titles titles=\"first\" /><qzr_titles titles=\"second\" /></Product>");

    std::ostringstream lines;
    // The 2 is the starting depth in tabs; attributes and children go one deeper. This form leaves
    // m_text out.
    root.serializeToOstream(lines, 2);
    EXPECT_EQ(lines.str(),
              "\t\t<Product\n\t\t\ta=1\n\t\t\tb=say \"hi\" <now>\n\n"
              "\t\t\t<ImagePairV1\n\t\t\t\tqz_uid=p\n\t\t\t/>\n"
              "\t\t\t<qzr_titles\n\t\t\t\ttitles=first\n\t\t\t/>\n"
              "\t\t\t<qzr_titles\n\t\t\t\ttitles=second\n\t\t\t/>\n\t\t/>\n");

    EXPECT_EQ(root.removeChild("titles"), 2u);
    EXPECT_EQ(root.removeChild("titles"), 0u);
    std::string out = "replaced";
    root.serializeToString(out);
    EXPECT_EQ(out,
              "<Product a=\"1\" b=\"say \"hi\" <now>\n\">text<ImagePairV1 qz_uid=\"p\" />"
              "</Product>");
}

}  // namespace
