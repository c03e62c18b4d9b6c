// Sideloading a user's own EPUB and PDF files on a signed-in client with a real store file:
// where the book goes, its EAN, its date, the refusals and their log lines, metadata, authors,
// the cover, the user guide, the folder import and the two EAN sets.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "KitFixtures.h"
#include "LibraryTestSupport.h"
#include "MachineClock.h"
#include "PackagedBooks.h"
#include "PdfFixture.h"
#include "RezaVadiz.h"
#include "StringUtils.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Library.h"
#include "VeskU_Strings.h"

using librarytest::WriteEpub;
using librarytest::WritePdf;
using QZClient::Product;

namespace {

// Seconds for the frozen client clock. It lies well before any file these tests write, so a date
// taken from that clock cannot be mistaken for a file's own time.
const long kFrozen = 1700000000;

bool exists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

// Whole seconds of the inode's change time, which the kernel sets from the system clock; freezing
// the client's clock does not touch it. A failed stat gives -1.
long statusChange(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_ctime) : -1;
}

// A folder nobody can create files in: immutable for root, read-only otherwise.
class LockedFolder {
  public:
    // Root is not held back by permission bits, so mode 0500 (read and search, no write) only
    // works for other users. For root the immutable attribute has to do the job.
    explicit LockedFolder(const std::string& folder) : m_folder(folder) {
        if (::geteuid() != 0) {
            m_made = ::chmod(folder.c_str(), 0500) == 0;
            return;
        }
        // Both members take the result of the attempt. Where the file system has no such
        // attribute, both stay false: made() reports the failure and the destructor has nothing to
        // undo.
        m_made = m_immutable = flag(true);
    }
    // Undoes only the lock that was really set, or the folder could not be emptied afterwards. The
    // immutable case is asked first because m_made is true there as well. The other branch sets
    // mode 0700 and does not restore an earlier mode.
    ~LockedFolder() {
        if (m_immutable) {
            flag(false);
        } else if (m_made) {
            ::chmod(m_folder.c_str(), 0700);
        }
    }
    bool made() const { return m_made; }

  private:
    // Reads the folder's attributes, changes the one bit and writes them back, so the other
    // attributes survive. Returns true only when both calls worked.
    bool flag(bool on) {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Nothing is written when the read failed: flags would then start from zero and the write
        // would clear every other attribute.
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::string m_folder;
    bool m_made = false;
    bool m_immutable = false;
};

class SideloadTest : public librarytest::LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        SignInUser("reader@example.org");
        sideloaded = GetSideloadedSubFolderPath("");
        mainLibrary = VeskU_GetMainLibraryFolderPath(false);
        outside = qztest::MakeTempDir("outside");
    }
    // The fixed third argument, true, puts the new EAN among the pending added ones; the test of
    // the two EAN sets passes false there and sees its EAN left out. The ean argument is an output
    // and is overwritten by refusals too.
    ReturnCode add(const std::string& path, std::string& ean, bool deleteSource = false) {
        return VeskU_CopyFileToSideloadedLibrary(path, deleteSource, true, false, ean);
    }
    // The tests hold this value directly against st_ctime and the client's current time, so it
    // counts in seconds like those, whatever the getter's name suggests.
    long dateAdded(const std::string& ean) {
        return static_cast<long>(Product(ean).item()["dateAdded"].getTimeMS());
    }
    // Gives the title only when there is exactly one. Otherwise the count comes back in brackets,
    // such as "<0>" or "<2>", which matches no expected title and shows up in the failure message.
    std::string title(const std::string& ean) {
        std::list<std::string> titles;
        Product(ean).getTitles(titles);
        return titles.size() == 1 ? titles.front() : "<" + std::to_string(titles.size()) + ">";
    }
    // Pairs of last name and role, sorted by name and then role, so the order in which the store
    // returns contributors does not matter.
    std::vector<std::pair<std::string, std::string>> contributors(const std::string& ean) {
        std::list<QZClient::Contributor> all;
        Product(ean).getContributors(all);
        std::vector<std::pair<std::string, std::string>> out;
        for (const QZClient::Contributor& c : all) {
            out.emplace_back(c.getLastName(), c["role"].getString());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // File names are appended straight to sideloaded and mainLibrary, which therefore have to end
    // in a slash. The outside folder and bundle.html come without one, and the tests write it in.
    std::string sideloaded;
    std::string mainLibrary;
    std::string outside;
};

TEST_F(SideloadTest, ARelativeNameIsTheHtmlFoldersFileAddedWhereItLies) {
    WriteEpub(bundle.html, "Guide.epub", "The Guide", "Guide Writer");
    std::string ean;
    ASSERT_EQ(add("Guide.epub", ean), kReturnCode_OK);
    EXPECT_EQ(AssetPath(ean), bundle.html + "/Guide.epub");
    // With no EAN from the host, the book's EAN is the digest of its bytes. The same content
    // therefore has the same EAN under any name, which is what later tests use to provoke a
    // refusal.
    EXPECT_EQ(ean, QZUtil::makeQZHashWithFileDataAtPath(bundle.html + "/Guide.epub"));
    EXPECT_FALSE(exists(sideloaded + "Guide.epub"));
    EXPECT_EQ(title(ean), "The Guide");
}

TEST_F(SideloadTest, FilesOfTheThreeFoldersAreAddedInPlaceDatedByTheirStatusChange) {
    // Frozen before the files are written, so that the client's clock and the files' change times
    // are far apart and the date shows which of them was used.
    QZClient::MachineClock::FreezeForTests(timeval{kFrozen, 500000});
    // The three bodies differ on purpose: equal bytes would mean equal EANs, and the later file
    // would be refused as already known.
    const std::vector<std::string> files = {
        WriteEpub(bundle.html, "InHtml.epub", "A", "W", "one"),
        WriteEpub(sideloaded, "InSideloaded.epub", "B", "W", "two"),
        WritePdf(mainLibrary, "InMain.pdf", "three")};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::string ean;
        ASSERT_EQ(add(file, ean), kReturnCode_OK);
        EXPECT_EQ(AssetPath(ean), file);
        EXPECT_EQ(dateAdded(ean), statusChange(file));
        // The clock stands at half a second past kFrozen, so even a rounded-up date from it would
        // be at most kFrozen + 1.
        EXPECT_GT(dateAdded(ean), kFrozen + 1);
    }
    EXPECT_EQ(SideloadedEans().size(), 3u);
}

TEST_F(SideloadTest, AnOutsideBookIsCopiedOnceAndSameNamedOthersAreNumbered) {
    const std::string book = WriteEpub(outside, "Book.epub", "First", "W", "first");
    // The exact second of the copy cannot be predicted, so readings before and after the call
    // bracket it.
    const long before = static_cast<long>(VeskCC_GetCurrentTime());
    std::string first;
    ASSERT_EQ(add(book, first), kReturnCode_OK);
    const long after = static_cast<long>(VeskCC_GetCurrentTime());
    EXPECT_EQ(AssetPath(first), sideloaded + "Book.epub");
    EXPECT_EQ(qztest::ReadFile(sideloaded + "Book.epub"), qztest::ReadFile(book));
    // A copy is dated by the client's clock when it was made.
    EXPECT_GE(dateAdded(first), before);
    EXPECT_LE(dateAdded(first), after);

    // The preset value shows that a refusal still fills in the EAN, here that of the book already
    // in the library.
    std::string again = "stale";
    EXPECT_EQ(add(book, again), kReturnCode_FilesExistsException);
    EXPECT_EQ(again, first);

    // The order matters: Book.epub is taken by the first copy, so the next file of that name
    // becomes Book_1.epub and the one after it Book_2.epub. Each gets its own folder, to keep the
    // same name, and its own text, to avoid being refused by its EAN.
    for (const char* expected : {"Book_1.epub", "Book_2.epub"}) {
        std::string other = WriteEpub(qztest::MakeTempDir("other"), "Book.epub", "Other", "W",
                                      std::string("text of ") + expected);
        std::string ean;
        ASSERT_EQ(add(other, ean), kReturnCode_OK);
        EXPECT_EQ(AssetPath(ean), sideloaded + expected);
    }
}

TEST_F(SideloadTest, TheSourceIsDeletedOnlyAfterASuccessfulCopy) {
    const std::string book = WriteEpub(outside, "Gone.epub", "T", "W", "gone");
    std::string ean;
    ASSERT_EQ(add(book, ean, true), kReturnCode_OK);
    EXPECT_FALSE(exists(book));
    EXPECT_TRUE(exists(sideloaded + "Gone.epub"));

    // Refused as known, and added in place: the source stays.
    const std::string twin = outside + "/Twin.epub";
    // The same bytes under another name give the same EAN, so this file is refused although its
    // name is free.
    qztest::WriteFile(twin, qztest::ReadFile(sideloaded + "Gone.epub"));
    EXPECT_EQ(add(twin, ean, true), kReturnCode_FilesExistsException);
    EXPECT_TRUE(exists(twin));
    // Here the source is itself the library's book. Deleting it as asked would leave the product
    // without its file.
    const std::string inPlace = WriteEpub(sideloaded, "Here.epub", "T", "W", "here");
    ASSERT_EQ(add(inPlace, ean, true), kReturnCode_OK);
    EXPECT_TRUE(exists(inPlace));
}

TEST_F(SideloadTest, RefusalsGiveTheirCodesAndLogLines) {
    const std::string book = WriteEpub(outside, "Known.epub", "T", "W", "known");
    std::string ean;
    ASSERT_EQ(add(book, ean), kReturnCode_OK);
    const std::string text = outside + "/notes.txt";
    qztest::WriteFile(text, "plain text");
    struct Case {
        std::string path;
        QZReturnCode code;
        std::string line;
    };
    // The known book works as the third case only because it was added above. The other two never
    // become products, hence the single EAN at the end.
    const std::vector<Case> cases = {
        {outside + "/missing.epub", kReturnCode_NotFoundException,
         "Cannot find source file: " + outside + "/missing.epub"},
        {text, kReturnCode_FileTypeNotSupported, "File type not supported: " + text},
        {book, kReturnCode_FilesExistsException,
         "File already in local lybrary (checked by EAN): " + book},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string formed;
        EXPECT_EQ(add(c.path, formed), c.code);
        std::string log = ClientLog();
        // Each expected line carries its own path, so a line logged for one case cannot satisfy
        // another.
        EXPECT_NE(log.find("Action:VeskU_CopyFileToSideloadedLibrary, Message:" + c.line),
                  std::string::npos);
    }
    EXPECT_EQ(SideloadedEans().size(), 1u);
}

TEST_F(SideloadTest, NobodySignedInGives1004WithoutALogLine) {
    // Only the account token is emptied; the device token from the sign-in stays. That alone makes
    // the client count as not signed in.
    SetKey("accountAuthToken", "");
    const std::string book = WriteEpub(outside, "Book.epub", "T", "W");
    // Unlike the refusal of a known book, this one clears the output, so a caller is not left with
    // an old EAN.
    std::string ean = "stale";
    EXPECT_EQ(add(book, ean), kReturnCode_NotRegisteredException);
    EXPECT_EQ(ean, "");
    EXPECT_EQ(ClientLog().find("VeskU_CopyFileToSideloadedLibrary"), std::string::npos);
}

TEST_F(SideloadTest, AHostEanIsUsedWhenItCanNameAFileAndRefusedOtherwise) {
    const std::string book = WriteEpub(outside, "Book.epub", "T", "W");
    std::string ean;
    // An EAN with path separators is refused before anything is stored: neither a product nor a
    // copy remains.
    librarytest::SetHostEan("../../etc");
    EXPECT_EQ(add(book, ean), kReturnCode_IllegalArgumentException);
    EXPECT_TRUE(SideloadedEans().empty());
    EXPECT_FALSE(exists(sideloaded + "Book.epub"));

    librarytest::SetHostEan("9781234567897");
    // The same book now goes in, which also shows that the refusal left nothing behind. The host's
    // EAN takes the place of the digest.
    ASSERT_EQ(add(book, ean), kReturnCode_OK);
    EXPECT_EQ(ean, "9781234567897");
    EXPECT_EQ(SideloadedEans(), std::vector<std::string>{"9781234567897"});
}

TEST_F(SideloadTest, AFailedCopyLeavesNothingAndGives1041) {
    const std::string book = WriteEpub(outside, "Book.epub", "T", "W");
    std::string ean;
    {
        // The lock lasts only for this block; its destructor opens the folder again before the
        // checks below and also when the test is skipped.
        LockedFolder locked(sideloaded);
        if (!locked.made()) {
            GTEST_SKIP() << "no way to lock a folder here";
        }
        // Deletion of the source is requested here so that the later check on the book proves
        // something: a failed copy must not cost the user the original.
        EXPECT_EQ(add(book, ean, true), kReturnCode_CopyFailed);
    }
    EXPECT_NE(ClientLog().find("Error copying " + book + " to " + sideloaded + "Book.epub"),
              std::string::npos);
    EXPECT_FALSE(exists(sideloaded + "Book.epub"));
    EXPECT_TRUE(exists(book));
    EXPECT_TRUE(SideloadedEans().empty());
}

TEST_F(SideloadTest, MetadataFallsBackToTheFileNameAndUnknownAuthor) {
    struct Case {
        std::string path;
        std::string title;
        std::string author;
    };
    // Title and author fall back separately: a book without a creator keeps its own title. A title
    // taken from the file name keeps the extension, as in "Plain.pdf".
    const std::vector<Case> cases = {
        {WriteEpub(outside, "Full.epub", "Full Title", "Ann Author"), "Full Title", "Ann Author"},
        {WriteEpub(outside, "NoCreator.epub", "Alone", ""), "Alone", "Unknown Author"},
        {WritePdf(outside, "Plain.pdf", "no metadata"), "Plain.pdf", "Unknown Author"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string ean;
        ASSERT_EQ(add(c.path, ean), kReturnCode_OK);
        EXPECT_EQ(title(ean), c.title);
        EXPECT_EQ(contributors(ean),
                  (std::vector<std::pair<std::string, std::string>>{{c.author, "Author"}}));
    }

    // An unsupported file is named by its file name, even one holding a book.
    qztest::WriteFile(outside + "/book.txt", qztest::ReadFile(cases[0].path));
    VeskU_FileMetadata metadata;
    VeskU_ParseFileMetadata(outside + "/book.txt", metadata);
    EXPECT_EQ(metadata.title, "book.txt");
    EXPECT_EQ(metadata.author, "Unknown Author");
}

TEST_F(SideloadTest, AuthorsAreTheEmptyAndAuthorRolesAndSetAuthorsKeepsTheOthers) {
    std::string ean;
    ASSERT_EQ(add(WriteEpub(outside, "B.epub", "T", "Main Writer"), ean), kReturnCode_OK);
    Product product(ean);
    std::list<QZClient::Contributor> extra;
    // Three of these count as authors: the role is compared without regard to case, and an empty
    // role counts too. With the file's own "Main Writer" that makes four, and the illustrator is
    // left out.
    for (const char* role : {"author", "AUTHOR", "", "Illustrator"}) {
        QZClient::Contributor c("");
        c["lastName"] = std::string("role ") + role;
        c["role"] = role;
        extra.push_back(c);
    }
    ASSERT_EQ(product.addContributors(extra), kReturnCode_OK);

    std::list<QZClient::Contributor> authors;
    VeskU_GetAuthors(product, authors);
    std::vector<std::string> names;
    for (const QZClient::Contributor& c : authors) names.push_back(c.getLastName());
    // Sorting is by byte value: "M" comes before "r", the bare "role " before its longer forms,
    // and "AUTHOR" before "author".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Main Writer", "role ", "role AUTHOR", "role author"}));

    // An empty list removes all four authors but must leave the contributor with another role in
    // place.
    std::list<QZClient::Contributor> none;
    EXPECT_EQ(VeskU_SetAuthors(product, none), kReturnCode_OK);
    EXPECT_EQ(
        contributors(ean),
        (std::vector<std::pair<std::string, std::string>>{{"role Illustrator", "Illustrator"}}));
}

TEST_F(SideloadTest, TheCoverIsTheFirstPageWithinTheBoundAndNoneWhenItFails) {
    std::string ean;
    ASSERT_EQ(add(WritePdf(outside, "Cover.pdf", "The first page"), ean), kReturnCode_OK);
    Product product(ean);
    ASSERT_TRUE(product.hasLargeImage());
    QZClient::Image image = product.largeImage();
    EXPECT_EQ(image["imageType"].getInt(), 5);
    const int width = image["width"].getInt();
    const int height = image["height"].getInt();
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    // Together with the next check this means the page is scaled until its longer side is exactly
    // 200. A cover of 150 x 200 passes; 150 x 180 fails here and 200 x 260 fails on the next line.
    EXPECT_TRUE(width == 200 || height == 200) << width << " x " << height;
    EXPECT_LE(std::max(width, height), 200);
    const std::string url = image.getURL();
    // file:// and the image cache folder, URL-encoded: its blanks are %20.
    const size_t name = url.rfind('/');
    ASSERT_NE(name, std::string::npos);
    std::string cache = "file://" + VeskU_GetImageCacheFolderPath();
    VeskU_ReplaceAllOccurrencesOfString(cache, " ", "%20");
    EXPECT_EQ(url.substr(0, name + 1), cache);
    EXPECT_TRUE(VeskU_DoesStringEndWithString(url, ".png"));
    int w = 0, h = 0;
    unsigned char* rgb = nullptr;
    // The part after the last slash is used as a file name without decoding, which works as long
    // as the name itself holds no escaped characters.
    const std::string file = VeskU_GetImageCacheFolderPath() + url.substr(name + 1);
    // Reading the file back checks that the recorded size is that of the picture on disk. The
    // pixel buffer belongs to the caller and is freed below.
    ASSERT_EQ(qzfixture_read_png(file.c_str(), &w, &h, &rgb), 0);
    free(rgb);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);

    // A file the kit cannot open still becomes a product, without a cover.
    qztest::WriteFile(outside + "/Broken.epub", "not a zip archive");
    ASSERT_EQ(add(outside + "/Broken.epub", ean), kReturnCode_OK);
    Product bare(ean);
    // Either form counts as having no cover: no image record, or a record whose URL is empty.
    EXPECT_TRUE(!bare.hasLargeImage() || bare.largeImage().getURL().empty());
    EXPECT_EQ(title(ean), "Broken.epub");
}

TEST_F(SideloadTest, TheUserGuideIsAddedOncePerVersionReplacingTheOldAndKeepingItsFile) {
    // The guide is looked up by this name in the bundle's HTML folder, so the file written next
    // has to carry the same name.
    g_strUserGuideFileName = "UserGuide.epub";
    const std::string guide = WriteEpub(bundle.html, "UserGuide.epub", "Guide", "Maker", "v1");
    const std::string version = VeskU_GetVersionStringThreeFields();
    SideloadUserGuide();
    // Has to hold before the list is indexed on the next line, which would read past the end of an
    // empty vector.
    ASSERT_EQ(SideloadedEans().size(), 1u);
    const std::string first = SideloadedEans()[0];
    EXPECT_TRUE(Product(first).item()["qz_isUserGuide"].getBool());
    EXPECT_EQ(VeskCC_GetStringValueForKey("versionOfLastUserGuideLoaded", ""), version);

    SideloadUserGuide();  // the same version: nothing
    EXPECT_EQ(SideloadedEans(), std::vector<std::string>{first});

    // An update brings a new guide: the old product goes, its file (the HTML folder's) stays.
    VeskCC_SetValueForKey("versionOfLastUserGuideLoaded", "1.0.0", false);
    // The new text changes the digest, so the guide gets another EAN at the same path. That is why
    // the old product can be told from the new one while the file exists throughout.
    WriteEpub(bundle.html, "UserGuide.epub", "Guide", "Maker", "v2");
    SideloadUserGuide();
    ASSERT_EQ(SideloadedEans().size(), 1u);
    EXPECT_NE(SideloadedEans()[0], first);
    EXPECT_TRUE(exists(guide));
    EXPECT_EQ(VeskCC_GetStringValueForKey("versionOfLastUserGuideLoaded", ""), version);

    // Without the file the old guide still goes and the version stays unrecorded.
    VeskCC_SetValueForKey("versionOfLastUserGuideLoaded", "1.0.0", false);
    ASSERT_EQ(::unlink(guide.c_str()), 0);
    SideloadUserGuide();
    EXPECT_TRUE(SideloadedEans().empty());
    // As the old version stays recorded, a later start still sees an outdated guide and can try
    // again once the file is there.
    EXPECT_EQ(VeskCC_GetStringValueForKey("versionOfLastUserGuideLoaded", ""), "1.0.0");
}

TEST_F(SideloadTest, TheFolderImportAddsNewFilesCopiesSubfoldersAndLaunchesTheIndexerOnce) {
    // The database copy made for the indexer serves as the trace of a launch: the test checks
    // whether it exists after each import.
    const std::string indexCopy =
        VeskU_GetApplicationDataFolderPath(true) + g_strDatabaseNameForIndexing;
    SideloadAllFilesInSideloadedSharedFolderAndSubFolder();  // nothing there
    EXPECT_FALSE(exists(indexCopy));
    // The marker is set even though the import found no files.
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("filesInSideloadedFolderWereSideloaded", 0), 1);

    std::string known;
    const std::string knownFile = WriteEpub(sideloaded, "Known.epub", "K", "W", "known");
    // Added before the import, so the run meets one file that is already a product and must not
    // add it twice.
    ASSERT_EQ(add(knownFile, known), kReturnCode_OK);
    const std::string top = WriteEpub(sideloaded, "Top.epub", "T", "W", "top");
    VeskP_CreateDirectory(sideloaded + "sub/deeper");
    VeskP_CreateDirectory(mainLibrary + "elsewhere");
    const std::string deep = WriteEpub(sideloaded + "sub/deeper", "Deep.epub", "D", "W", "deep");
    const std::string main = WritePdf(mainLibrary, "Main.pdf", "main");
    const std::string mainSub = WritePdf(mainLibrary + "elsewhere", "NotMine.pdf", "not mine");

    SideloadAllFilesInSideloadedSharedFolderAndSubFolder();
    EXPECT_TRUE(exists(indexCopy));
    std::set<std::string> paths;
    for (const std::string& ean : SideloadedEans()) paths.insert(AssetPath(ean));
    // Files at the top of either folder stay where they are, while the one from sub/deeper is
    // copied up into the sideloaded folder. NotMine.pdf is absent because subfolders of the main
    // library are not searched. A set of paths is compared because the EANs, being digests, come
    // in no useful order.
    EXPECT_EQ(paths, (std::set<std::string>{knownFile, top, sideloaded + "Deep.epub", main}));
    EXPECT_TRUE(exists(deep));

    // Again: the subfolder's file is found again and refused by its EAN; nothing new.
    ASSERT_EQ(::unlink(indexCopy.c_str()), 0);
    SideloadAllFilesInSideloadedSharedFolderAndSubFolder();
    EXPECT_FALSE(exists(indexCopy));
    EXPECT_EQ(SideloadedEans().size(), 4u);
    (void)mainSub;
}

TEST_F(SideloadTest, TheTwoEanSetsCollectAddedAndRemovedEans) {
    std::string listed;
    ASSERT_EQ(add(WriteEpub(outside, "L.epub", "T", "W", "listed"), listed), kReturnCode_OK);
    std::string unlisted;
    // Called directly because add() always passes true for the third argument. With false the book
    // is still added, but its EAN must not appear in the pending set.
    ASSERT_EQ(VeskU_CopyFileToSideloadedLibrary(WriteEpub(outside, "U.epub", "T", "W", "un"), false,
                                                false, false, unlisted),
              kReturnCode_OK);
    // No product has this EAN, so the list takes whatever it is given without looking it up.
    AddToDeletedSideloadedSyncEANList("gone-ean");
    EXPECT_EQ(VeskU_Internal::PendingAddedSideloadedEans(), std::set<std::string>{listed});
    EXPECT_EQ(VeskU_Internal::PendingDeletedSideloadedEans(), std::set<std::string>{"gone-ean"});
}

// The smallest EPUB and PDF of the book packages: their own metadata, the digest EAN, the copy.
TEST_F(SideloadTest, BooksOfTheBookPackagesComeInWithTheirOwnMetadata) {
    // The EPUB comes first and the PDF second; the loop tells them apart by position. An empty
    // path means that no such book was found.
    const std::vector<std::string> smallest{qztest::smallestPackagedBook(true),
                                            qztest::smallestPackagedBook(false)};
    if (smallest[0].empty() || smallest[1].empty()) {
        GTEST_SKIP() << "the book packages are not installed";
    }
    for (const std::string& path : smallest) {
        // Comparing addresses works because the loop variable is a reference to the vector's
        // element; with a copy it would never be equal.
        const bool epub = &path == &smallest[0];
        SCOPED_TRACE(path);
        // What the kit says of the book, read on the kit's own.
        kittest::Opened opened;
        kittest::openBook(opened, epub ? "application/epub+zip" : "application/pdf", path);
        ASSERT_TRUE(opened.loaded());
        // Copies the value into a string before releasing the item, which the caller owns. A
        // missing item gives an empty string, the same as an empty value.
        auto meta = [&](const char* name) {
            dpdoc::MetadataItem* item = opened.document->getMetadata(dp::String(name), 0);
            std::string value = item ? item->getValue().str() : std::string();
            if (item) {
                item->release();
            }
            return value;
        };
        std::string expectedTitle = meta("DC.title");
        std::string expectedAuthor = meta("DC.creator");
        // The expectation follows the same fallbacks as the import, so the test holds for
        // whichever book is installed, with or without metadata.
        if (expectedTitle.empty()) {
            expectedTitle = VeskP_FileNameFromPath(path);
        }
        if (expectedAuthor.empty()) {
            expectedAuthor = "Unknown Author";
        }

        std::string ean;
        ASSERT_EQ(add(path, ean), kReturnCode_OK);
        // The digest is taken from the source file; since the copy has the same bytes, it stands
        // for both.
        EXPECT_EQ(ean, QZUtil::makeQZHashWithFileDataAtPath(path));
        const std::string copy = AssetPath(ean);
        EXPECT_EQ(copy, sideloaded + VeskP_FileNameFromPath(path));
        EXPECT_EQ(qztest::ReadFile(copy), qztest::ReadFile(path));
        EXPECT_EQ(title(ean), expectedTitle);
        EXPECT_EQ(contributors(ean),
                  (std::vector<std::pair<std::string, std::string>>{{expectedAuthor, "Author"}}));
        EXPECT_FALSE(Product(ean).largeImage().getURL().empty());
    }
}

}  // namespace
