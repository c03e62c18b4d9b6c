// What the application services call of the reader glue: the off-screen reader that reads a
// book's metadata and renders its cover, and the one-time note-position upgrade. The reader
// glue's library defines them; until it is part of a program, the program supplies its own (the
// tests do).
#pragma once

#include <string>

#include "ReturnCode.h"
#include "VeskP_Desktop.h"
#include "VeskU_Progress.h"

class VeskU_ISurfaceProxy;

// One reading view; the services use it off-screen only, opened by path.
class VeskU_Reader {
  public:
    VeskU_Reader(VeskU_ISurfaceProxy* surfaceProxy, const std::string& readerId,
                 const std::string& ean, bool isPrimary, const std::string& password,
                 bool rememberPassword, bool offscreen);
    ~VeskU_Reader();
    VeskU_Reader(const VeskU_Reader&) = delete;
    VeskU_Reader& operator=(const VeskU_Reader&) = delete;

    // Loads the book at path, with a renderer when asked; a failure leaves the reader closed.
    ReturnCode OpenFile(const std::string& path, bool createRenderer);
    void CloseReader();
    bool AreBookAndReaderOpen();
    // The document's title and creator metadata; empty when absent.
    std::string GetTitle();
    std::string GetAuthor();
    // Renders the page into an image that fits box (out: its size) at path.
    bool CreateThumbnail(int page, ImageType type, const std::string& path,
                         VeskU_RectangleInfo& box, bool drawFrame,
                         dp::ref<dpdoc::Location>* previousStart,
                         const std::string& redirectorPath);

  private:
    struct State;
    State* m_state;
};

// Gives the notes of older versions their position data, once per user; reports state 3.
void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context);
