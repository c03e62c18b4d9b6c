// The qzindex program on books made by the tests: builds, searches by words and phrases, books
// that do not open and indexes that are damaged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KitFixtures.h"
#include "QzIndexFile.h"
#include "TestSupport.h"

namespace {

// What one run left. status stays -1 if the pipe could not be opened or the command did not exit
// normally, so it matches no exit code the tests expect.
struct Ran {
    int status = -1;
    std::string output;
};

// The arguments go to the shell as they are, so they must need no quoting: standard book.epub,
// with its space, is reached only through its folder. Stderr joins stdout, so output holds both.
Ran qzindex(const std::string& arguments) {
    Ran ran;
    const std::string command = std::string(QZINDEX_PROGRAM) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    // Reads to the end of the output before pclose, as closing the pipe early could end the
    // command with SIGPIPE. fread adds no NUL, so n gives the length.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Each test starts with one EPUB and one PDF that both hold the word smithy, so one search has to
// find hits in both formats.
class QzIndexProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        books = qztest::MakeTempDir("books");
        index = qztest::MakeTempDir("index");
        epub = kittest::writeEpub(books, "standard book.epub", kittest::standardBook());
        kittest::PdfSpec recipe;
        recipe.pages = {"Preface text", "Chapter one tells of the smithy", "More of chapter one",
                        "Chapter two ends the book"};
        // Roman labels from the first page, decimal ones from the second, each counting from 1:
        // the pages are i, 1, 2, 3. So smithy, on the second page, is reported as page 1 under
        // One, whose outline entry points to #page=2.
        recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
        recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
        pdf = kittest::writePdf(books, "short.pdf", recipe);
    }
    std::string books, index, epub, pdf;
};

TEST_F(QzIndexProgram, BuildsAndSearchesWordsAndPhrases) {
    Ran built = qzindex("build " + index + " " + books);
    // The searches below need both indexes, so a failed build ends the test here.
    ASSERT_EQ(0, built.status) << built.output;
    EXPECT_NE(std::string::npos, built.output.find("(1/2) short.pdf: ")) << built.output;
    EXPECT_NE(std::string::npos, built.output.find("(2/2) standard book.epub: "));
    EXPECT_NE(std::string::npos, built.output.find("indexed 2 of 2 books"));
    EXPECT_EQ(0, access((index + "/short-11.qzx").c_str(), F_OK));
    // The space in the book's name becomes an underscore in the name of its index.
    EXPECT_EQ(0, access((index + "/standard_book-11.qzx").c_str(), F_OK));

    Ran words = qzindex("search " + index + " smithy");
    ASSERT_EQ(0, words.status) << words.output;
    EXPECT_NE(std::string::npos, words.output.find("words \"smithy\": 2 hits in 2 books"))
        << words.output;
    EXPECT_NE(std::string::npos, words.output.find("short.pdf, page 1, \"One\"")) << words.output;
    EXPECT_NE(std::string::npos, words.output.find("Chapter one tells of the \u27E6smithy\u27E7"));
    EXPECT_NE(std::string::npos, words.output.find("standard book.epub, page "));
    EXPECT_NE(std::string::npos, words.output.find("\"Second section\""));
    EXPECT_NE(std::string::npos, words.output.find("near the \u27E6smithy\u27E7 at noon"));

    // The words after --phrase match whatever their case, so NEAR finds near. The marks then
    // enclose the whole phrase, not each word.
    Ran phrase = qzindex("search " + index + " --phrase NEAR the smithy");
    ASSERT_EQ(0, phrase.status) << phrase.output;
    EXPECT_NE(std::string::npos, phrase.output.find("phrase \"NEAR the smithy\": 1 hits"))
        << phrase.output;
    EXPECT_NE(std::string::npos, phrase.output.find("SMITH \u27E6near the smithy\u27E7 at noon"))
        << phrase.output;

    // An index that is there stays, unless forced.
    Ran again = qzindex("build " + index + " " + pdf);
    EXPECT_NE(std::string::npos, again.output.find("(1/1) short.pdf: index kept"));
    Ran forced = qzindex("build " + index + " --force " + pdf);
    EXPECT_NE(std::string::npos, forced.output.find("(1/1) short.pdf: 1"));
}

TEST_F(QzIndexProgram, BooksThatFailAndDamagedIndexesAreNamed) {
    qztest::WriteFile(books + "/broken.epub", "not a book at all");
    Ran built = qzindex("build " + index + " " + books);
    // One failed book is enough for exit code 2, though the good books still get their indexes.
    EXPECT_EQ(2, built.status) << built.output;
    EXPECT_NE(std::string::npos,
              built.output.find("broken.epub: not indexed: the book is neither an EPUB nor a PDF"))
        << built.output;
    // A failed build leaves no index by its name, nor a half-written one.
    EXPECT_NE(0, access((index + "/broken-11.qzx").c_str(), F_OK));
    EXPECT_NE(0, access((index + "/tmp/broken-11.qzx").c_str(), F_OK));

    // One damaged index: named with its reason, the other books still searched.
    std::string damaged = qztest::ReadFile(index + "/short-11.qzx");
    // Flipping one bit changes the byte whatever it held. Byte 20 lies in the header, so the
    // header's checksum no longer fits.
    damaged[20] ^= 1;
    qztest::WriteFile(index + "/short-11.qzx", damaged);
    Ran searched = qzindex("search " + index + " smithy");
    // Hits are found and the status is still 2, so a caller can tell from the exit code that books
    // were left out.
    EXPECT_EQ(2, searched.status);
    EXPECT_NE(std::string::npos, searched.output.find("broken.epub: left out: no index"))
        << searched.output;
    EXPECT_NE(std::string::npos,
              searched.output.find("short.pdf: left out: its index is refused: the header at "
                                   "offset 0 fails its checksum"))
        << searched.output;
    EXPECT_NE(std::string::npos, searched.output.find("near the \u27E6smithy\u27E7 at noon"));
    EXPECT_NE(std::string::npos, qztest::ReadFile(index + "/qzindex.log")
                                     .find("Index file " + index + "/short-11.qzx is refused"));

    // Exit code 1, not 2, when no search can be made at all: no words given, or a folder without
    // indexes.
    EXPECT_EQ(1, qzindex("search " + index).status);
    EXPECT_EQ(1, qzindex("search " + qztest::MakeTempDir("empty") + " word").status);
}

}  // namespace
