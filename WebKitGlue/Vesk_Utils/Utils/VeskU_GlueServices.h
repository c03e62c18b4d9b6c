// The application services that the document and reader glue call: file names and text files,
// string lists of the key/value store, text and URL helpers, the indexer's restart, and the
// notice of a book's changed notes (whose service is still to come: tests link a stand-in).
#pragma once

#include <string>

#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Strings.h"
#include "VeskU_Urls.h"

// Called after every change of a book's notes or bookmarks.
void VeskU_SetDirtyEAN(const std::string& ean);
