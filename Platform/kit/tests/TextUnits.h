// The text units of a text by the kit's rules, as the index writer walks them (next(0x17)): to
// compare the kit's text with MuPDF's own tool's.
#pragma once

#include <string>
#include <vector>

#include "TextModel.h"

namespace kittest {

inline std::vector<std::string> textUnitsOf(const std::string& utf8Text) {
    std::vector<std::string> units;
    for (const std::u32string& unit : qzkit::splitUnits(utf8Text))
        units.push_back(qzkit::toUtf8(unit));
    return units;
}

}  // namespace kittest
