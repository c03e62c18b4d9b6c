// A bookmark in a book ("BookMarkV1"), tied to its product by the EAN.
#pragma once

#include <cstdint>
#include <map>

#include "NoteParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class Bookmark : public UniqueObject {
  public:
    explicit Bookmark(const std::string& id);
    // The same identifier as a bookmark.
    explicit Bookmark(const UniqueObject& other);

    // Sets the bookmark's 11 field names, each to the empty text.
    static void initParamMap(std::map<std::string, std::string>& params);

    void setName(const std::string& name) { getValue(BookmarkParams::name) = name; }
    void setSnippet(const std::string& snippet) { getValue(BookmarkParams::snippet) = snippet; }

    std::string getColor() const { return getValue(BookmarkParams::color); }
    std::string getStyle() const { return getValue(BookmarkParams::style); }
    std::string getStartAbs() const { return getValue(BookmarkParams::startAbs); }
    std::string getStartAbsRmsdk() const { return getValue(BookmarkParams::startAbsRmsdk); }
    std::string getEan() const { return getValue(BookmarkParams::ean); }
    std::string getPageNumber() const { return getValue(BookmarkParams::pageNumber); }
    std::string getName() const { return getValue(BookmarkParams::name); }
    std::string getSnippet() const { return getValue(BookmarkParams::snippet); }
    // Seconds; the fields hold milliseconds.
    int64_t getCreated() const { return getValue(BookmarkParams::created).getTimeMS(); }
    int64_t getModified() const { return getValue(BookmarkParams::modified).getTimeMS(); }
    uint64_t getId() const { return getValue(BookmarkParams::id).getUInt64(); }

  private:
    void fillParams();
};

}  // namespace QZClient
