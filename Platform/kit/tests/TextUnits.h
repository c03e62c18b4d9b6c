// The text units of a text by the kit's rules, as the index writer walks them (next(0x17)): to
// compare the kit's text with MuPDF's own tool's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TextModel.h"

namespace kittest {

inline std::vector<std::string> textUnitsOf(const std::string& utf8Text) {
    struct One : qzkit::TextSource {
        std::shared_ptr<const qzkit::ChapterText> text;
        uint32_t chapterCount() override { return 1; }
        std::shared_ptr<const qzkit::ChapterText> chapter(uint32_t) override { return text; }
    } source;
    source.text = std::make_shared<const qzkit::ChapterText>(qzkit::chapterFromUtf8(utf8Text));
    qzkit::TextWalker walker(source, qzkit::Caret());
    std::vector<std::string> units;
    std::u32string unit;
    while (walker.next(0x17, unit)) units.push_back(qzkit::toUtf8(unit));
    return units;
}

}  // namespace kittest
