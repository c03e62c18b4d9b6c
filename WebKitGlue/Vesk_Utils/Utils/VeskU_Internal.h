// Helpers shared by the glue utilities' units.
#pragma once

namespace VeskU_Internal {

// Reads a decimal integer as scanf's "%d" does (blanks, a sign, digits), moving `at` past it and
// saturating at the int range; false, with `out` 0, when there are no digits.
bool ReadInt(const char*& at, int& out);

}  // namespace VeskU_Internal
