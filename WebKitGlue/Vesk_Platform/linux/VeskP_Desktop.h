// Desktop services of the reading view: pointer shapes, the clipboard, opening links, and page
// thumbnails written as image files.
#pragma once

#include <string>

#include "Kit.h"
#include "VeskU_Surface.h"

// The reading view's pointer kinds, 0 to 29.
typedef int CursorType;
// 1: JPEG; any other value: PNG.
typedef int ImageType;

struct VeskU_RectangleInfo {
    int left;
    int top;
    int right;
    int bottom;
};

// The shared cursor of the kind, null for a kind without one (8-11, 14, 15, 21-25, >29, <0).
void* VeskP_LoadDefaultCursor(CursorType type);
// A cursor from a PNG file with its hot spot; null when the file is unusable. The caller
// destroys it with VeskP_DestroyCursor.
void* VeskP_LoadCustomCursor(const std::string& path, int x, int y);
void VeskP_SetCursor(void* cursor);
void VeskP_DestroyCursor(void* cursor);  // custom cursors only; shared ones are left alone

bool VeskP_CopyToClipboard(const std::string& text);
// Opens an http, https or mailto link in the user's browser; false (logged) for anything else.
bool VeskP_OpenBrowserWithURL(const std::string& url);

// Writes the page area (left, top)-(right, bottom) as an image file: painted by the renderer
// into a new surface (right x bottom), or taken from the given surface as it is (the
// reference is then cleared). The crop is relative to where the surface was checked out; a
// 1-pixel frame (102, 102, 102) with `drawFrame`; JPEG at quality 70 for type 1, else PNG;
// written to a temporary file renamed into place. A surface made here is handed back through
// the reference only after a successful write. Any failure: false and no file.
bool VeskP_CreateThumbnailFromCurrentPage(ImageType type, const std::string& path,
                                          VeskU_RectangleInfo& rect, dpdoc::Renderer* renderer,
                                          bool drawFrame,
                                          VeskU_RefCounted<VeskU_Surface>* surfaceRef = nullptr);
