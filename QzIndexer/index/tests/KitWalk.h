// What the index of a book must hold, read from the kit directly: its units with the position
// before each, its contents and its page names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KitBookSource.h"

namespace indextest {

struct Walked {
    std::vector<std::string> units;
    std::vector<dpdoc::PagePosition> positions;
    std::vector<std::string> titles, pageNames;
    std::vector<dpdoc::PagePosition> contents;
};

inline Walked walk(const std::string& book) {
    Walked out;
    std::string error;
    auto source = QzIndexer::KitBookSource::Open(book, &error);
    EXPECT_NE(nullptr, source) << error;
    if (!source)
        return out;
    QzIndexer::DocumentUnitWalk units(source->document());
    std::string unit;
    dpdoc::PagePosition before;
    while (units.next(unit, before)) {
        out.units.push_back(unit);
        out.positions.push_back(before);
    }
    QzIndexer::WalkContents(source->document(), &out.titles, &out.contents);
    QzIndexer::ListPageNames(source->document(), out.pageNames);
    return out;
}

}  // namespace indextest
