// What the rebuild does to the markup MuPDF lays out: soft hyphens out (MuPDF would draw them as
// hyphens at line ends), the client's user style sheet in, the fonts it names by local path
// copied into the book, and element nesting measured so that a chapter nested deeper than MuPDF's
// recursive parser and layout can take is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "EpubArchive.h"

namespace qzkit {

std::string stripSoftHyphens(const std::string& xhtml);
std::string injectStyle(const std::string& xhtml, const std::string& css);

// Copies fonts the style sheet names by absolute local path into the book and points the URLs
// at the copies, relative to the XHTML file at `xhtmlPath` that carries the style. `fonts` maps
// the local paths copied so far to their names in the book.
std::string relocateFonts(const std::string& css, const std::string& xhtmlPath, BookFiles& files,
                          std::map<std::string, std::string>& fonts);

// The deepest element nesting of XML or HTML markup (UTF-8 or ASCII-compatible), counting no
// further than `stopAbove` + 1. Void HTML elements and self-closed tags do not nest; an end tag
// closes what it encloses; a paragraph, list item, table cell or row that HTML closes by
// starting its like is closed so too.
uint32_t elementDepth(const std::string& markup, uint32_t stopAbove);

// UTF-16 text (with its byte-order mark) as UTF-8; other text as it is.
std::string utf8FromUtf16(const std::string& bytes);
bool isUtf16(const std::string& bytes);

}  // namespace qzkit
