// What the native stack can already do, end to end: open real books through the document kit,
// describe each (title, author, pages, contents) and find a word in it, showing where each hit
// stands (page name) with the text around it. Everything is logged through the background log
// writer; the log's location is printed at the end.
//
//   qzdemo [-q word] [-n hits] [-l logfile] book...
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Kit.h"
#include "Logger.h"
#include "ReturnCode.h"

namespace {

// The neutral document client, logging what the kit reports.
class DemoClient : public dpdoc::DefaultDocumentClient {
  public:
    // Only stored here. describe() reads it after setURL() to learn whether the book opened, and
    // the LS_INCOMPLETE start value makes a silent kit count as a failure.
    void reportLoadingState(int state) override { m_state = state; }
    void reportDocumentError(const dp::String& error) override {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Warn, "document error: %s", error.utf8());
    }

    int m_state = dpdoc::LS_INCOMPLETE;
};

// A relative path is joined to the working folder first: "books/a.epub" run from /home/u is
// encoded as /home/u/books/a.epub. If getcwd() fails, the path is encoded as it was given.
std::string fileUrl(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) {
            absolute = std::string(cwd) + "/" + path;
        }
    }
    return "file://" + dp::String::urlEncode(dp::String(absolute)).str();
}

// Takes the first value (index 0) of the named entry and gives "" when there is none. The text is
// copied out before the item is released, so the result does not depend on it.
std::string metadata(dpdoc::Document* document, const char* name) {
    dpdoc::MetadataItem* item = document->getMetadata(dp::String(name), 0);
    if (!item) {
        return std::string();
    }
    std::string value = item->getValue().str();
    item->release();
    return value;
}

// The text from `at` on, cut to about `length` bytes and to one line.
std::string textAfter(dpdoc::Document* document, const dp::ref<dpdoc::Location>& at,
                      size_t length) {
    std::string text;
    dpdoc::ContentIterator* it = document->getContentIterator(1, at);
    if (!it) {
        return text;
    }
    // The size is tested before a fragment is added, and fragments go in whole, so the result may
    // run past the length: at 68 of 70 bytes, a 10-byte fragment is still added and 78 come back.
    while (text.size() < length) {
        dp::String fragment = it->next(dpdoc::CI_JOIN_ALPHA | dpdoc::CI_JOIN_NUMERIC | 0x10);
        // An empty fragment adds nothing to the size, so without this exit the loop would not end
        // once the text runs out.
        if (fragment.isNull() || fragment.length() == 0) {
            break;
        }
        text += fragment.str();
    }
    it->release();
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

// False when the book cannot be opened; the kit's error strings are printed then.
bool describe(const std::string& path, const std::string& query, int maxHits) {
    // Case counts, and something must precede the suffix: "a.pdf" is taken as PDF, while "a.PDF"
    // and ".pdf" go to the EPUB type.
    bool pdf = path.size() > 4 && path.compare(path.size() - 4, 4, ".pdf") == 0;
    // The document is given this client's address, so the client is declared first, and every
    // return that has a document releases it before the client goes away.
    DemoClient client;
    dpdoc::Document* document = dpdoc::Document::createDocument(
        &client, dp::String(pdf ? "application/pdf" : "application/epub+zip"));
    if (!document) {
        printf("%s: not a supported book\n", path.c_str());
        return false;
    }
    document->setURL(dp::String(fileUrl(path)));
    if (client.m_state != dpdoc::LS_COMPLETE) {
        ReturnCode rc(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
        rc.m_info = "cannot open " + path;
        rc.Log("GLUE", QZUtil::kLogLevel_Error);
        printf("%s: cannot be opened\n", path.c_str());
        dpdoc::ErrorList* errors = document->getErrorList();
        for (size_t i = 0; errors && i < errors->length(); ++i)
            printf("  %s\n", errors->item(i).utf8());
        if (errors)
            errors->release();
        printf("\n");
        document->release();
        return false;
    }

    std::string title = metadata(document, "DC.title");
    std::string author = metadata(document, "DC.creator");
    double pages = document->getPageCount();
    int chapters = 0;
    // A null root leaves the count at 0. Only the root's direct children are counted, not the
    // entries nested below them.
    if (dpdoc::TOCItem* root = document->getTocRoot()) {
        chapters = root->getChildCount();
        root->release();
    }
    printf("%s\n  \"%s\"%s%s, %.0f pages, %d top-level contents entries\n", path.c_str(),
           title.empty() ? "(untitled)" : title.c_str(), author.empty() ? "" : " by ",
           author.c_str(), pages, chapters);
    QZ_LOG("GLUE", QZUtil::kLogLevel_Info, "opened %s: %.0f pages", path.c_str(), pages);

    dp::ref<dpdoc::Location> from = document->getBeginning();
    dp::ref<dpdoc::Location> end = document->getEnd();
    int hits = 0;
    dpdoc::Range found;
    // Each search starts at the end of the hit before it, so the same hit is not reported twice.
    // The loop stops at maxHits or at the first search without a result.
    while (hits < maxHits && from &&
           document->findText(from, end, dpdoc::SF_WHOLE_WORD, dp::String(query), &found)) {
        ++hits;
        double p = found.beginning->getPagePosition();
        std::string page = document->getPageName(p).str();
        printf("  hit %d, page %s: %s...\n", hits, page.c_str(),
               textAfter(document, found.beginning, 70).c_str());
        from = found.end;
    }
    if (hits == 0) {
        printf("  no \"%s\" in this book\n", query.c_str());
    }
    printf("\n");
    document->release();
    return true;
}

void usage(FILE* to, const char* program) {
    fprintf(to,
            "usage: %s [-q word] [-n hits] [-l logfile] book...\n"
            "Opens each EPUB or PDF book through the document kit, describes it and finds a word\n"
            "in it (default \"package\", whole words, 3 hits a book). Exits 1 when a book cannot\n"
            "be opened, 2 on wrong arguments.\n",
            program);
}

}  // namespace

// The mask is set before the logger starts, so files this process creates are for their owner
// only. LC_CTYPE alone is changed, which leaves number formatting in the C locale.
int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    std::string query = "package";
    std::string logPath = "/tmp/qzdemo.log";
    int maxHits = 3;
    static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int choice;
    // An unknown option or a missing value comes back as '?' and falls to the default case. The
    // long --help shares the case of -h.
    while ((choice = getopt_long(argc, argv, "q:n:l:h", kOptions, nullptr)) != -1) {
        switch (choice) {
            case 'q':
                query = optarg;
                break;
            case 'n':
                maxHits = atoi(optarg);
                break;
            case 'l':
                logPath = optarg;
                break;
            case 'h':
                usage(stdout, argv[0]);
                return 0;
            default:
                usage(stderr, argv[0]);
                return 2;
        }
    }
    if (optind >= argc) {
        usage(stderr, argv[0]);
        return 2;
    }
    // The logger starts before the kit and before any book is opened, since both DemoClient and
    // describe() write through QZ_LOG.
    QZUtil::Logger::initializeLoggerInstance(logPath.c_str(), QZUtil::kLogLevel_Info,
                                             QZUtil::kLogType_File);
    if (dp::platformInit(0) != 0) {
        fprintf(stderr, "the document kit did not start\n");
        return 1;
    }
    dp::documentRegisterEPUB();
    dp::documentRegisterPDF();

    printf("Searching for \"%s\" (whole words, first %d hits per book)\n\n", query.c_str(),
           maxHits);
    // A book that fails does not stop the others: with one failure among three, the other two are
    // still described and the exit status is 1.
    int unopened = 0;
    for (int i = optind; i < argc; ++i) {
        if (!describe(argv[i], query, maxHits))
            ++unopened;
    }
    QZUtil::Logger::shutdownLoggerInstance();
    printf("log: %s\n", logPath.c_str());
    if (unopened > 0) {
        fprintf(stderr, "%d of %d books could not be opened\n", unopened, argc - optind);
        return 1;
    }
    return 0;
}
