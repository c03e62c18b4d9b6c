// Results are made, copied and dropped a few times for every stored row: a success that carries
// no text of its own must not touch the heap, and what callers do with its texts must behave as
// it did when they were plain strings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "ReturnCode.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

long allocationsDuring(void (*work)()) {
    long before = g_allocations.load();
    work();
    return g_allocations.load() - before;
}

ReturnCode passOn(ReturnCode result) {
    return result;
}

}  // namespace

TEST(ReturnCodeAlloc, SuccessMadeCopiedAndDroppedAllocatesNothing) {
    // Warm up: the shared success text is made on first use.
    { ReturnCode first(kReturnCode_OK, __FILE__, __LINE__); }
    long made = allocationsDuring([] {
        for (int i = 0; i < 100; ++i) {
            ReturnCode ok(kReturnCode_OK, __FILE__, __LINE__);
            ReturnCode copy(ok);
            ReturnCode assigned = QZ_RC(kReturnCode_OK);
            assigned = copy;
            ReturnCode passed = passOn(assigned);
            if (passed.failed() || passed.GetInfo().empty()) {
                std::abort();
            }
        }
    });
    EXPECT_EQ(made, 0);
}

TEST(ReturnCodeAlloc, SuccessReadsAsBefore) {
    ReturnCode ok(kReturnCode_OK, __FILE__, 7);
    EXPECT_EQ(ok.GetInfo(), "kReturnCode_OK (1000)");
    EXPECT_EQ(ok.m_info, "kReturnCode_OK (1000)");
    EXPECT_EQ(ok.GetFile(), __FILE__);
    EXPECT_EQ(ok.GetErrorCode(), "CC1000");
    EXPECT_EQ(ok.GetDescriptiveError(), std::string(__FILE__) + ":7 ; (1000) OK ; CC1000; ");
    // A success made with information keeps it and gets the code's text after it.
    ReturnCode told(kReturnCode_OK, 0, kReturnCodeCategory_Plain, false, "m", "told ", __FILE__, 1);
    EXPECT_EQ(told.GetInfo(), "told kReturnCode_OK (1000)");
    // A file given as a string is copied: it may go before the result.
    std::string where = "built/elsewhere.cpp";
    ReturnCode copied(kReturnCode_OK, where, 3);
    where = "changed";
    EXPECT_EQ(copied.GetFile(), "built/elsewhere.cpp");
    EXPECT_EQ(ReturnCode(kReturnCode_OK, std::string(), -1).GetFile(), "");
}

namespace {

struct NamedSource {
    const char file[40];
};

// Made from a const array that lives only in this frame.
__attribute__((noinline)) ReturnCode MadeFromAStackArray() {
    const char file[] = {'s', 't', 'a', 'c', 'k', '/', 'o', 'n', 'l', 'y', '/', 'h', 'e', 'r',
                         'e', '/', 'f', 'o', 'r', '/', 'n', 'o', 'w', '.', 'c', 'p', 'p', '\0'};
    return ReturnCode(kReturnCode_NotFoundException, file, 12);
}

__attribute__((noinline)) void OverwriteTheStack() {
    volatile char junk[512];
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = 'x';
}

}  // namespace

// A const array that is no literal of the program can go before the result: it is copied.
TEST(ReturnCodeAlloc, ConstArraysOutsideTheImageAreCopied) {
    ReturnCode fromStack = MadeFromAStackArray();
    OverwriteTheStack();
    EXPECT_EQ(fromStack.GetFile(), "stack/only/here/for/now.cpp");
    EXPECT_NE(fromStack.GetDescriptiveError().find("stack/only/here/for/now.cpp:12"),
              std::string::npos);

    auto* held = new NamedSource{"heap/held/name/of/a/source/file.cpp"};
    ReturnCode fromHeap(kReturnCode_OK, held->file, 5);
    delete held;
    ReturnCode copy(fromHeap);
    EXPECT_EQ(fromHeap.GetFile(), "heap/held/name/of/a/source/file.cpp");
    EXPECT_EQ(copy.GetFile(), "heap/held/name/of/a/source/file.cpp");

    // A literal still reads as itself.
    static const char kNamed[] = "static/const/name/in/the/image.cpp";
    EXPECT_EQ(ReturnCode(kReturnCode_OK, kNamed, 1).GetFile(), kNamed);
}

TEST(ReturnCodeAlloc, ChangedCopyLeavesTheOthersAlone) {
    ReturnCode ok = QZ_RC(kReturnCode_OK);
    ReturnCode amended(ok);
    amended.m_info += " (retried)";
    ReturnCode replaced(ok);
    replaced.m_info = "replaced";
    ReturnCode fresh = QZ_RC(kReturnCode_OK);
    EXPECT_EQ(ok.GetInfo(), "kReturnCode_OK (1000)");
    EXPECT_EQ(fresh.GetInfo(), "kReturnCode_OK (1000)");
    EXPECT_EQ(amended.GetInfo(), "kReturnCode_OK (1000) (retried)");
    EXPECT_EQ(replaced.GetInfo(), "replaced");
    ok = replaced;
    EXPECT_EQ(ok.m_info, "replaced");
}

TEST(ReturnCodeAlloc, InfoBehavesAsAString) {
    ReturnCode failed = QZ_RC(kReturnCode_DataStoreException);
    EXPECT_EQ(failed.GetInfo(), "kReturnCode_DataStoreException (1008)");
    failed.m_info = "could not read";
    failed.m_info += std::string(" rows");
    failed.m_info += '!';
    EXPECT_EQ(failed.m_info, std::string("could not read rows!"));
    EXPECT_TRUE(failed.m_info != "other");
    EXPECT_FALSE(failed.m_info.empty());
    EXPECT_EQ(failed.m_info.size(), 20u);
    EXPECT_STREQ(failed.m_info.c_str(), "could not read rows!");
    EXPECT_EQ("[" + failed.m_info + "]", "[could not read rows!]");
    EXPECT_EQ(std::string("<") + failed.m_info, "<could not read rows!");
    failed.m_info = "again: " + failed.m_info;
    EXPECT_EQ(failed.GetInfo(), "again: could not read rows!");
    const std::string& read = failed.m_info;
    EXPECT_EQ(read.find("rows"), 22u);
    std::ostringstream out;
    out << failed.m_info;
    EXPECT_EQ(out.str(), "again: could not read rows!");
    failed.m_info = std::string();
    EXPECT_TRUE(failed.m_info.empty());
}
