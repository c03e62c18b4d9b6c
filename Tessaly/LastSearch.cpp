/*
 * Writes the hits of a library search to a text file and reads them back, one hit a line under a
 * fixed header line. A LibrarySearch is first turned into KeptHit records, which the other
 * KeepHits writes as seven fields parted by tabs; KeptHits reads the lines back and has parseHit
 * check them. Writer and parser must agree on the order of the fields, so a change to one needs
 * the same change in the other. One bad line refuses the whole file.
 */
#include "LastSearch.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LibrarySearch.h"
#include "TextModel.h"
#include "VeskP_Text.h"
#include "VeskU_Folders.h"

namespace Tessaly {

namespace {

// KeptHits compares the whole first line with this text, so a new line format needs a new text
// here, or files in the old format would be parsed by the new rules.
const char kHeader[] = "tessaly-hits 1";
const size_t kMaxEanBytes = 256;
const size_t kMaxPairs = 256;
const size_t kMaxFileBytes = kMaxKeptHits * kMaxKeptLineBytes;

// Splits at tabs and keeps empty fields: "a\t\tb" gives three, an empty line gives one empty
// field. parseHit relies on this, as a hit without highlights has an empty sixth field.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

// The digits are checked first because strtoull by itself takes leading blanks and a sign. 20
// digits is the length of the largest 64-bit number; a 20-digit value beyond it is caught through
// errno.
bool wholeNumber(const std::string& text, unsigned long long high, unsigned long long& out) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= high;
}

// The excerpt one character a code point, so that its offsets stay as they are; characters that
// would end a line or a field become blanks.
std::string excerptText(const std::wstring& excerpt) {
    std::string out;
    for (wchar_t c : excerpt)
        qzkit::appendUtf8(out, c < 0x20 || c == 0x7f ? U' ' : static_cast<char32_t>(c));
    return out;
}

// Fills hit field by field, so on false it is half filled and the caller must drop it.
bool parseHit(const std::string& line, KeptHit& hit, std::string& why) {
    const std::vector<std::string> f = fields(line);
    if (f.size() != 7) {
        why = "7 fields expected";
        return false;
    }
    unsigned long long rank = 0, sp1 = 0, sp2 = 0;
    if (!wholeNumber(f[0], kMaxKeptHits, rank) || rank == 0) {
        why = "a bad rank";
        return false;
    }
    hit.rank = static_cast<int>(rank);
    hit.ean = f[1];
    if (hit.ean.empty() || hit.ean.size() > kMaxEanBytes) {
        why = "a bad EAN";
        return false;
    }
    for (unsigned char c : hit.ean) {
        if (c < 0x20 || c == 0x7f || c == '/') {
            why = "a bad EAN";
            return false;
        }
    }
    char* end = nullptr;
    errno = 0;
    hit.position.p = std::strtod(f[2].c_str(), &end);
    // strtod also reads "inf" and "nan", hence the isfinite test; the end pointer refuses text
    // left over after the number.
    if (f[2].empty() || *end != '\0' || errno != 0 || !std::isfinite(hit.position.p) ||
        hit.position.p < 0 || !wholeNumber(f[3], ~0ull, sp1) || !wholeNumber(f[4], ~0ull, sp2)) {
        why = "a bad page position";
        return false;
    }
    hit.position.sp1 = sp1;
    hit.position.sp2 = sp2;
    // Decoded before the highlights are parsed, since their ends are checked against its length.
    hit.excerpt = VeskP_Utf8ToWide(f[6].c_str());
    hit.highlights.clear();
    if (!f[5].empty()) {
        size_t start = 0;
        for (;;) {
            const size_t comma = f[5].find(',', start);
            const std::string pair =
                f[5].substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // "3-8-0" is start 3, end 8, term 0. Without a first dash the second search starts
            // over at 0 and finds none either, so the test below refuses the pair before substr
            // uses the offsets. The 0xFFFF limits keep the casts to uint16_t lossless.
            const size_t dash1 = pair.find('-'), dash2 = pair.find('-', dash1 + 1);
            unsigned long long s = 0, e = 0, term = 0;
            if (dash1 == std::string::npos || dash2 == std::string::npos ||
                !wholeNumber(pair.substr(0, dash1), 0xFFFF, s) ||
                !wholeNumber(pair.substr(dash1 + 1, dash2 - dash1 - 1), 0xFFFF, e) ||
                !wholeNumber(pair.substr(dash2 + 1), 0x7FFFFFFF, term) || e < s ||
                e > hit.excerpt.size() || hit.highlights.size() == kMaxPairs) {
                why = "a bad highlighted word";
                return false;
            }
            hit.highlights.push_back(
                {static_cast<uint16_t>(s), static_cast<uint16_t>(e), static_cast<int32_t>(term)});
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return true;
}

}  // namespace

std::string LastSearchPath() {
    return VeskU_GetApplicationDataFolderPath(true) + "/LastSearchHits.txt";
}

bool KeepHits(const std::vector<KeptHit>& hits, std::string& error) {
    const std::string path = LastSearchPath();
    const std::string aside = path + ".new";
    FILE* out = std::fopen(aside.c_str(), "w");
    if (!out) {
        error = aside + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(out, "%s\n", kHeader);
    size_t kept = 0;
    for (const KeptHit& hit : hits) {
        // The count is compared before it grows: hits 1 to 1000 see 0 to 999 and are written, the
        // next sees 1000 and ends the loop.
        if (kept++ == kMaxKeptHits)
            break;
        std::string pairs;
        for (const auto& pair : hit.highlights) {
            if (!pairs.empty())
                pairs += ',';
            // A negative term is written as 0, because "3-8--1" would leave "-1" as the term,
            // which wholeNumber refuses.
            pairs += std::to_string(pair.start) + "-" + std::to_string(pair.end) + "-" +
                     std::to_string(pair.termIndex < 0 ? 0 : pair.termIndex);
        }
        std::string excerpt = excerptText(hit.excerpt);
        // Both go together: a pair such as 3-8 beside an empty excerpt would end past it, and
        // parseHit would refuse the file.
        if (excerpt.size() > kMaxKeptLineBytes / 2)
            excerpt.clear(), pairs.clear();  // no word of it can be lit then; the place stays
        std::fprintf(out, "%d\t%s\t%.17g\t%llu\t%llu\t%s\t%s\n", hit.rank, hit.ean.c_str(),
                     hit.position.p, static_cast<unsigned long long>(hit.position.sp1),
                     static_cast<unsigned long long>(hit.position.sp2), pairs.c_str(),
                     excerpt.c_str());
    }
    // Asked before fclose, after which the stream may no longer be used; fclose itself can still
    // fail while flushing.
    const bool written = !std::ferror(out);
    if (std::fclose(out) != 0 || !written) {
        error = aside + ": " + std::strerror(errno);
        std::remove(aside.c_str());
        return false;
    }
    // The rename within one folder replaces the old file in one step, so a failure up to here
    // leaves the previous hits in place.
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(aside.c_str());
        return false;
    }
    return true;
}

bool KeepHits(const QzIndexer::LibrarySearch& search, std::string& error) {
    std::vector<KeptHit> hits;
    int rank = 0;
    for (const QzIndexer::LibrarySearch::Ranked& ranked : search.best()) {
        KeptHit hit;
        hit.rank = ++rank;
        hit.ean = search.eans()[ranked.book];
        hit.position = ranked.result->windowStartPosition();
        hit.excerpt = ranked.result->excerpt();
        hit.highlights = ranked.result->highlights();
        hits.push_back(hit);
    }
    return KeepHits(hits, error);
}

bool KeptHits(std::vector<KeptHit>& hits, std::string& error) {
    hits.clear();
    const std::string path = LastSearchPath();
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        error = errno == ENOENT ? "no search was made yet (tessaly search WORD...)"
                                : path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    size_t number = 0, total = 0;
    bool ok = true;
    auto refuse = [&](const std::string& why) {
        error = path + ", line " + std::to_string(number) + ": " + why;
        ok = false;
    };
    int c = 0;
    while (ok && c != EOF) {
        line.clear();
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
            // Checked before the byte is added: a line of exactly kMaxKeptLineBytes passes, one
            // byte more is refused.
            if (line.size() == kMaxKeptLineBytes || ++total > kMaxFileBytes) {
                // This line is not counted yet, and the message should name it.
                ++number;
                refuse("longer than the kept hits may be");
                break;
            }
            line += static_cast<char>(c);
        }
        // After a final line end the next round reads nothing and stops here; a last line without
        // a line end is still parsed.
        if (!ok || (c == EOF && line.empty()))
            break;
        ++number;
        if (number == 1) {
            if (line != kHeader)
                refuse("not a file of kept hits");
            continue;
        }
        if (hits.size() == kMaxKeptHits) {
            refuse("more than " + std::to_string(kMaxKeptHits) + " hits");
            break;
        }
        KeptHit hit;
        std::string why;
        if (!parseHit(line, hit, why)) {
            refuse(why);
            break;
        }
        hits.push_back(hit);
    }
    // fgetc gives EOF for a read error too, so without this test a file read halfway would pass as
    // complete.
    if (ok && std::ferror(in))
        refuse(std::strerror(errno));
    std::fclose(in);
    if (ok && number == 0)
        refuse("empty");
    if (!ok)
        hits.clear();
    return ok;
}

}  // namespace Tessaly
