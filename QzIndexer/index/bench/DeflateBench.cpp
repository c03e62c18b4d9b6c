// Measures the record deflater alone on the sections of index files: for each file given, the
// postings, positions and chapters of every chunk are inflated, then deflated again as the writer
// cuts them (positions and chapters in pieces of kDeflatePieceBytes, positions in groups of 64,
// postings through addAll), on this thread, the best of --reps runs in CPU time. Prints per section
// kind the time per raw byte and the deflated size against the raw one, and checks that zlib
// inflates every stream made back to the raw bytes. The CRC-32 of all the streams tells whether two
// builds of the deflater make the same bytes.
//
// --only NAME deflates that kind of section alone (postings, positions or chapters), so that a
// profile shows one.
//
// Usage: qzx_deflate_bench [--reps N] [--only NAME] FILE.qzx...
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QzIndexFile.h"
#include "SliceDeflate.h"

using namespace QzIndexer;

namespace {

struct Section {
    std::vector<uint8_t> raw;
    size_t recordSize;
    size_t groupRecords;
    bool pieces;  // cut in fixed pieces as the walk makes them (else addAll)
};

struct Kind {
    const char* name;
    size_t rawBytes = 0;
    size_t deflatedBytes = 0;
    double seconds = 0;
};

bool inflateStream(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    size_t length = 0;
    uint8_t* raw = Uncompress(&length, data, size);
    if (!raw)
        return false;
    out.assign(raw, raw + length);
    delete[] raw;
    return true;
}

size_t deflateSection(const Section& section, StoredBytes& stored) {
    RecordStream stream(nullptr, section.recordSize, section.groupRecords);
    const uint8_t* data = section.raw.data();
    const size_t length = section.raw.size();
    if (section.pieces) {
        size_t offset = 0;
        while (length - offset > kDeflatePieceBytes) {
            stream.addView(data + offset, kDeflatePieceBytes, false);
            offset += kDeflatePieceBytes;
        }
        stream.addView(data + offset, length - offset, true);
    } else {
        stream.addAll(data, length);
    }
    if (!stream.finish(stored))
        return 0;
    return static_cast<size_t>(stored.size());
}

// The thread's CPU time: on a loaded machine, time spent waiting for the core is not the
// deflater's.
double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::string only;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--reps" && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            files.push_back(argv[i]);
    }
    Kind kinds[3] = {{"postings"}, {"positions"}, {"chapters"}};
    uLong crc = crc32(0, nullptr, 0);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        size_t at = 0;
        while (at + kHeaderSize <= bytes.size()) {
            DataSet header;
            std::copy(bytes.begin() + at, bytes.begin() + at + kHeaderSize, header.bytes);
            const size_t offsets[3] = {DataSet::kPostingsSize, DataSet::kPositionsSize,
                                       DataSet::kChaptersSize};
            size_t sectionAt = at + kHeaderSize + header.get(DataSet::kWordsSize);
            const size_t starts[3] = {sectionAt, sectionAt + header.get(DataSet::kPostingsSize),
                                      sectionAt + header.get(DataSet::kPostingsSize) +
                                          header.get(DataSet::kPositionsSize) +
                                          header.get(DataSet::kPageNamesSize) +
                                          header.get(DataSet::kChapterNamesSize)};
            for (int k = 0; k < 3; ++k) {
                if (!only.empty() && only != kinds[k].name)
                    continue;
                const size_t size = header.get(offsets[k]);
                if (starts[k] + size > bytes.size()) {
                    fprintf(stderr, "%s: a section runs past the file\n", file.c_str());
                    return 1;
                }
                Section section;
                if (!inflateStream(bytes.data() + starts[k], size, section.raw)) {
                    fprintf(stderr, "%s: a section does not inflate\n", file.c_str());
                    return 1;
                }
                section.recordSize = k == 1 ? 24 : 4;
                section.groupRecords = k == 1 ? 64 : 0;
                section.pieces = k != 0;
                double best = 1e30;
                size_t made = 0;
                for (int r = 0; r < reps; ++r) {
                    StoredBytes stored;
                    const double start = now();
                    made = deflateSection(section, stored);
                    best = std::min(best, now() - start);
                    std::vector<uint8_t> back;
                    const std::vector<uint8_t> joined = stored.joined();
                    if (made == 0 || !inflateStream(joined.data(), joined.size(), back) ||
                        back != section.raw) {
                        fprintf(stderr, "%s: %s do not inflate back\n", file.c_str(),
                                kinds[k].name);
                        return 1;
                    }
                    if (r == 0)
                        crc = crc32(crc, joined.data(), static_cast<uInt>(joined.size()));
                }
                kinds[k].rawBytes += section.raw.size();
                kinds[k].deflatedBytes += made;
                kinds[k].seconds += best;
            }
            if (header.isLastChunk())
                break;
            at += kHeaderSize + header.get(DataSet::kSectionTotal);
        }
    }
    printf("%-10s %12s %12s %7s %8s\n", "section", "raw bytes", "deflated", "ratio", "ns/byte");
    size_t raw = 0, deflated = 0;
    double seconds = 0;
    for (const Kind& kind : kinds) {
        raw += kind.rawBytes;
        deflated += kind.deflatedBytes;
        seconds += kind.seconds;
        printf("%-10s %12zu %12zu %7.4f %8.3f\n", kind.name, kind.rawBytes, kind.deflatedBytes,
               kind.rawBytes ? double(kind.deflatedBytes) / double(kind.rawBytes) : 0,
               kind.rawBytes ? 1e9 * kind.seconds / double(kind.rawBytes) : 0);
    }
    printf("%-10s %12zu %12zu %7.4f %8.3f\n", "all", raw, deflated,
           raw ? double(deflated) / double(raw) : 0, raw ? 1e9 * seconds / double(raw) : 0);
    printf("CRC-32 of the streams: %08lx\n", crc);
    return 0;
}
