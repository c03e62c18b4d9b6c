// Field names of the user's marks in a book: annotations with their position and link records,
// bookmarks and reading positions.
#pragma once

#include <map>

#include "FieldName.h"

namespace QZClient {

namespace AnnotationParams {
inline const std::string id = "qz_id_field";
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(created);
QZ_FIELD_NAME(modified);
QZ_FIELD_NAME(style);
QZ_FIELD_NAME(color);
QZ_FIELD_NAME(tags);
QZ_FIELD_NAME(note);
inline const std::string isNoteAvailable = "noteAvailable";
QZ_FIELD_NAME(highlightedText);
inline const std::string isHighlightedTextAvailable = "highlightedTextAvailable";
QZ_FIELD_NAME(pageNumber);
QZ_FIELD_NAME(isSideLoaded);
// Annotations route no field to another record; the map stays empty.
enum DataStore {
    DATASTORE_ANNOTATION = 0,
    DATASTORE_POSITION = 1,
    DATASTORE_LINK = 2,
};
inline std::map<std::string, DataStore> params;
}  // namespace AnnotationParams

namespace AnnotationPositionParams {
QZ_FIELD_NAME(startAbsOffset);
QZ_FIELD_NAME(length);
QZ_FIELD_NAME(endAbsOffset);
}  // namespace AnnotationPositionParams

namespace LinkParams {
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(url);
QZ_FIELD_NAME(imageURL);
QZ_FIELD_NAME(title);
QZ_FIELD_NAME(description);
}  // namespace LinkParams

namespace BookmarkParams {
inline const std::string id = "qz_id_field";
QZ_FIELD_NAME(ean);
QZ_FIELD_NAME(created);
QZ_FIELD_NAME(modified);
QZ_FIELD_NAME(startAbs);
QZ_FIELD_NAME(startAbsRmsdk);
QZ_FIELD_NAME(style);
QZ_FIELD_NAME(color);
QZ_FIELD_NAME(snippet);
QZ_FIELD_NAME(pageNumber);
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(isSideLoaded);
// The bookmark's field names, each to the empty text; filled once by the first bookmark view.
inline std::map<std::string, std::string> params;
}  // namespace BookmarkParams

namespace ReadingPositionParams {
inline const std::string id = "qz_id_field";
QZ_FIELD_NAME(ean);
inline const std::string modified = "qz_modified";
QZ_FIELD_NAME(offsetRmsdk);
QZ_FIELD_NAME(lastUpdated);
QZ_FIELD_NAME(chapter);
QZ_FIELD_NAME(pageNum);
QZ_FIELD_NAME(offset);
inline const std::string isSideloaded = "qz_sideloaded";
}  // namespace ReadingPositionParams

}  // namespace QZClient
