// `tessaly search` over a real store: two indexed books with notes, highlights and links, a
// book not indexed yet and one whose index file is damaged.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "GlueTestSupport.h"
#include "LastSearch.h"
#include "LibraryParams.h"
#include "LibrarySearch.h"
#include "NoteParams.h"
#include "Product.h"
#include "Products.h"
#include "QzIndexFile.h"
#include "RmsdkDocument.h"
#include "TessalySearch.h"
#include "TestSupport.h"
#include "TextPagesSource.h"
#include "VeskU_Folders.h"

namespace {

// Fills a store through the client's product and annotation classes, runs Tessaly::Search on it
// and checks the printed text and the returned status. Book gives back the ean under which Note
// attaches an annotation and under which a test finds the index file to damage, so it comes first.
// Run then captures one search's printout. Store changes are followed by a flush before the search
// looks at them. The last test needs no store and checks the marking of words on plain strings.
class SearchCommand : public gluetest::FakeKitTest {
  protected:
    // A sideloaded book of the title; with pages, its index file written where the reader
    // keeps it.
    std::string Book(const std::string& title, const std::vector<std::string>& pages) {
        const std::string file = qztest::MakeTempDir("books") + "/" + title + ".pdf";
        // The title goes into the file's bytes, so books of different titles differ in content as
        // well as in name.
        qztest::WriteFile(file, "book " + title);
        QZClient::Product product("");
        EXPECT_EQ(kReturnCode_OK, QZClient::Products().AddSideLoadedContent(file, product, 0));
        product.setTitles({title});
        gluetest::Flush();
        // Without pages no index file is written, which leaves the book waiting for the indexer
        // unless the test adds a failure file.
        if (!pages.empty()) {
            std::vector<QzIndexer::TextPage> texts;
            for (size_t i = 0; i < pages.size(); ++i)
                texts.push_back({static_cast<uint32_t>(i), pages[i]});
            auto* source = new QzIndexer::TextPagesSource(texts, 1);
            QzIndexer::RmsdkDocument writer;
            // The opener wraps the same raw pointer whenever it is called, and the unique_ptr then
            // owns the source. It must therefore run once per writer: a second call would make a
            // second owner.
            writer.setSourceOpener([source](const std::string&) {
                return std::unique_ptr<QzIndexer::IndexSource>(source);
            });
            EXPECT_TRUE(writer.createIndex(VeskU_GenerateIndexFilePath(product.getEan()),
                                           product.getEan()));
        }
        return product.getEan();
    }
    void Note(const std::string& ean, const std::string& text, const std::string& tags,
              const std::string& url = "") {
        // Braces are needed here: with parentheses the line would declare a function instead of an
        // annotation.
        QZClient::Annotation note{std::string()};
        note.setEan(ean);
        note[QZClient::AnnotationParams::note] = text;
        note[QZClient::AnnotationParams::tags] = tags;
        note[QZClient::AnnotationParams::style] = "solid:yellow";
        if (!url.empty())
            note.link()[QZClient::LinkParams::url] = url;
        gluetest::Flush();
    }
    // The status is overwritten by each call, so a test must check it before its next Run. The
    // request is taken by value, and the caller can change one field and run it again.
    std::string Run(Tessaly::SearchRequest request, int& status) {
        FILE* out = std::tmpfile();
        status = Tessaly::Search(request, out);
        // The stream was just written to, and C asks for a repositioning before it is read; this
        // one also goes back to the start.
        std::rewind(out);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
        std::fclose(out);
        return text;
    }
};

TEST_F(SearchCommand, WordsNotesAndBooksLeftOut) {
    const std::string herons =
        Book("Herons", {"Grey herons wade in shallow water.", "A heron eats fish and frogs."});
    const std::string owls = Book("Owls", {"Owls hunt at night; no heron here.", "Barn owls."});
    Book("Unread", {});
    const std::string locked = Book("Locked", {});
    qztest::WriteFile(VeskU_GenerateIndexFailureFilePath(locked), "the book needs a password");
    // A valid index is built first and then overwritten, so the file exists but is refused. Its
    // three herons must not show up among the hits.
    const std::string damaged = Book("Damaged", {"heron heron heron"});
    qztest::WriteFile(VeskU_GenerateIndexFilePath(damaged), "not an index");
    Note(herons, "The heron book is lovely", "birds, water");
    // Neither the empty text nor the tags hold "heron", so this note can match by its link alone.
    Note(owls, "", "owl,night", "https://example.org/heron-facts");

    Tessaly::SearchRequest request;
    request.words = {"heron"};
    request.best = 2;
    int status = 0;
    std::string printed = Run(request, status);
    EXPECT_EQ(2, status);  // for the refused index
    // A book that waits for the indexer is counted; one whose build failed says why.
    EXPECT_NE(printed.find("1 of 5 books wait for the indexer"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Unread"), std::string::npos) << printed;
    EXPECT_NE(
        printed.find("Locked (Locked.pdf): left out: not indexed: the book needs a password\n"),
        std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Damaged (Damaged.pdf): left out: its index is refused"),
              std::string::npos);
    // The two hits are page 2 of Herons and page 1 of Owls; "herons" on the first page of Herons
    // is not a hit for "heron". The 5 books include the three that were left out.
    EXPECT_NE(printed.find("words \"heron\": 2 hits in 5 books"), std::string::npos) << printed;
    // Book numbers its pages from 0 and the printout from 1, so the text at index 1 is page 2.
    EXPECT_NE(printed.find("1. Herons (Herons.pdf), page 2, score "), std::string::npos) << printed;
    // The excerpt reaches back into the page before the hit, where "herons" stays unmarked.
    EXPECT_NE(printed.find("   Grey herons wade in shallow water. A \u27E6heron\u27E7 eats fish"),
              std::string::npos);
    EXPECT_NE(printed.find("2. Owls (Owls.pdf), page 1, score "), std::string::npos) << printed;

    request.best = 1;
    EXPECT_EQ(Run(request, status).find("2. "), std::string::npos) << "the best one only";
    request.best = 2;
    // This still looks at the first printout, since the run with one best hit was not stored:
    // without request.notes there is no notes section.
    EXPECT_EQ(printed.find("notes:"), std::string::npos);

    request.notes = true;
    printed = Run(request, status);
    EXPECT_NE(printed.find("notes: not searched"), std::string::npos) << "no note services";
    // The notes are searched through this function pointer; the run before, which had none set,
    // could only say so.
    request.printNotes = Tessaly::PrintNoteMatches;
    printed = Run(request, status);
    // Herons matches by its note's text and Owls by its link, one match in each book.
    EXPECT_NE(printed.find("notes: 2 matches in 2 books\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Herons (Herons.pdf):\n   score 1.00\n      note: The \u27E6heron\u27E7 "
                           "book is lovely\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Owls (Owls.pdf):\n   score 1.00\n      link: "
                           "https://example.org/\u27E6heron\u27E7-facts\n"),
              std::string::npos)
        << printed;
}

// Hears the search start and presses Ctrl-C then, as a user would while it runs.
class CtrlCAtStart : public VeskUI_ISearchEventSync {
  public:
    // raise returns only after a handler has run, so the interrupt has arrived before the search
    // goes on. Search must have its own SIGINT handling in place by this call, as the default
    // action would end the test process.
    void OnSearchStarted(QzIndexer::QzIndexSearch* search) override {
        started = search != nullptr;
        ::raise(SIGINT);
    }
    void OnSearchEnded() override { ended = true; }
    bool started = false, ended = false;
};

TEST_F(SearchCommand, ThePrintedHitsAreKeptAndCtrlCStopsASearchCleanly) {
    const std::string herons =
        Book("Herons", {"Grey herons wade in shallow water.", "A heron eats fish and frogs."});
    const std::string owls = Book("Owls", {"Owls hunt at night; no heron here.", "Barn owls."});
    Tessaly::SearchRequest request;
    request.words = {"heron"};
    request.best = 2;
    int status = 0;
    std::string printed = Run(request, status);
    EXPECT_EQ(0, status) << printed;
    std::vector<Tessaly::KeptHit> hits;
    std::string error;
    ASSERT_TRUE(Tessaly::KeptHits(hits, error)) << error;
    ASSERT_EQ(2u, hits.size());
    EXPECT_EQ(1, hits[0].rank);
    EXPECT_EQ(herons, hits[0].ean);
    EXPECT_EQ(owls, hits[1].ean);
    ASSERT_FALSE(hits[0].highlights.empty());
    const auto& word = hits[0].highlights[0];
    // A highlight is a half-open range in the excerpt: a start of 4 and an end of 9 would give the
    // 5 characters from 4 on.
    EXPECT_EQ(L"heron", hits[0].excerpt.substr(word.start, word.end - word.start));
    EXPECT_GE(hits[0].position.p, 0.0);

    CtrlCAtStart press;
    // The request holds only a pointer, so the listener has to outlive the run.
    request.sink = &press;
    request.words = {"owls"};
    printed = Run(request, status);
    // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus SIGINT, which is 2.
    EXPECT_EQ(130, status) << printed;
    EXPECT_TRUE(press.started && press.ended);
    EXPECT_EQ(std::string::npos, printed.find("hits in")) << printed;
    // The hits of the search before stay: the stopped one printed none.
    ASSERT_TRUE(Tessaly::KeptHits(hits, error)) << error;
    ASSERT_EQ(2u, hits.size());
    // The count alone would not prove that the old hits stayed, as "owls" stands on two pages too.
    // Herons in first place does, because that book has no "owls".
    EXPECT_EQ(herons, hits[0].ean);
    // Ctrl-C belongs to the program again once the search is over.
    struct sigaction now {};
    // With a null new action, sigaction only reports the current one and changes nothing.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_DFL, now.sa_handler);
}

// An index whose headers pass but whose postings do not inflate is not read before the search;
// the search reads it for its word and it is named then. A book without the word is not read.
TEST_F(SearchCommand, AnIndexDamagedPastItsHeadersIsNamedWhenRead) {
    Book("Herons", {"A heron eats fish and frogs."});
    const std::string garbled = Book("Garbled", {"heron heron heron and more herons"});
    Book("Owls", {"Barn owls."});
    const std::string path = VeskU_GenerateIndexFilePath(garbled);
    std::string bytes = qztest::ReadFile(path);
    QzIndexer::DataSet header;
    ASSERT_GT(bytes.size(), sizeof header.bytes);
    std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
    // The postings follow the words section, which starts at byte 512: a words size of 40 would
    // put them at 552.
    const size_t postings = 512 + header.get(QzIndexer::DataSet::kWordsSize);
    ASSERT_GT(header.get(QzIndexer::DataSet::kPostingsSize), 8u);
    // Bytes 2 to 5 of the postings are overwritten in place. The check for more than 8 bytes keeps
    // this inside the section, and the header and the file's length stay as they were.
    for (size_t i = 2; i < 6; ++i) bytes[postings + i] = static_cast<char>(0xFF);
    qztest::WriteFile(path, bytes);

    Tessaly::SearchRequest request;
    request.words = {"owls"};
    int status = 0;
    std::string printed = Run(request, status);
    // Garbled is still counted among the 3 books, but its postings are not needed for "owls", so
    // nothing is refused yet.
    EXPECT_EQ(0, status) << printed;
    EXPECT_EQ(printed.find("Garbled"), std::string::npos) << printed;
    EXPECT_NE(printed.find("words \"owls\": 1 hits in 3 books"), std::string::npos) << printed;

    request.words = {"heron"};
    printed = Run(request, status);
    EXPECT_EQ(2, status) << printed;
    EXPECT_NE(
        printed.find("Garbled (Garbled.pdf): left out: its index is refused: section 2 (postings)"),
        std::string::npos)
        << printed;
    // One refused index raises the status to 2 but does not hold back the hits of the other books.
    EXPECT_NE(printed.find("1. Herons (Herons.pdf), page 1"), std::string::npos) << printed;
}

TEST_F(SearchCommand, AnEmptyLibrary) {
    Tessaly::SearchRequest request;
    request.words = {"heron"};
    int status = 0;
    // Nothing goes to the output stream, so the status of 1 is what tells an empty library from a
    // finished search.
    EXPECT_EQ("", Run(request, status));
    EXPECT_EQ(1, status);
}

// Two books of one title are told apart by their files; the marks around matched words are not
// the brackets of the book's own text.
TEST_F(SearchCommand, HitsNameTheirFilesAndMarkWordsApartFromBrackets) {
    const std::string first = qztest::MakeTempDir("one") + "/manual.de.pdf";
    const std::string second = qztest::MakeTempDir("two") + "/manual.fr.pdf";
    for (const std::string& file : {first, second}) {
        // The path is part of the content, so the two files differ although title and indexed text
        // are the same.
        qztest::WriteFile(file, "book " + file);
        QZClient::Product product("");
        ASSERT_EQ(kReturnCode_OK, QZClient::Products().AddSideLoadedContent(file, product, 0));
        product.setTitles({"Live Manual"});
        gluetest::Flush();
        auto* source = new QzIndexer::TextPagesSource(
            {{0, "See (heron) and heron [1] in the text, then [2] heron."}}, 1);
        QzIndexer::RmsdkDocument writer;
        writer.setSourceOpener([source](const std::string&) {
            return std::unique_ptr<QzIndexer::IndexSource>(source);
        });
        ASSERT_TRUE(
            writer.createIndex(VeskU_GenerateIndexFilePath(product.getEan()), product.getEan()));
    }
    Tessaly::SearchRequest request;
    request.words = {"heron"};
    int status = 0;
    const std::string printed = Run(request, status);
    EXPECT_EQ(0, status);
    // The rank is left out of the expected text, because both books hold the same page and either
    // may come first.
    EXPECT_NE(printed.find(". Live Manual (manual.de.pdf), page 1"), std::string::npos) << printed;
    EXPECT_NE(printed.find(". Live Manual (manual.fr.pdf), page 1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(\u27E6heron\u27E7) and \u27E6heron\u27E7 [1] in the text, then [2] "
                           "\u27E6heron\u27E7"),
              std::string::npos)
        << printed;
}

TEST(TessalyMarks, SpansMarkedApartFromBrackets) {
    // Spans count characters, not bytes: {6, 7} covers the whole é, which takes two bytes in
    // UTF-8. They may also come in any order.
    EXPECT_EQ("a \u27E6bc\u27E7 d\u27E6\u00E9\u27E7",
              QzIndexer::MarkSpans("a bc d\u00E9", {{6, 7}, {2, 4}}));
    // {0, 1} lies within {0, 2} and adds no marks of its own, and {7, 9} starts past the three
    // characters and is dropped.
    EXPECT_EQ("\u27E6ab\u27E7c", QzIndexer::MarkSpans("abc", {{0, 2}, {0, 1}, {7, 9}}));
    EXPECT_EQ("[\u27E6x\u27E7]", QzIndexer::MarkSpans("[x]", {{1, 2}}));
    EXPECT_EQ("ab\u27E6c\u27E7", QzIndexer::MarkSpans("abc", {{2, 9}}));  // cut at the end
    EXPECT_EQ("abc", QzIndexer::MarkSpans("abc", {}));
}

}  // namespace
