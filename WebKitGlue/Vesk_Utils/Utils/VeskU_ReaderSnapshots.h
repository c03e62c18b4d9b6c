// What snap:// URLs ask of the reading views: the open reader with an id (the document
// manager's registry) renders a page into an image file. The reader glue defines both over
// VeskU_DocumentManager::GetReaderWithId and VeskU_Reader::CreatePageSnapshot; a program that
// converts snap:// URLs without it links its own.
#pragma once

#include <string>

#include "VeskP_Desktop.h"

class VeskU_Reader;

// Null when no open reader has the id.
VeskU_Reader* VeskU_FindOpenReader(const std::string& readerId);
// Page -1 means the place named by location; a non-empty offset moves one screen first
// ("forward", else back); with rect the image is cut to it. Type 1 is JPEG, any other PNG.
bool VeskU_CreateReaderPageSnapshot(VeskU_Reader& reader, int page, const std::string& location,
                                    const std::string& offset, ImageType type,
                                    const std::string& path, VeskU_RectangleInfo* rect);
