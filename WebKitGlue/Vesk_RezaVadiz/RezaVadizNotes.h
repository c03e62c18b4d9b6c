// The core-cloud API's note and bookmark calls beyond the reading views' own: removal from a
// product, every note of the library, and the notes whose positions still await their one-time
// upgrade. Changes are local; the synchronisation sends them later.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Annotation.h"
#include "Product.h"
#include "ReturnCode.h"

// Marks the product's bookmark (note) of that identifier deleted; 1007 when it has none.
ReturnCode VeskCC_RemoveBookmarkFromProduct(QZClient::Product& product, const std::string& id);
ReturnCode VeskCC_RemoveAnnotationFromProduct(QZClient::Product& product, const std::string& id);
// Every note of every product (the list emptied first); their number.
int32_t VeskCC_GetAllAnnotations(std::list<QZClient::Annotation>& annotations);
// The notes whose link name is absent or lacks "startPagePos", by EAN; their number.
int32_t VeskCC_GetAnnotationsNotUpgradedYet(std::list<QZClient::Annotation>& annotations);
