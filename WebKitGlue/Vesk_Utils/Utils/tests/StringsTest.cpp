/*
 * Pins down the string helpers and the two registries of running threads, mostly through tables of
 * an input and its exact result. Edge cases stand beside ordinary ones: empty texts, bytes that
 * are not UTF-8, overflow and missing parts. The tests of the global id and of the default thread
 * names rely on counters that last as long as the process, so they need to be the first users of
 * those counters. The speaker test and the id test also call from several threads.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AutoRunningExclusiveThreadsList.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Speech.h"
#include "VeskU_Strings.h"

// UTF-8 texts fold their ASCII letters only; wide texts every letter, one for one.
TEST(Strings, CaseFoldsInAnyLocale) {
    // The same results are expected under both locales, so the folding may not lean on the C
    // library's idea of letters. The locale is process-wide and is set to a fixed one after the
    // loop.
    for (const char* locale : {"C.UTF-8", "C"}) {
        ::setlocale(LC_CTYPE, locale);
        // The accented capital is the two bytes C3 89 and stays as it is, while Z folds. The
        // characters @ and [ lie just outside A to Z and catch a range that is one too wide.
        EXPECT_EQ(VeskU_ToLower(std::string("EPUB \xC3\x89t\xC3\xA9 Z@[")),
                  "epub \xC3\x89t\xC3\xA9 z@[");
        // The dotted capital I (U+0130) becomes a plain i, one character, where full Unicode
        // folding would add a combining dot.
        EXPECT_EQ(VeskU_ToLower(std::wstring(L"AZ\u00C9\u0130")), L"az\u00E9i");
        EXPECT_EQ(VeskU_ToLower(std::wstring(L"\u03A3\u039F\u03A6\u038A\u0391 \u0414\u00DC\u1E9E "
                                             L"\u30B7@[")),
                  L"\u03C3\u03BF\u03C6\u03AF\u03B1 \u0434\u00FC\u00DF \u30B7@[");
        // Bytes that are not UTF-8 survive.
        EXPECT_EQ(VeskU_ToLower(std::string("A\xFF\xC0")), "a\xFF\xC0");
    }
    ::setlocale(LC_CTYPE, "C.UTF-8");
}

TEST(Strings, CompareWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Comparison works on the folded text: "Z" comes after "a", although the byte 0x5A is below
    // 0x61. Bytes above 127 count as large, so E6 sorts behind "a"; as signed characters they
    // would sort in front.
    const Case cases[] = {
        {"Epub", "EPUB", 0},   {"\xC3\x89", "\xC3\xA9", -1},  // only A-Z fold
        {"ab", "abc", -1},     {"abc", "ab", 1},
        {"", "", 0},           {"a", "B", -1},
        {"Z", "a", 1},         {"\xE6\x9B\xB8", "a", 1},  // code-point order
        {"x\xFF", "X\xFF", 0},
    };
    for (const Case& c : cases) {
        int result = VeskU_CompareStringsNoCase(c.a, c.b);
        // Only the sign is promised. The expression turns any result into -1, 0 or 1: 17 gives 1 -
        // 0 = 1, and -3 gives 0 - 1 = -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " / " << c.b;
    }
}

TEST(Strings, PrefixesSuffixesAndFirstCharacter) {
    // An empty suffix fits every text, and a suffix longer than the text never fits; the length
    // has to be checked before comparing, or the start would lie in front of the text.
    EXPECT_TRUE(VeskU_DoesStringEndWithString(std::string("abc"), ""));
    EXPECT_FALSE(VeskU_DoesStringEndWithString(std::string("ab"), "abc"));
    EXPECT_TRUE(VeskU_DoesStringEndWithString(std::string("style.css"), ".css"));
    EXPECT_TRUE(VeskU_DoesStringEndWithString(std::wstring(L"book.opf"), L".opf"));
    EXPECT_FALSE(VeskU_DoesStringEndWithString(std::wstring(L"book.opf"), L".css"));
    EXPECT_TRUE(VeskU_DoesStringStartWithString(std::string("res:///x"), "res:///"));
    EXPECT_TRUE(VeskU_DoesStringStartWithString(std::string("x"), ""));
    EXPECT_FALSE(VeskU_DoesStringStartWithString(std::string("re"), "res"));
    EXPECT_TRUE(VeskU_DoesStringStartWithStringNoCase("SOLID:red", "solid:"));
    EXPECT_TRUE(VeskU_DoesStringStartWithStringNoCase("anything", ""));
    EXPECT_FALSE(VeskU_DoesStringStartWithStringNoCase("under", "underline:"));
    EXPECT_EQ(VeskU_ToLowerFirstChar("ABC"), "aBC");
    EXPECT_EQ(VeskU_ToLowerFirstChar(""), "");
    // The first byte of a multi-byte character is left alone, since changing it would break the
    // character.
    EXPECT_EQ(VeskU_ToLowerFirstChar("\xC3\x89T"), "\xC3\x89T");
}

TEST(Strings, ReplaceAllPruneAndRemove) {
    struct Case {
        const char* text;
        const char* what;
        const char* with;
        const char* out;
    };
    // Text just inserted is not searched again: "aaa" with a to aa gives six letters, where a
    // rescan would never end. An empty search text changes nothing, for the same reason.
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"aaa", "a", "a", "aaa"}, {"a\\b\\c", "\\", "/", "a/b/c"},
        {"abcabc", "bc", "", "aa"},   {"abc", "", "x", "abc"},  {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        VeskU_ReplaceAllOccurrencesOfString(text, c.what, c.with);
        EXPECT_EQ(text, c.out) << c.text << " " << c.what << " " << c.with;
    }
    std::vector<std::string> strings = {"", "a", "", "b", ""};
    // Changes the vector in place and keeps the order of what remains.
    VeskU_PruneEmptyStrings(strings);
    EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
    std::set<std::string> from = {"1", "2", "3"};
    // The strings to remove come first and the set that shrinks second. "4" is not in the set and
    // is simply ignored.
    RemoveStringsFromSet({"2", "4"}, from);
    EXPECT_EQ(from, (std::set<std::string>{"1", "3"}));
}

TEST(Strings, Colours) {
    struct Case {
        const char* text;
        const char* normalised;
        uint32_t number;
    };
    // Leading characters that are no hex digits are dropped and the rest is put in capitals behind
    // "0x". In "rgb(1,2,3)" r and g go and b stays, giving "0xB(1,2,3)"; the number stops at the
    // bracket, so it is 11. Long input is cut at 31 characters including "0x", and a value beyond
    // 32 bits becomes 0xFFFFFFFF.
    const Case cases[] = {
        {"#f80", "0xF80", 0xF80},
        {"0Xab", "0xAB", 0xAB},
        {"", "0x", 0},
        {"rgb(1,2,3)", "0xB(1,2,3)", 11},
        {"#ff", "0xFF", 255},
        {"0xFFFF7F00", "0xFFFF7F00", 0xFFFF7F00},
        {"#123456789", "0x123456789", 0xFFFFFFFF},  // beyond 32 bits
        {"zz", "0x", 0},
        {"\xC3\xA9"
         "12",
         "0x12", 0x12},  // bytes above 127 are no digits
        {"#0123456789012345678901234567890123", "0x01234567890123456789012345678", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeskU_NormalizeColorString(c.text), c.normalised) << c.text;
        EXPECT_EQ(VeskU_HexColorStringToNumber(c.text), c.number) << c.text;
    }
    // This direction writes small digits without leading zeros, unlike the capitals of the
    // normalised text.
    EXPECT_EQ(VeskU_NumberToHexColorString(255), "0xff");
    EXPECT_EQ(VeskU_NumberToHexColorString(0), "0x0");
    EXPECT_EQ(VeskU_NumberToHexColorString(0xFFFF7F00), "0xffff7f00");
}

TEST(Strings, GlobalIdsAreDistinctAcrossThreads) {
    // The counter starts at 1234 once per process, so this holds only if nothing drew an id
    // before.
    EXPECT_EQ(VeskU_MakeGlobalID(), 1234);
    EXPECT_EQ(VeskU_MakeGlobalID(), 1235);
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards, so the references they hold stay
    // valid. Each thread fills its own list and needs no lock.
    std::vector<std::vector<int32_t>> seen(4);
    for (auto& ids : seen) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) {
                ids.push_back(VeskU_MakeGlobalID());
            }
        });
    }
    // Joined first, because the lists may be read only once nobody writes them.
    for (auto& t : threads) {
        t.join();
    }
    std::set<int32_t> all;
    for (const auto& ids : seen) {
        all.insert(ids.begin(), ids.end());
    }
    // 4 threads with 500 ids each. A number handed out twice would collapse in the set and make it
    // smaller; the smallest is 1236, as 1234 and 1235 were taken above.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1236);
}

TEST(Strings, VersionInThreeFields) {
    struct Case {
        const char* version;
        const char* out;
    };
    // Anything without three numbers falls back as a whole: "2.5" gives "2.1.0", not "2.5.0". Text
    // behind the third number is dropped, leading zeros vanish, and a number too large for 32 bits
    // stops at 2147483647.
    const Case cases[] = {
        {"2.1.12fc345", "2.1.12"}, {"02.01.007", "2.1.7"},
        {"2.5", "2.1.0"},          {"", "2.1.0"},
        {"a.b.c", "2.1.0"},        {"3. 4. 5", "3.4.5"},
        {"-1.0.9", "-1.0.9"},      {"99999999999.1.2", "2147483647.1.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeskU_VersionThreeFields(c.version), c.out) << c.version;
    }
    platformtest::ReaderFixture reader =
        platformtest::MakeReaderFixture(qztest::MakeTempDir("bundle"), "Reader", "2.5.1", "123");
    // The version is read from the main bundle, so the function sees 2.5.1 only after the made-up
    // bundle has been put in that place.
    platformtest::UseMainBundle(reader.reader);
    EXPECT_EQ(VeskU_GetVersionStringThreeFields(), "2.5.1");
}

TEST(Strings, JsonCharacters) {
    struct Case {
        char c;
        const char* out;
    };
    // Control characters without a short escape, such as 0x01, pass through unchanged.
    const Case cases[] = {{'"', "\\\""}, {'\\', "\\\\"},  {'/', "\\/"},  {'\b', "\\b"},
                          {'\f', "\\f"}, {'\n', "\\n"},   {'\r', "\\r"}, {'\t', "\\t"},
                          {'a', "a"},    {'\x01', "\x01"}};
    for (const Case& c : cases) {
        EXPECT_EQ(QZUtil::JSONEncodeChar(c.c), c.out) << int(c.c);
    }
    // Kept out of the table because a C string ends at its first zero; the expected text is one
    // character long, not empty.
    EXPECT_EQ(QZUtil::JSONEncodeChar('\0'), std::string(1, '\0'));
}

TEST(Strings, Base64WithACallersAlphabet) {
    const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    typedef std::vector<unsigned char> Bytes;
    // Q is number 16, or 010000. Two of them give 010000 010000, whose first eight bits are
    // 01000001, or 0x41; the remaining four bits are dropped.
    EXPECT_EQ(Base64Decode<unsigned char>("QQ==", '=', standard), (Bytes{0x41}));
    // With another padding character "=" is merely a character outside the alphabet, and such a
    // character makes the whole result empty.
    EXPECT_EQ(Base64Decode<unsigned char>("QQ==", '\0', standard), Bytes{});
    EXPECT_EQ(Base64Decode<unsigned char>("TWFu", '=', standard), (Bytes{'M', 'a', 'n'}));
    EXPECT_EQ(Base64Decode<unsigned char>("====", '=', standard), Bytes{});
    EXPECT_EQ(Base64Decode<unsigned char>("TW Fu", '=', standard), Bytes{});  // a blank
    EXPECT_EQ(Base64Decode<unsigned char>("TW=Fu", '=', standard), Bytes{});  // inner padding
    // The length is given explicitly, as the text would otherwise end at the zero inside it.
    EXPECT_EQ(Base64Decode<unsigned char>(std::string("TW\0u", 4), '=', standard), Bytes{});
    EXPECT_EQ(Base64Decode<unsigned char>("Q", '=', standard), Bytes{});  // 6 bits: no byte
    // An alphabet of its own: the same bits from other characters.
    const char* own = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    // q is number 16 in this alphabet, so the bits match those of "QQ==". The padding may be left
    // out.
    EXPECT_EQ(Base64Decode<unsigned char>("qq", '\0', own), (Bytes{0x41}));
}

TEST(Registries, PlainNamesRepeatAndDefaultNamesCount) {
    // The counts below start from nothing, so no earlier test may have left an entry behind.
    EXPECT_EQ(VeskU_AutoRunningThreadsList::GetCount(), 0);
    {
        // Only unnamed entries draw a number; the two "sync" entries do not, so the first unnamed
        // one is thread_0.
        VeskU_AutoRunningThreadsList a("sync"), b("sync"), c(""), d(""), e("");
        EXPECT_EQ(VeskU_AutoRunningThreadsList::GetList(),
                  (std::vector<std::string>{"sync", "sync", "thread_0", "thread_1", "thread_2"}));
        {
            VeskU_AutoRunningThreadsList f("");
            EXPECT_EQ(VeskU_AutoRunningThreadsList::GetList().back(), "thread_3");
        }
        EXPECT_EQ(VeskU_AutoRunningThreadsList::GetCount(), 5);
    }
    EXPECT_EQ(VeskU_AutoRunningThreadsList::GetCount(), 0);
    // Numbers are not given back: thread_3 went with the inner block, yet the next one is
    // thread_4.
    VeskU_AutoRunningThreadsList g("");
    EXPECT_EQ(VeskU_AutoRunningThreadsList::GetList(), (std::vector<std::string>{"thread_4"}));
}

TEST(Registries, ExclusiveNamesOnceAndOnlyTheHolderRemoves) {
    // Held by pointer so that the test can end its life at a chosen moment.
    auto first = std::make_unique<VeskU_AutoRunningExclusiveThreadsList>("dispatch");
    EXPECT_EQ(first->GetResult(), kReturnCode_OK);
    {
        VeskU_AutoRunningExclusiveThreadsList second("dispatch");
        EXPECT_EQ(second.GetResult(), kReturnCode_PendingOperationException);
        // The second object never got the name, so it may not remove it, neither here nor when the
        // block ends. The check of IsInList() after the block would fail if its destructor did.
        EXPECT_FALSE(second.Remove());
        VeskU_AutoRunningExclusiveThreadsList other("Dispatch");  // names are case-sensitive
        EXPECT_EQ(other.GetResult(), kReturnCode_OK);
    }
    EXPECT_TRUE(VeskU_AutoRunningExclusiveThreadsList::IsInList("dispatch"));
    EXPECT_FALSE(VeskU_AutoRunningExclusiveThreadsList::IsInList("Dispatch"));
    // The holder can give the name up early, but only once; the second call finds nothing of its
    // own to remove.
    EXPECT_TRUE(first->Remove());
    EXPECT_FALSE(first->Remove());
    EXPECT_FALSE(VeskU_AutoRunningExclusiveThreadsList::IsInList("dispatch"));
    first.reset();
    // A released name can be taken again, now that the first holder is gone altogether.
    VeskU_AutoRunningExclusiveThreadsList again("dispatch");
    EXPECT_EQ(again.GetResult(), kReturnCode_OK);
}

TEST(Strings, OneSharedSpeaker) {
    void* first = nullptr;
    // Either thread may be the one that creates the speaker, and both must receive the same
    // object.
    std::thread other([&first] { first = VeskU_GetGlobalChatterBox(); });
    void* second = VeskU_GetGlobalChatterBox();
    // Has to come before first is read, since the other thread writes it.
    other.join();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(first, second);
    VeskP_ReleaseSpeaker(second);  // kept for the process's life; let go for the leak check
}
