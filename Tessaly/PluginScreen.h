// The document class the reader plug-in looks up by name in this program: it makes the document
// of the plug-in view that the read command's screen creates.
#pragma once

#include "OmbrelPlugin.h"

namespace Tessaly {

// The class's creation: a document bound to the view of the screen being made, or none (no
// screen is making a view, or the embed element has no "id").
OmbrelReaderDocument CreatePluginDocument(const OmbrelPlugInArguments* arguments, OmbrelView* view,
                                          const ReaderViewInterface* viewInterface);

}  // namespace Tessaly
