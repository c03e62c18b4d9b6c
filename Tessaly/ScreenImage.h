// The screen's colours and its image on disk: a colour of the reading view in the plug-in's terms
// and a composed screen written as the user sees it.
#pragma once

#include <string>

#include "OmbrelBitmap.h"

namespace Tessaly {

// A colour of the view (0xAARRGGBB; no alpha byte counts as opaque) as the plug-in takes it.
OmbrelColor ColorOf(unsigned long argb);

// Writes premultiplied pixels as a PNG, laid over white as the reading page shows them; false
// with the reason.
bool WriteScreenPng(const ombrel::Bitmap& screen, const std::string& path, std::string& error);

}  // namespace Tessaly
