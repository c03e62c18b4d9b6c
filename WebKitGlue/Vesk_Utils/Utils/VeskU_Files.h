// Small file services of the glue: whole text files, the marker files ("pills") through which
// one process tells another something about a book or the account, string lists of the
// key/value store, the "dead" list of paths whose deletion failed and is retried, the deletion
// of a book with what the indexer made for it, and counts of the library folders.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Writes the text to a temporary file beside the path and renames it over the path, so readers
// see the old file or the new one. True when every byte was written and the file closed (an
// empty text leaves an empty file and gives false).
bool VeskU_WriteTextFile(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read, is not a regular file, or is larger than
// kVeskU_MaxTextFile (logged).
std::string VeskU_ReadTextFile(const std::string& path);
constexpr uint64_t kVeskU_MaxTextFile = 64u << 20;
// The file when it is a regular file of at most maxBytes; false (text emptied) otherwise.
bool VeskU_ReadFileWithin(const std::string& path, uint64_t maxBytes, std::string& text);
// The size; 0 when it cannot be read, 0xFFFFFFFF beyond.
uint32_t GetFileSizeInBytes(const std::string& path);
// Moves every book or index file directly in fromFolder into toFolder under its own name; a name
// already taken there stays in fromFolder. False only when fromFolder is not a folder.
bool MoveFiles(const std::string& fromFolder, const std::string& toFolder);

// The opening of the docExtras file (the document glue writes it), marked with how its
// contents entries were placed: version 2 places a target inside an EPUB chapter at the element
// with its id. A file without the mark was written before; the document reads it as missing, and
// the indexer removes it (with an EPUB's index file, whose chapters came from it) to make both
// again.
extern const char kVeskU_ExtrasFileOpening[];
bool VeskU_IsCurrentExtrasText(const std::string& text);
// Reads only the file's opening; false also when it cannot be read.
bool VeskU_IsCurrentExtrasFile(const std::string& path);

// <indices>/<EAN>___.txt holding the EAN: indexing hung on the book, which is skipped from then.
void VeskU_WriteIndexingCyanidePill(const std::string& ean);
// Removes the older "<EAN>__.txt" and tells whether "<EAN>___.txt" exists.
bool VeskU_IsIndexingCyanidePillPresent(const std::string& ean);
// <A>/signedOut.txt: the next start-up of the reader removes the library database.
void VeskU_WriteSignOutPill();

// Plain or secure string lists under a key.
bool VeskU_GetStringValueArray(const std::string& key, std::list<std::string>& values, bool secure);
// True when the value was there already (nothing changes); otherwise it is added.
bool VeskU_AddToStringValueArray(const std::string& key, const std::string& value, bool secure);
void RemoveValueFromStringValueArray(const std::string& key, const std::string& value);

// Deletes the paths of the "dead" list (links are removed, never followed); an entry leaves the
// list once its path is gone. Only absolute paths below the application-data or main library
// folder without ".." are deleted: the list is stored data, any other entry is dropped with a
// warning. At most kVeskU_DeadFilesPerRun entries a call.
void VeskU_DeleteDeadFiles();
constexpr size_t kVeskU_DeadFilesPerRun = 10000;
// Deletes the EAN's index file, extras file and thumbs folder; what cannot be deleted (a file
// that does not exist included) goes to the dead list. The record of a failed build and an
// in-progress marker go too (quietly); the cyanide pill stays.
void VeskU_DeleteStuffIndexerCreated(const std::string& ean);

// Book files in the signed-in user's sideloaded folder and below it.
int VeskU_SideloadedFileCount();
// ".qzx" files in the indices folder and below it.
int VeskU_IndexFileCount();
// Book files directly in the signed-in user's library folder.
int VeskU_DownloadedFileCount();
// Their paths; their number.
int VeskU_GetUserLibraryFolderContents(std::vector<std::string>& paths);
