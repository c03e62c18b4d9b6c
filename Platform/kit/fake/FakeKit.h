// A scripted document kit for the glue's tests: documents of given pages of text, TOC, page
// names, metadata, errors and password, with a log of the calls the glue makes. It shares the
// text model (units, iteration, search) with the MuPDF kit.
//
// Each page is one chapter; its text is normalised as the kit does (whitespace runs become one
// space or newline, none at either end) and pages are read with a "\n" between them. A location
// string is the decimal caret offset in that joined text; p = page + n / (len + 1) with n the
// non-whitespace characters of the page before the caret. Renderers are scripted too (below)
// and log their calls, "renderer.<operation> <arguments>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kit.h"

namespace dpfake {

struct TocEntry {
    int level;  // 1 for top-level entries
    std::string title;
    int64_t offset;  // caret offset of the target, -1 for an entry without location
};

// A link on a fake page, in the page's content space.
struct Link {
    int page;
    double x0, y0, x1, y1;
    std::string uri;
};

// The fake renderer: a screen per page; a page's text (as the kit normalises it) stands in a
// grid of kColumns characters a row, each cell kCellWidth x kCellHeight content units, the
// non-space ones painted as a dark block. Hits, boxes and pointer shapes follow the grid.
constexpr int kColumns = 40;
constexpr double kCellWidth = 8;
constexpr double kCellHeight = 16;

struct Book {
    std::vector<std::string> pages;
    std::vector<std::string> pageNames;  // empty: "1", "2", ...
    std::vector<TocEntry> toc;
    std::map<std::string, std::string> metadata;  // "DC.title" -> value
    std::vector<std::string> errors;              // reported while loading; the load still succeeds
    bool fails = false;                     // the load ends in state 3 with the errors as its list
    std::string password;                   // non-empty: asked for, up to five times
    std::vector<std::string> resources;     // paths handed to replaceResourceStream
    std::vector<std::string> subdocuments;  // paths whose user style sheet is asked for
    // Fixed-layout page sizes, one a page; empty: the book reflows and a screen is as large as
    // the viewport.
    std::vector<std::pair<double, double>> pageSizes;
    std::vector<Link> links;
};

class FakeKit {
  public:
    // Serves EPUB and PDF documents from the scripted books, ahead of the MuPDF kit when both
    // are linked.
    static void install();
    static void uninstall();
    static void addBook(const std::string& url, const Book& book);
    // Forgets books, the call log and the recorded answers.
    static void reset();
    static std::vector<std::string> callLog();
    // What the client answered while books loaded: URL -> bytes of the stream it returned.
    static std::map<std::string, std::string> answers();
};

}  // namespace dpfake
