/*
 * Builds Bookmark views and, with the first of them, the shared map BookmarkParams::params of
 * field names; both constructors set the table and then go through fillParams().
 */
#include "Bookmark.h"

#include <mutex>

namespace QZClient {

Bookmark::Bookmark(const std::string& id) : UniqueObject(id) {
    setTableName(ObjectTypes::Bookmark);
    fillParams();
}

Bookmark::Bookmark(const UniqueObject& other) : UniqueObject(other) {
    setTableName(ObjectTypes::Bookmark);
    fillParams();
}

void Bookmark::fillParams() {
    // The first views may be made on several threads at once.
    static std::once_flag filled;
    std::call_once(filled, [] {
        // A map that already holds entries is kept as it is.
        if (BookmarkParams::params.empty()) {
            initParamMap(BookmarkParams::params);
        }
    });
}

void Bookmark::initParamMap(std::map<std::string, std::string>& params) {
    namespace names = BookmarkParams;
    for (const std::string* field :
         {&names::id, &names::ean, &names::created, &names::modified, &names::startAbs,
          &names::startAbsRmsdk, &names::style, &names::color, &names::snippet, &names::pageNumber,
          &names::name}) {
        // Assignment resets a name already present to the empty text and leaves other keys alone.
        params[*field] = std::string();
    }
}

}  // namespace QZClient
