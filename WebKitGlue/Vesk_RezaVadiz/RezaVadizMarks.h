// The core-cloud API's calls on a product's notes and bookmarks.
#pragma once

#include <string>

#include "Annotation.h"
#include "Bookmark.h"
#include "Product.h"
#include "ReturnCode.h"

class VeskU_AnnotationItem;
class VeskU_BookmarkItem;

// True, with out naming it, when a bookmark of the product starts at the location string.
bool VeskCC_GetBookmarkWithLocation(QZClient::Product& product, const std::string& location,
                                    QZClient::Bookmark& out);
// Writes the product's EAN into the note and stores it for the product.
ReturnCode VeskCC_AddAnnotationToProduct(QZClient::Product& product, VeskU_AnnotationItem& item);
ReturnCode VeskCC_AddBookmarkToProduct(QZClient::Product& product, VeskU_BookmarkItem& item);
// True, with out naming it, when the product has a note (bookmark) of that identifier.
bool VeskCC_GetAnnotationWithId(QZClient::Product& product, const std::string& id,
                                QZClient::Annotation& out);
bool VeskCC_GetBookmarkWithId(QZClient::Product& product, const std::string& id,
                              QZClient::Bookmark& out);
