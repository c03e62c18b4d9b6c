/*
 * Takes index files apart and puts them back together, builds a real index from a book through the
 * kit, and turns raw sections, units and posting points into values a test can compare.
 * SplitIndexFile and JoinIndexFile mirror each other: both walk the six sections in the order of
 * kSizeFields, with section 0 scrambled by XOR and the other five deflated. A test can split a
 * file, edit its raw sections and join them again, and the sizes, total and checksum then follow
 * the edit.
 */
#include "IndexTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>

#include "KitBookSource.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"

namespace indextest {

namespace {

// A failed inflate and an empty section both come back as an empty string; only ok tells them
// apart.
std::string inflateAll(const std::string& stored, bool* ok) {
    size_t size = 0;
    uint8_t* bytes = QzIndexer::Uncompress(&size, reinterpret_cast<const uint8_t*>(stored.data()),
                                           stored.size());
    *ok = bytes != nullptr;
    std::string out(reinterpret_cast<char*>(bytes), bytes ? size : 0);
    delete[] bytes;
    return out;
}

// There is no flag here: a null result from Compress becomes an empty string, and so a stored size
// of 0.
std::string deflateAll(const std::string& raw) {
    size_t size = 0;
    uint8_t* bytes =
        QzIndexer::Compress(&size, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    std::string out(reinterpret_cast<char*>(bytes), bytes ? size : 0);
    delete[] bytes;
    return out;
}

// The order is that of the sections in the file, and entry i belongs to raw[i] and stored[i].
const size_t kSizeFields[6] = {
    QzIndexer::DataSet::kWordsSize,        QzIndexer::DataSet::kPostingsSize,
    QzIndexer::DataSet::kPositionsSize,    QzIndexer::DataSet::kPageNamesSize,
    QzIndexer::DataSet::kChapterNamesSize, QzIndexer::DataSet::kChaptersSize};

}  // namespace

// On false, the sections read before the failure stay filled in parts.
bool SplitIndexFile(const std::string& bytes, IndexFileParts& parts) {
    if (bytes.size() < QzIndexer::kHeaderSize)
        return false;
    std::memcpy(parts.header.bytes, bytes.data(), QzIndexer::kHeaderSize);
    size_t at = QzIndexer::kHeaderSize;
    for (int i = 0; i < 6; ++i) {
        size_t size = parts.header.get(kSizeFields[i]);
        if (at + size > bytes.size())
            return false;
        parts.stored[i] = bytes.substr(at, size);
        at += size;
        if (i == 0) {
            // The XOR runs on a copy, so stored[0] keeps the bytes as the file has them.
            parts.raw[0] = parts.stored[0];
            XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&parts.raw[0][0]), parts.raw[0].size(),
                              QzIndexer::kScramblingKey);
        } else {
            bool ok = false;
            parts.raw[i] = inflateAll(parts.stored[i], &ok);
            if (!ok)
                return false;
        }
    }
    // Bytes left over after the sixth section, such as a second chunk, also answer false.
    return at == bytes.size();
}

void Reseal(QzIndexer::DataSet& header) {
    header.set(QzIndexer::DataSet::kChecksum, header.computeChecksum());
}

// Only the header and raw are read; a change to parts.stored has no effect on the result.
std::string JoinIndexFile(const IndexFileParts& parts) {
    QzIndexer::DataSet header = parts.header;
    std::string sections;
    for (int i = 0; i < 6; ++i) {
        std::string stored;
        if (i == 0) {
            stored = parts.raw[0];
            // XOR with the same key undoes itself, so the call that unscrambles in SplitIndexFile
            // scrambles here.
            XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&stored[0]), stored.size(),
                              QzIndexer::kScramblingKey);
        } else {
            stored = deflateAll(parts.raw[i]);
        }
        header.set(kSizeFields[i], static_cast<uint32_t>(stored.size()));
        sections += stored;
    }
    // The total has to be in place before Reseal, which computes the checksum from the header as
    // it stands.
    header.set(QzIndexer::DataSet::kSectionTotal, static_cast<uint32_t>(sections.size()));
    Reseal(header);
    return std::string(reinterpret_cast<const char*>(header.bytes), QzIndexer::kHeaderSize) +
           sections;
}

std::string BuildKitIndex(const std::string& book, const std::string& dir, const std::string& id) {
    QzIndexer::RmsdkDocument writer;
    // Capturing book by reference holds because the opener is used by createIndex below, while the
    // caller's string is still alive.
    writer.setSourceOpener([&book](const std::string&) -> std::unique_ptr<QzIndexer::IndexSource> {
        std::string error;
        std::unique_ptr<QzIndexer::KitBookSource> source =
            QzIndexer::KitBookSource::Open(book, &error);
        // EXPECT, since gtest's ASSERT macros need a function that returns void.
        EXPECT_NE(nullptr, source) << error;
        return source;
    });
    const std::string path = dir + "/" + QzIndexer::IndexFileName(id);
    EXPECT_TRUE(writer.createIndex(path, id));
    return path;
}

// Bytes 0x0A 0xFF give "0A FF".
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// One to three trailing bytes are dropped: 10 bytes give 2 words, in the machine's own byte order.
std::vector<uint32_t> Words32(const std::string& raw) {
    std::vector<uint32_t> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

std::string Bytes32(const std::vector<uint32_t>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// Empty strings are kept and a last string without its NUL still counts: "a", NUL, NUL, "b" gives
// "a", "" and "b".
std::vector<std::string> Strings(const std::string& raw) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Source a decides when the walk ends; b is advanced once for each step of a, so a difference in
// length shows at the unit where it happens.
size_t ExpectSameUnits(QzIndexer::IndexSource& a, QzIndexer::IndexSource& b) {
    std::string unit;
    dpdoc::PagePosition before{}, other{};
    const char* text = nullptr;
    size_t length = 0, units = 0;
    for (;;) {
        const bool more = a.NextUnit(unit, before);
        EXPECT_EQ(more, b.NextUnitBytes(text, length, other)) << units;
        if (!more)
            break;
        EXPECT_EQ(unit, std::string(text, length)) << units;
        EXPECT_EQ(0, std::memcmp(&before, &other, sizeof before)) << units;
        ++units;
    }
    // The end stays the end.
    EXPECT_FALSE(b.NextUnitBytes(text, length, other)) << units;
    return units;
}

std::vector<std::string> PointFields(const std::vector<QzIndexer::RecordPostingPoint>& points) {
    std::vector<std::string> out;
    for (const QzIndexer::RecordPostingPoint& p : points) {
        std::string fields =
            "out " + std::to_string(p.outByte) + " in " + std::to_string(p.inByte) + " bits " +
            std::to_string(p.bits) + " partial " + std::to_string(p.partial) + " header " +
            std::to_string(p.headerFrom) + "+" + std::to_string(p.headerBits) + " word " +
            std::to_string(p.word) + (p.inList ? " in" : " out") + " left " +
            std::to_string(p.left) + " values " + std::to_string(p.values) + " history";
        // to_string takes the byte as an integer, so it is written as a number and not as a
        // character.
        for (uint8_t byte : p.history) fields += " " + std::to_string(byte);
        out.push_back(fields);
    }
    return out;
}

}  // namespace indextest
