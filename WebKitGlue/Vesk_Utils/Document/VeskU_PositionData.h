// The position-data string: the JSON text in a note's link name that holds the note's start
// and end page positions and the page and chapter names at its start, so that the library and
// the searches can place, sort and label notes without opening the book. Also the link-info
// string that link annotations keep in the same field.
//
// Written compact, members in name order:
//   {"chapterName":"..","endPagePos":{"p":..,"sp1":..,"sp2":..},"pageName":"..",
//    "startPagePos":{"p":..,"sp1":..,"sp2":..}}
// p reads back exactly; sp1 and sp2 are written as signed 64-bit integers and read back as
// unsigned ones. Numbers written as strings are read too.
#pragma once

#include <string>

#include "Kit.h"

// The text with the four members replaced (any other member of it kept as it was); an empty
// text, or one that does not parse as an object, starts from nothing.
std::string VeskU_UpdateOrCreatePositionDataString(const std::string& text,
                                                   const dpdoc::PagePosition& start,
                                                   const dpdoc::PagePosition& end,
                                                   const std::string& pageName,
                                                   const std::string& chapterName);
// The text holds a start position whose p is neither empty nor -1.
bool VeskU_IsPositionDataString(const std::string& text);
// Missing members read as p -1.0 (sp1, sp2 0) and empty names.
void VeskU_ParsePositionDataString(const std::string& text, dpdoc::PagePosition& start,
                                   dpdoc::PagePosition& end, std::string& pageName,
                                   std::string& chapterName);
// The "title" and "description" members; empty when absent or unparsable.
void VeskU_ParseLinkInfoString(const std::string& text, std::string& title,
                               std::string& description);
// The 1-based page number of the location, and its page position when asked; 0 for none.
int VeskU_GetPageNumberAndPositionAtLocation(const dp::ref<dpdoc::Location>& location,
                                             dpdoc::PagePosition* position);
