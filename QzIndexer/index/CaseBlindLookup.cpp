/*
 * Matches words regardless of letter case in two ways. CaseBlindWord splits a word into
 * characters, each tied to its case forms in a shared pool, and find narrows a byte-sorted list by
 * those forms. CaseBlindWordKey instead folds a word to a key that can be compared byte by byte.
 * Both rest on CaseForms::keyOf, and their tables are built on first use and not changed
 * afterwards, so pointers into the pool stay good. LowerCaseWord stands apart: it lowers letters
 * without folding them to a shared form.
 */
#include "CaseBlindLookup.h"

#include <algorithm>
#include <cstring>

#include "StringUtils.h"
#include "TextModel.h"

namespace QzIndexer {
namespace {

// Every unit letter lies below this.
constexpr char32_t kTableEnd = 0x1F00;

// The case forms of every unit letter, as UTF-8 in byte order (the order of the word list).
class CaseForms {
  public:
    // Groups the letters by key, then writes each letter's whole group into the pool. E and e
    // share the key e, so both get the run "E", "e"; a letter with no other case gets a run of
    // one, itself.
    CaseForms() : m_first(kTableEnd + 1, 0) {
        std::vector<std::vector<char32_t>> classes(kTableEnd);
        for (char32_t c = 0; c < kTableEnd; ++c) {
            // A key outside the table cannot index classes, so such a letter is grouped under
            // itself.
            if (qzkit::isUnitLetter(c))
                classes[keyOf(c) < kTableEnd ? keyOf(c) : c].push_back(c);
        }
        for (char32_t c = 0; c < kTableEnd; ++c) {
            // Set before the letter test, so that a character that is no letter gets an empty run:
            // its start equals the next one's.
            m_first[c] = static_cast<uint32_t>(m_forms.size());
            if (!qzkit::isUnitLetter(c))
                continue;
            const char32_t key = keyOf(c) < kTableEnd ? keyOf(c) : c;
            std::vector<std::string> forms;
            for (char32_t form : classes[key]) {
                forms.emplace_back();
                qzkit::appendUtf8(forms.back(), form);
            }
            // find relies on this byte order to give its matches ascending.
            std::sort(forms.begin(), forms.end());
            m_forms.insert(m_forms.end(), forms.begin(), forms.end());
        }
        // Closes the last run, as end(c) reads the entry after c.
        m_first[kTableEnd] = static_cast<uint32_t>(m_forms.size());
    }

    static char32_t keyOf(char32_t c) {
        // Upper case comes first: ς and σ both go to Σ and from there to σ, whereas lowering alone
        // would leave ς apart.
        return qzkit::isUnitLetter(c) ? QZUtil::LowerCaseOf(QZUtil::UpperCaseOf(c)) : c;
    }

    // The forms of c: [begin, end) of the pool; empty when c has no other form.
    const std::string* begin(char32_t c) const {
        return c < kTableEnd ? m_forms.data() + m_first[c] : nullptr;
    }
    const std::string* end(char32_t c) const {
        return c < kTableEnd ? m_forms.data() + m_first[c + 1] : nullptr;
    }

  private:
    std::vector<uint32_t> m_first;  // per character, its first form; one more at the end
    std::vector<std::string> m_forms;
};

const CaseForms& caseForms() {
    static const CaseForms forms;
    return forms;
}

// Every character's key below kTableEnd, made once.
const std::vector<char32_t>& keyTable() {
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> keys(kTableEnd);
        for (char32_t c = 0; c < kTableEnd; ++c) keys[c] = CaseForms::keyOf(c);
        return keys;
    }();
    return table;
}

}  // namespace

char32_t CaseBlindKey(char32_t c) {
    return CaseForms::keyOf(c);
}

std::string CaseBlindWordKey(const char* word, size_t length) {
    std::string key;
    CaseBlindWordKeyInto(word, length, key);
    return key;
}

void CaseBlindWordKeyInto(const char* word, size_t length, std::string& key) {
    const std::vector<char32_t>& keys = keyTable();
    // word must not point into key, whose bytes are given up before word is read.
    key.clear();
    key.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(word);
    for (size_t i = 0; i < length;) {
        char32_t c = bytes[i];
        size_t step = 1;
        if (c >= 0x80) {
            step = qzkit::decodeUtf8At(bytes, length, i, c);
            // A bad byte still advances by one, so the loop ends. The bytes A, FF, b give a,
            // U+FFFD, b: five bytes from three, so the key can outgrow the reserve. Words that
            // differ only in bad bytes share a key, though CaseBlindWord keeps them apart.
            if (step == 0) {
                c = 0xFFFD;
                step = 1;
            }
        }
        const char32_t k = c < kTableEnd ? keys[c] : CaseBlindKey(c);
        if (k < 0x80)
            key.push_back(static_cast<char>(k));
        else
            qzkit::appendUtf8(key, k);
        i += step;
    }
}

std::string LowerCaseWord(const std::string& word) {
    std::string out;
    out.reserve(word.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    for (size_t i = 0; i < word.size();) {
        char32_t c = 0;
        const size_t length = qzkit::decodeUtf8At(bytes, word.size(), i, c);
        // Bad bytes pass through unchanged here, unlike in the word key.
        if (length == 0) {
            out.push_back(word[i++]);
            continue;
        }
        // Lowered directly, not by way of the upper case: ς stays ς here, while its key is σ.
        qzkit::appendUtf8(out, qzkit::isUnitLetter(c) ? QZUtil::LowerCaseOf(c) : c);
        i += length;
    }
    return out;
}

// List words end at their first NUL, so a word holding one can equal none of them; it gets no
// pieces and find returns at once.
CaseBlindWord::CaseBlindWord(const std::string& word)
    : m_text(word), m_searchable(!word.empty() && word.find('\0') == std::string::npos) {
    if (!m_searchable)
        return;
    const CaseForms& table = caseForms();
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    for (size_t i = 0; i < word.size();) {
        char32_t c = 0;
        size_t length = qzkit::decodeUtf8At(bytes, word.size(), i, c);
        Piece piece;
        // A byte that does not decode becomes a piece that only the same byte matches.
        if (length == 0) {
            length = 1;
        } else if (table.begin(c) != table.end(c)) {
            piece.first = table.begin(c);
            piece.last = table.end(c);
        }
        piece.self = word.substr(i, length);
        m_pieces.push_back(std::move(piece));
        i += length;
    }
}

// For EVE in the list Eve, eve, even, the first piece splits [0, 3) into [0, 1) for E and [1, 3)
// for e. Two more pieces leave both ranges as they are, at offset 3. Eve and eve end there, so 0
// and 1 are added; even goes on and is not reported.
void CaseBlindWord::find(const char* const* words, size_t count,
                         std::vector<uint32_t>& found) const {
    if (!m_searchable || count == 0)
        return;
    // A range of the list whose words all begin with the same `offset` bytes, matching the
    // first `piece` characters of the word. Depth first, lowest bytes first: matches come out
    // in list order.
    struct Range {
        size_t low, high, offset, piece;
    };
    // Kept per thread so that calls can reuse the storage; the assign below drops whatever the
    // last call left.
    thread_local std::vector<Range> pending, narrowed;
    pending.assign(1, Range{0, count, 0, 0});
    while (!pending.empty()) {
        const Range range = pending.back();
        pending.pop_back();
        if (range.piece == m_pieces.size()) {
            // The shortest word of the range sorts first: the prefix itself, when present.
            if (words[range.low][range.offset] == '\0')
                found.push_back(static_cast<uint32_t>(range.low));
            continue;
        }
        const Piece& piece = m_pieces[range.piece];
        const std::string* first = piece.first ? piece.first : &piece.self;
        const std::string* last = piece.first ? piece.last : &piece.self + 1;
        narrowed.clear();
        for (const std::string* form = first; form != last; ++form) {
            const char* bytes = form->c_str();
            const size_t length = form->size();
            const size_t offset = range.offset;
            const char* const* begin = words + range.low;
            const char* const* end = words + range.high;
            const char* const* low;
            const char* const* high;
            if (length == 1) {
                // One byte: the words of the range agree before it, so it alone orders them.
                const unsigned char b = static_cast<unsigned char>(bytes[0]);
                // Bytes are compared unsigned, as strcmp does, or those from 0x80 up would fall
                // out of order. The NUL ending a shorter word counts as 0 and sorts first.
                low = std::lower_bound(begin, end, b, [offset](const char* w, unsigned char v) {
                    return static_cast<unsigned char>(w[offset]) < v;
                });
                high = std::upper_bound(low, end, b, [offset](unsigned char v, const char* w) {
                    return v < static_cast<unsigned char>(w[offset]);
                });
            } else {
                // Only length bytes are compared, so longer words with this prefix count as equal;
                // strncmp stops at a NUL and does not read past a shorter word.
                low = std::lower_bound(begin, end, bytes,
                                       [offset, length](const char* w, const char* b) {
                                           return std::strncmp(w + offset, b, length) < 0;
                                       });
                high = std::upper_bound(low, end, bytes,
                                        [offset, length](const char* b, const char* w) {
                                            return std::strncmp(b, w + offset, length) < 0;
                                        });
            }
            // Empty ranges are dropped, so words[range.low] exists for each range taken up later.
            if (low != high) {
                narrowed.push_back(Range{static_cast<size_t>(low - words),
                                         static_cast<size_t>(high - words), offset + length,
                                         range.piece + 1});
            }
        }
        // Pushed last first, so the lowest bytes are taken next.
        pending.insert(pending.end(), narrowed.rbegin(), narrowed.rend());
    }
}

void FindCaseBlind(const char* const* words, size_t count, const std::string& word,
                   std::vector<uint32_t>& found) {
    CaseBlindWord(word).find(words, count, found);
}

}  // namespace QzIndexer
