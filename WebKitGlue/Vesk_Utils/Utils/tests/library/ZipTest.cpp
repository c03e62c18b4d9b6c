// Archives written and read back with minizip, and hostile archives crafted here: what each
// gives, what is written (never outside the extraction folder) and what is listed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <tuple>

#include "File.h"
#include "GlueTestSupport.h"
#include "LibraryTestSupport.h"
#include "TestSupport.h"
#include "VeskU_Folders.h"
#include "VeskU_Zip.h"
#include "unzip.h"
#include "zip.h"

namespace {

// One entry as read back from an archive, with the number of its compression method.
struct Entry {
    std::string name;
    std::string content;
    int method;
};

// The archive's entries in order; empty when it cannot be opened.
std::vector<Entry> readArchive(const std::string& path) {
    std::vector<Entry> out;
    unzFile archive = unzOpen64(path.c_str());
    if (!archive) {
        return out;
    }
    // The loop ends at the first result other than UNZ_OK, which covers the end of the list as
    // well as a damaged directory.
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        unz_file_info64 info;
        char name[512];
        unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string content;
        if (unzOpenCurrentFile(archive) == UNZ_OK) {
            char buffer[4096];
            int n;
            // Reading stops at 0 for the end of the entry and at a negative value for an error. In
            // the second case the entry keeps the bytes read so far.
            while ((n = unzReadCurrentFile(archive, buffer, sizeof buffer)) > 0) {
                content.append(buffer, static_cast<size_t>(n));
            }
            unzCloseCurrentFile(archive);
        }
        out.push_back({name, content, static_cast<int>(info.compression_method)});
    }
    unzClose(archive);
    return out;
}

// One entry to be written. With raw set, the archive states the given CRC and size whatever the
// content is, which is how entries that contradict their own header are made.
struct Crafted {
    std::string name;
    std::string content;
    bool raw = false;  // stored as given, with the CRC and size below
    uint32_t crc = 0;
    uint64_t size = 0;
};

// An archive written entry by entry, deflated unless raw.
std::string craft(const std::string& path, const std::vector<Crafted>& entries) {
    zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(archive, nullptr);
    for (const Crafted& e : entries) {
        zip_fileinfo info{};
        // A raw entry uses method 0 and level 0, so its bytes lie in the archive unchanged. The
        // others are deflated at level 6.
        EXPECT_EQ(zipOpenNewFileInZip2(archive, e.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, e.raw ? 0 : Z_DEFLATED, e.raw ? 0 : 6, e.raw),
                  ZIP_OK);
        EXPECT_EQ(
            zipWriteInFileInZip(archive, e.content.data(), static_cast<unsigned>(e.content.size())),
            ZIP_OK);
        // For a raw entry minizip takes the size and CRC from the caller; for the others it works
        // them out from the data written.
        EXPECT_EQ(
            e.raw ? zipCloseFileInZipRaw64(archive, e.size, e.crc) : zipCloseFileInZip(archive),
            ZIP_OK);
    }
    EXPECT_EQ(zipClose(archive, nullptr), ZIP_OK);
    return path;
}

// The matching CRC for a raw entry that should pass the check on the text given.
uint32_t crcOf(const std::string& text) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// Uses lstat, so a symbolic link counts as present even when its target does not exist.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

typedef std::tuple<int, int, int, int> Report;  // status, result, current, total
std::vector<Report> g_reports;
void record(ProgressStatusEx status, ReturnCode result, int current, int total, void*) {
    g_reports.emplace_back(status, static_cast<int>(result.GetBaseCode()), current, total);
}

// Fixture for the archive tests. Each test gets its own folder for the archives, while extraction
// goes to numbered folders below the session folder, the first archive being expected in "1/".
class ZipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = qztest::MakeTempDir("zip");
        session = VeskU_GetSessionTempFolderPath();
        g_reports.clear();
    }
    ReturnCode unzip(const std::string& path, std::vector<std::string>& files) {
        return VeskU_UnZipFile(path, files, record, nullptr);
    }
    // Builds one element of the archive tree. In these tests type 1 is a file below the reader's
    // html folder, 2 is plain text, 3 is base64 and 4 is a folder whose children are added
    // afterwards. Any other type, such as 9, gives an empty entry.
    static VeskU_ZipFileElement leaf(const std::string& name, int type, const std::string& data) {
        VeskU_ZipFileElement e;
        e.name = name;
        e.type = type;
        e.data = data;
        return e;
    }
    std::string dir;
    std::string session;
};

// The tree holds "a", the folder "f" with "b" and an empty folder, and "z". The archive gets just
// three entries, because a folder appears only as the prefix of its children and an empty one
// disappears.
TEST_F(ZipTest, AFolderElementPrefixesItsChildrenAndLeavesNoEntryOfItsOwn) {
    VeskU_ZipFileElement root;
    VeskU_ZipFileElement folder = leaf("f", 4, "");
    folder.children.push_back(leaf("b", 2, "inner"));
    folder.children.push_back(leaf("empty", 4, ""));
    // The list copies the folder element, so its children have to be added before this line.
    root.children = {leaf("a", 2, "hello"), folder, leaf("z", 9, "ignored")};
    const std::string path = dir + "/out.zip";
    ASSERT_EQ(VeskU_CreateZipFile(path, root), kReturnCode_OK);
    std::vector<Entry> entries = readArchive(path);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].content, "hello");
    EXPECT_EQ(entries[1].name, "f/b");
    EXPECT_EQ(entries[1].content, "inner");
    EXPECT_EQ(entries[2].name, "z");
    EXPECT_EQ(entries[2].content, "");
    for (const Entry& e : entries) EXPECT_EQ(e.method, Z_DEFLATED);
}

// A source that cannot be used does not fail the call: its entry is still written, but empty. This
// holds for base64 with a "+" in it, a file that does not exist, a path that climbs out of the
// html folder and an absolute path.
TEST_F(ZipTest, Base64AndHtmlFolderSourcesAndWhatCountsAsMissing) {
    gluetest::ReaderBundle bundle = gluetest::MakeReaderBundle("Tessaly");
    bundle.Write("pages/page.html", "<p>page</p>");
    // The file really exists, so the empty entry for the absolute path comes from the refusal and
    // not from a file that is absent.
    qztest::WriteFile(dir + "/secret.txt", "not for the archive");
    VeskU_ZipFileElement root;
    // "SGVsbG8" has no padding at its end and still decodes to "Hello".
    root.children = {leaf("hello", 3, "SGVsbG8"),        leaf("plus", 3, "SGVs+bG8"),
                     leaf("page", 1, "pages/page.html"), leaf("missing", 1, "pages/none.html"),
                     leaf("up", 1, "../../secret.txt"),  leaf("abs", 1, dir + "/secret.txt")};
    const std::string path = dir + "/out.zip";
    ASSERT_EQ(VeskU_CreateZipFile(path, root), kReturnCode_OK);
    std::vector<Entry> entries = readArchive(path);
    ASSERT_EQ(entries.size(), 6u);
    const std::vector<std::string> contents = {"Hello", "", "<p>page</p>", "", "", ""};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].content, contents[i]) << entries[i].name;
    }
}

// An element's name must be a single path component. One bad name refuses the whole archive, and
// the file already at the target path stays as it was.
TEST_F(ZipTest, NamesThatAreNotOnePlainComponentRefuseTheWriteAndKeepTheOldArchive) {
    const std::string path = dir + "/kept.zip";
    qztest::WriteFile(path, "the earlier archive");
    // The last name is built with its length of 3, since a plain literal would end at the zero
    // byte and give the valid name "a".
    for (const std::string& name :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"),
          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        VeskU_ZipFileElement root;
        VeskU_ZipFileElement folder = leaf("ok", 4, "");
        // The bad name sits inside a folder and after a valid element, so the refusal has to work
        // at depth and when a good entry comes before it.
        folder.children = {leaf(name, 2, "x")};
        root.children = {leaf("first", 2, "1"), folder};
        EXPECT_EQ(VeskU_CreateZipFile(path, root), kReturnCode_MiniZipException);
        EXPECT_EQ(qztest::ReadFile(path), "the earlier archive");
    }
    // No partial archive is left beside it.
    EXPECT_EQ(librarytest::NamesIn(dir), std::vector<std::string>{"kept.zip"});

    VeskU_ZipFileElement root;
    root.children = {leaf("a", 2, "x")};
    EXPECT_EQ(VeskU_CreateZipFile(dir + "/no/such/folder.zip", root), kReturnCode_MiniZipException);
}

// The folder entry "x/" counts in the total of two but is not listed as a file. There is one
// report before each entry, with positions 0 and 1, and a closing one with status 5 that repeats
// the last position.
TEST_F(ZipTest, ExtractionMakesNumberedFoldersListsFilesAndReports) {
    const std::string path = craft(dir + "/in.zip", {{"x/", ""}, {"x/y.txt", "why"}});
    // The list starts with an old value to show that extraction replaces the list and does not
    // append to it.
    std::vector<std::string> files{"stale"};
    ASSERT_EQ(unzip(path, files), kReturnCode_OK);
    EXPECT_EQ(files, std::vector<std::string>{session + "1/x/y.txt"});
    EXPECT_EQ(qztest::ReadFile(session + "1/x/y.txt"), "why");
    EXPECT_EQ(g_reports, (std::vector<Report>{{2, 1000, 0, 2}, {2, 1000, 1, 2}, {5, 1000, 1, 2}}));

    ASSERT_EQ(unzip(path, files), kReturnCode_OK);
    EXPECT_EQ(files, std::vector<std::string>{session + "2/x/y.txt"});

    // A null callback is skipped.
    EXPECT_EQ(VeskU_UnZipFile(path, files, nullptr, nullptr), kReturnCode_OK);
}

// Three inputs that cannot be opened: text, half an archive and no file at all. Each gives an
// empty list and a single closing report with a total of 0.
TEST_F(ZipTest, NoArchiveGives1026AndOneFinalReport) {
    qztest::WriteFile(dir + "/plain.zip", "this is no archive");
    const std::string good = craft(dir + "/good.zip", {{"a.txt", std::string(5000, 'a')}});
    const std::string whole = qztest::ReadFile(good);
    // A zip archive keeps its directory at the end, so the first half alone cannot be opened.
    qztest::WriteFile(dir + "/cut.zip", whole.substr(0, whole.size() / 2));
    for (const char* name : {"/plain.zip", "/cut.zip", "/missing.zip"}) {
        SCOPED_TRACE(name);
        g_reports.clear();
        std::vector<std::string> files;
        EXPECT_EQ(unzip(dir + name, files), kReturnCode_MiniZipException);
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(g_reports, (std::vector<Report>{{5, 1026, 0, 0}}));
    }
}

// A name that climbs above the extraction folder is skipped, and the other entries are still
// extracted. The remaining names are brought into the folder: leading slashes go, backslashes
// become slashes, and empty and "." parts are dropped.
TEST_F(ZipTest, HostileNamesStayInsideTheFolder) {
    struct Case {
        std::string name;
        std::string lands;  // below the extraction folder; empty: skipped
    };
    const std::vector<Case> cases = {
        {"../evil.txt", ""},
        {"a/../../evil2.txt", ""},
        {"/abs/evil3.txt", "abs/evil3.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"c//./d.txt", "c/d.txt"},
        {"\\\\server\\share.txt", "server/share.txt"},
    };
    std::vector<Crafted> entries;
    // The content repeats the entry's name, so each extracted file can be matched with the entry
    // it came from.
    for (const Case& c : cases) entries.push_back({c.name, "bytes of " + c.name});
    const std::string path = craft(dir + "/names.zip", entries);
    std::vector<std::string> files;
    ASSERT_EQ(unzip(path, files), kReturnCode_OK);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.lands.empty()) {
            expected.push_back(session + "1/" + c.lands);
            EXPECT_EQ(qztest::ReadFile(session + "1/" + c.lands), "bytes of " + c.name);
        }
    }
    EXPECT_EQ(files, expected);
    // The places where the skipped names would have landed if joined to "1/" as they are: both
    // climb one level out, into the session folder.
    EXPECT_FALSE(exists(session + "evil.txt"));
    EXPECT_FALSE(exists(session + "1/evil.txt"));
    EXPECT_FALSE(exists(session + "evil2.txt"));
    EXPECT_FALSE(exists("/abs/evil3.txt"));
}

// The second entry is shorter on purpose. If the earlier file were overwritten without being cut,
// the end of the longer text would remain after "short". The path is listed once, not twice.
TEST_F(ZipTest, ARepeatedNameReplacesTheEarlierFileWhole) {
    const std::string path =
        craft(dir + "/dup.zip", {{"dup.txt", "a much longer first entry"}, {"dup.txt", "short"}});
    std::vector<std::string> files;
    ASSERT_EQ(unzip(path, files), kReturnCode_OK);
    EXPECT_EQ(files, std::vector<std::string>{session + "1/dup.txt"});
    EXPECT_EQ(qztest::ReadFile(session + "1/dup.txt"), "short");
}

// The first case states the right size but a wrong CRC, the second damages the deflated data
// itself. In both, the good entry before it stays on disk and in the list.
TEST_F(ZipTest, DamagedEntriesGive1026AndKeepWhatCameBefore) {
    const std::string good = "good entry";
    const std::string text(20000, 'q');
    struct Case {
        const char* label;
        std::vector<Crafted> entries;
        bool flip;  // a byte of the second entry's data flipped
    };
    std::vector<Case> cases = {
        {"wrong crc", {{"a.txt", good}, {"b.txt", "stored", true, 12345, 6}}, false},
        {"flipped byte", {{"a.txt", good}, {"b.txt", text}}, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = craft(qztest::MakeTempDir("damaged") + "/d.zip", c.entries);
        if (c.flip) {
            std::string bytes = qztest::ReadFile(path);
            // The second entry's data follows its 30-byte header and name.
            size_t at = bytes.find("b.txt") + 5 + 10;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
            qztest::WriteFile(path, bytes);
        }
        g_reports.clear();
        std::vector<std::string> files;
        EXPECT_EQ(unzip(path, files), kReturnCode_MiniZipException);
        // Only the first file is certain. The test leaves open whether the damaged entry is listed
        // too.
        ASSERT_GE(files.size(), 1u);
        EXPECT_EQ(qztest::ReadFile(files[0]), good);
        ASSERT_FALSE(g_reports.empty());
        EXPECT_EQ(std::get<0>(g_reports.back()), 5);
        EXPECT_EQ(std::get<1>(g_reports.back()), 1026);
    }
}

// Twelve bytes are stored, but the header declares six and the CRC of "stored". Extraction stops
// at the declared six, the CRC fits those, and the call succeeds.
TEST_F(ZipTest, AnEntryGivesNoMoreThanItsDeclaredSize) {
    const std::string path =
        craft(dir + "/long.zip", {{"b.txt", "stored bytes", true, crcOf("stored"), 6}});
    std::vector<std::string> files;
    EXPECT_EQ(unzip(path, files), kReturnCode_OK);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(qztest::ReadFile(files[0]), "stored");
}

// Tests the bounds on the number of entries, the total size and the ratio, one after the other.
// The first two use lowered limits; the ratio is tested under the defaults, which have to be put
// back before it.
TEST_F(ZipTest, TheBoundsStopAnExtraction) {
    const VeskU_UnzipLimits defaults = VeskU_GetUnzipLimits();
    EXPECT_EQ(defaults.maxEntries, 65536u);
    // The total and ratio bounds are the updater's.
    const QZUtil::ZipLimits shared;
    EXPECT_EQ(defaults.maxTotalBytes, shared.maxTotalBytes);
    EXPECT_EQ(defaults.maxRatio, shared.maxRatio);
    EXPECT_EQ(defaults.ratioFloorBytes, shared.ratioFloorBytes);

    VeskU_UnzipLimits small = defaults;
    small.maxEntries = 3;
    small.maxTotalBytes = 1u << 20;
    VeskU_SetUnzipLimits(small);
    std::vector<std::string> files;
    const std::string many =
        craft(dir + "/many.zip", {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
    // Four entries against a limit of three: the count is checked before anything is extracted, so
    // not even the first file is written.
    EXPECT_EQ(unzip(many, files), kReturnCode_MiniZipException);
    EXPECT_TRUE(files.empty());

    // Two MiB that do not compress: past the total, refused before a byte of it is written.
    std::string noise(2u << 20, '\0');
    // A simple generator with a fixed seed gives the same bytes on every run. The unsigned
    // arithmetic wraps around by definition, and bits 16 to 23 are taken because the low bits of
    // such a generator repeat quickly.
    uint32_t seed = 7;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    const std::string large = craft(dir + "/large.zip", {{"small", "s"}, {"noise", noise}});
    EXPECT_EQ(unzip(large, files), kReturnCode_MiniZipException);
    ASSERT_EQ(files.size(), 1u);
    // The refused entry would lie beside the small file, so its path is formed from that file's
    // folder.
    EXPECT_FALSE(exists(files[0].substr(0, files[0].rfind('/')) + "/noise"));
    VeskU_SetUnzipLimits(defaults);

    // Ten MiB of zeros in about ten KiB: past the ratio under the default bounds, so that a
    // few MiB of archive cannot write gibibytes.
    const std::string bomb =
        craft(dir + "/bomb.zip", {{"small", "s"}, {"zeros", std::string(10u << 20, '\0')}});
    // Makes sure that the archive really is small: ten MiB from less than 64 KiB is a ratio above
    // 160.
    EXPECT_LT(qztest::ReadFile(bomb).size(), 64u << 10);
    EXPECT_EQ(unzip(bomb, files), kReturnCode_MiniZipException);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(exists(files[0].substr(0, files[0].rfind('/')) + "/zeros"));
}

// Unlike a name that climbs out of the folder, which is skipped, such a name ends the whole
// extraction with an error. The last case has no control character but is 300 characters long, and
// it is refused in the same way.
TEST_F(ZipTest, NamesWithControlCharactersAreRefused) {
    for (const std::string& name :
         {std::string("a\nb.txt"), std::string("dir/\x01x"), std::string("tab\there"),
          std::string("del\x7f"), std::string(300, 'n')}) {
        SCOPED_TRACE(name.substr(0, 20));
        // The bad name stands between two good ones, to show that the entry before it is kept and
        // the one after it is not reached.
        const std::string path =
            craft(dir + "/names.zip", {{"first.txt", "first"}, {name, "x"}, {"last.txt", "l"}});
        std::vector<std::string> files;
        EXPECT_EQ(unzip(path, files), kReturnCode_MiniZipException);
        // What came before stays; the refused entry and the rest are not written.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(qztest::ReadFile(files[0]), "first");
        const std::string folder = files[0].substr(0, files[0].rfind('/'));
        std::vector<std::string> written;
        if (DIR* listing = ::opendir(folder.c_str())) {
            while (dirent* item = ::readdir(listing)) {
                // Leaves out the two entries that each directory has for itself and its parent.
                if (std::string(item->d_name) != "." && std::string(item->d_name) != "..")
                    written.push_back(item->d_name);
            }
            ::closedir(listing);
        }
        // The listing includes folders, so for the name below "dir/" this also shows that "dir"
        // was not created.
        EXPECT_EQ(written, std::vector<std::string>{"first.txt"});
    }
}

}  // namespace
