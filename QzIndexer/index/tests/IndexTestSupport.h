// Helpers of the indexer tests: reading the log, taking index files apart and putting them back
// together, and books scripted unit by unit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "IndexSource.h"
#include "LogCapture.h"
#include "QzIndexFile.h"
#include "VersionRecord.h"

namespace indextest {

using qztest::LogCapture;

// An index file split into its header and its raw (unscrambled, inflated) sections.
struct IndexFileParts {
    QzIndexer::DataSet header;
    std::string raw[6];
    std::string stored[6];
};
// False when the file is not one chunk with six readable sections.
bool SplitIndexFile(const std::string& bytes, IndexFileParts& parts);
// The file of one chunk of these raw sections: scrambled, deflated, sizes, total and checksum
// set from them (counts are left as the header has them).
std::string JoinIndexFile(const IndexFileParts& parts);
// Sets the checksum of a header in place (after a field was changed).
void Reseal(QzIndexer::DataSet& header);
// Walks a by NextUnit and b by NextUnitBytes to their ends, expecting the same units and
// positions (and b ended with a); answers the units walked.
size_t ExpectSameUnits(QzIndexer::IndexSource& a, QzIndexer::IndexSource& b);
// The index of a book file opened through the kit, written into dir under the id's name: its
// path (failures are test failures).
std::string BuildKitIndex(const std::string& book, const std::string& dir,
                          const std::string& id = "book");

std::string Hex(const std::string& bytes);
std::vector<uint32_t> Words32(const std::string& raw);
std::string Bytes32(const std::vector<uint32_t>& values);
// The NUL-terminated strings of a raw section.
std::vector<std::string> Strings(const std::string& raw);
// Each point's every field as a text, to compare sets of points and show where they part.
std::vector<std::string> PointFields(const std::vector<QzIndexer::RecordPostingPoint>& points);

// A book given unit by unit.
class ScriptedSource : public QzIndexer::IndexSource {
  public:
    struct Unit {
        std::string text;
        dpdoc::PagePosition before;
    };
    std::vector<Unit> units;
    std::vector<std::string> chapterNames;
    std::vector<dpdoc::PagePosition> chapterPositions;
    std::vector<std::string> pageNames;
    bool reflowable = false;
    // Called before each unit is handed out, with its number.
    std::function<void(size_t)> onUnit;

    bool IsReflowable() override { return reflowable; }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override {
        chapters = chapterNames;
        pages = pageNames;
    }
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override {
        positions = chapterPositions;
    }
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
        if (m_next >= units.size())
            return false;
        if (onUnit)
            onUnit(m_next);
        unit = units[m_next].text;
        before = units[m_next].before;
        ++m_next;
        return true;
    }

  private:
    size_t m_next = 0;
};

}  // namespace indextest
