// A book's notes as the product search weighs them (QzIndexer::SearchLibrary::GetNotes): each
// note's range from the position-data string its link record is named with, and its style. The
// store is only read: a note without a link record reads as unplaced (p -1), none is made.
#pragma once

#include <string>
#include <vector>

#include "SearchLibrary.h"

// The live notes of the book in list order; false when the library holds none or they cannot be
// read.
bool VeskU_ReadSearchNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes);
