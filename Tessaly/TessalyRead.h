// `tessaly read`: a book of the library opened in a reading view hosted by this program, the
// script's steps run on it one after the other with a line or a few about each, the book
// closed at the end (its reading place kept when every step succeeded).
#pragma once

#include <functional>
#include <string>

#include "Bundle.h"
#include "TessalyApp.h"

namespace Tessaly {

// The plug-in bundle a reader shows its views through.
std::string PlugInBundlePath(const QZPlatform::Bundle& bundle);

// 0 when every step succeeded; 1 when the book could not be opened or a step failed (the steps
// after it are not run; what the failed step would have changed, and the reading place, stay as
// they were); 2 for a script that is not one. startStack brings the native stack up.
int RunRead(const QZPlatform::Bundle& bundle, const Command& command,
            const std::function<bool()>& startStack);

// The library's EAN of a book given by EAN or by its file; false with the reason.
bool ResolveBook(const std::string& book, std::string& ean, std::string& error);

}  // namespace Tessaly
