// The library that product searches over the index files consult, over the core-cloud API:
// the library's products, their index files and their notes with their ranges
// (VeskU_SearchNotes.h, as the reader stand-in's own library reads them). Start-up installs it.
#pragma once

// Makes the glue's library the search library of the process (once; later calls do nothing).
void VeskU_InstallSearchLibrary();
