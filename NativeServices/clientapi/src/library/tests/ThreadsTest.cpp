// Threads that miss at once share what one of them makes, and a refused commit is reported
// with the new record still pending.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "LibraryItem.h"
#include "LibraryTestSupport.h"
#include "Product.h"

using namespace QZClient;

namespace {

class ThreadsTest : public librarytest::LibraryFixture {
  protected:
    // Runs the call on two threads released together and returns both answers.
    std::set<std::string> raceTwo(const std::function<std::string()>& call) {
        std::atomic<int> ready{0};
        std::string answers[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                ++ready;
                while (ready < 2) {
                }
                answers[i] = call();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return {answers[0], answers[1]};
    }
};

TEST_F(ThreadsTest, TwoThreadsGetOneChild) {
    for (int round = 0; round < 10; ++round) {
        std::string parent = "item-" + std::to_string(round);
        (*lib)["LibraryItemV2"][parent]["qz_ean"] = parent;
        flush();
        std::set<std::string> got =
            raceTwo([&parent] { return LibraryItem(parent).item().GetID(); });
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(linkCount("LibraryItemV2", parent, "item", "LibraryProductV2"), 1);
    }
}

TEST_F(ThreadsTest, TwoThreadsGetOneReadingPosition) {
    for (int round = 0; round < 10; ++round) {
        std::string ean = "ean-" + std::to_string(round);
        addProduct(ean);
        std::set<std::string> got =
            raceTwo([&ean] { return Product(ean).readingPosition().GetID(); });
        EXPECT_EQ(got.size(), 1u);
    }
    EXPECT_EQ(rowCount("ReadPositionV1"), 10);
}

TEST_F(ThreadsTest, RefusedCommitLeavesTheNotePendingAndFails) {
    addProduct("9783333333333");
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON AnnotationV1 BEGIN SELECT "
                       "RAISE(ABORT, 'refused'); END"),
              0);
    storetest::LogCapture log;
    Annotation note("");
    note["note"] = "pending";
    ReturnCode rc = Product("9783333333333").AddAnnotation(note);
    EXPECT_TRUE(rc.failed());
    EXPECT_TRUE(log.contains("Client"));
    EXPECT_EQ(rowCount("AnnotationV1"), 0);
    // Not dropped: the cache still holds the note with its stamps.
    EXPECT_FALSE(lib->getTables().empty());
    EXPECT_EQ(note.getNote(), "pending");
    EXPECT_EQ(note.getEan(), "9783333333333");
    EXPECT_NE(note["created"].getString(), "");
    // Still pending: once the refusal is gone, the next commit writes it.
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), 0);
    EXPECT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(stored("AnnotationV1", note.GetID(), "note"), "pending");
    EXPECT_EQ(stored("AnnotationV1", note.GetID(), "ean"), "9783333333333");
}

}  // namespace
