// Where the elements that links and contents entries name by id ("chapter.xhtml#id") stand in an
// EPUB chapter's text. MuPDF 1.21 places many such targets at one point (ids on elements its
// layout keeps no box for, such as HTML5 sections), so the kit finds them itself: the chapter's
// markup gives the text before and after each element with an id, and that text is found in
// the chapter's text as MuPDF extracted it, near where its share of the markup's text puts it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../TextModel.h"

namespace qzkit {

// The text of a chapter's markup (its body's characters that are not whitespace, in document
// order, <head>, <script> and <style> left out) and, per id (the first element of each; an
// <a name> counts too), how many of those characters come before its element.
struct MarkupAnchors {
    std::u32string text;
    std::vector<std::pair<std::string, uint32_t>> anchors;  // in document order
};

// Reads the chapter's XHTML (or HTML) leniently; false when nothing could be read. At most
// maxAnchors ids are kept. Plain well-formed XHTML (most chapters) is read by a scan of our own
// (scanMarkupAnchors), everything else by libxml2 (parseMarkupAnchors): the same text and ids
// either way.
bool readMarkupAnchors(const std::string& markup, MarkupAnchors* out, size_t maxAnchors = 100000);
bool readMarkupAnchors(const char* data, size_t size, MarkupAnchors* out,
                       size_t maxAnchors = 100000);
// The scan alone: true with what libxml2's reading of the markup as XML would give, false (out
// emptied) wherever it cannot be sure of that: markup that is not well-formed, another
// encoding, a byte order mark, a DOCTYPE with declarations, processing instructions, entities
// beyond XML's five, namespaces it cannot check, ids holding references or line breaks, deep
// nesting, more than kMaxScanned bytes.
constexpr size_t kMaxScanned = size_t(4) << 20;  // its text takes four bytes a byte
bool scanMarkupAnchors(const char* data, size_t size, MarkupAnchors* out,
                       size_t maxAnchors = 100000);
// libxml2 alone: as XML when it reads without a fault, else as HTML.
bool parseMarkupAnchors(const char* data, size_t size, MarkupAnchors* out,
                        size_t maxAnchors = 100000);

// The non-whitespace count n in the chapter's text at which each anchor's element begins: where
// the text following it in the markup stands in the chapter (a few characters may differ, such
// as list numbers the layout adds or marks it hides), the nearest to where the text before it
// places it. Anchors whose text cannot be found are left out, and so are those left when the
// characters compared pass the budget (a chapter made to defeat the search). With `only`, the
// search ends at the last anchor it names (the places found are those of a whole search), and
// *cut tells whether anchors were left after it.
constexpr uint64_t kAnchorBudget = uint64_t(64) << 20;
std::unordered_map<std::string, uint32_t> placeAnchors(
    const MarkupAnchors& markup, const ChapterText& chapter, uint64_t budget = kAnchorBudget,
    const std::unordered_set<std::string>* only = nullptr, bool* cut = nullptr);

}  // namespace qzkit
