// What a reading view shows, in the plug-in's terms: the page it painted as a premultiplied
// image, its four layers of highlight boxes with their colours, the pointer events a view
// hands it, and the screen composed and written as the user sees it. The reader stand-in shows
// a view either by composing this itself or through the reader plug-in; both paths paint from
// these answers.
#pragma once

#include <memory>
#include <string>

#include "OmbrelBitmap.h"
#include "OmbrelCompose.h"
#include "ScreenImage.h"
#include "VeskP_ImageSurface.h"
#include "VeskU_Reader.h"

namespace Tessaly {

// The find-all boxes (the find-all colour), the find selection (each box in its own colour),
// the notes' boxes (their colours; highlights lightened, underlines as they are) and the
// selection (the selection colour), as the view holds them now.
ombrel::DocumentLayers ReaderLayers(VeskU_Reader& reader);

// The pixels of an image surface as a premultiplied, opaque bitmap; null for an empty one.
std::unique_ptr<ombrel::Bitmap> PageBitmap(const VeskP_ImageSurface& surface);

// The screen as the view shows it without the plug-in: the page and the reader's layers.
void ComposeScreen(VeskU_Reader& reader, const ombrel::Bitmap& page, ombrel::Bitmap& out);

// Pointer events in the plug-in's document terms (OMBREL_MOUSE_*) at a view point counted from
// the top left, handed to the reader as its host hands them; visible is the view's area.
void ForwardPointer(VeskU_Reader& reader, int type, VeskU_CoordinatesInfo point,
                    unsigned int modifiers, const VeskU_RectangleInfo& visible);

}  // namespace Tessaly
