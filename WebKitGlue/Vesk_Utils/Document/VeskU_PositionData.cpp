/*
 * Writes and reads the text that stores a start and end position with page and chapter names, and
 * reads a link's title and description from the same kind of text. Functions given a text first
 * turn it into an object with parseObject, which leaves an empty object on failure, so the two
 * Parse functions then yield default positions and empty strings rather than an error. Numbers
 * held as strings are accepted too, because XML input arrives that way. The last function takes
 * its position from a kit location instead.
 */
#include "VeskU_PositionData.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "ObjectEntry.h"
#include "VeskU_GlueGlobals.h"

namespace {

// Store contents are outside input: bounded before they are parsed.
constexpr size_t kMaxTextBytes = 1u << 20;

bool parseObject(const std::string& text, Json::Value& root) {
    // Callers that ignore the result index root by member name, which JsonCpp allows only on an
    // object or null, so root is made an object before any return.
    root = Json::Value(Json::objectValue);
    if (text.empty() || text.size() > kMaxTextBytes)
        return false;
    if (text[0] == '<') {
        // An XML form, as the library's tree writes it: its values come across as texts.
        Json::Value converted = ObjectEntry(text).GetJSONNode(false);
        if (!converted.isObject())
            return false;
        root = converted;
        return true;
    }
    Json::CharReaderBuilder builder;
    // The reader recurses for each nested level, so the depth is capped at 64 to protect the call
    // stack; going past it throws.
    builder["stackLimit"] = 64;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsed into a separate value, so a text that fails halfway leaves root as the empty object.
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) ||
            !parsed.isObject())
            return false;
    } catch (const std::exception&) {
        return false;  // nested beyond the stack limit
    }
    root = parsed;
    return true;
}

Json::Value positionNode(const dpdoc::PagePosition& position) {
    Json::Value node(Json::objectValue);
    node["p"] = position.p;
    node["sp1"] = static_cast<Json::Int64>(position.sp1);
    node["sp2"] = static_cast<Json::Int64>(position.sp2);
    return node;
}

// The text of a member as the library's readers take it: strings as they are, numbers in
// their shortest exact form.
std::string memberText(const Json::Value& value) {
    if (value.isString())
        return value.asString();
    if (value.isNumeric() || value.isBool()) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["precision"] = 17;
        return Json::writeString(writer, value);
    }
    return std::string();
}

double readP(const Json::Value& value) {
    if (value.isNumeric())
        return value.asDouble();
    const std::string text = memberText(value);
    // A missing or null p has no text and gives -1.0, the same mark that readPosition starts from.
    return text.empty() ? -1.0 : std::atof(text.c_str());
}

uint64_t readSubPosition(const Json::Value& value) {
    if (value.isUInt64())
        return value.asUInt64();
    // Undoes the signed cast in positionNode: a stored -1 comes back as 18446744073709551615.
    if (value.isInt64())
        return static_cast<uint64_t>(value.asInt64());
    if (value.isString())
        return std::strtoull(value.asCString(), nullptr, 10);
    return 0;
}

void readPosition(const Json::Value& node, dpdoc::PagePosition& position) {
    // Reset first, so a missing node gives the no-position triple and not whatever the caller's
    // variable held.
    position = {-1.0, 0, 0};
    if (!node.isObject())
        return;
    position.p = readP(node["p"]);
    position.sp1 = readSubPosition(node["sp1"]);
    position.sp2 = readSubPosition(node["sp2"]);
}

}  // namespace

std::string VeskU_UpdateOrCreatePositionDataString(const std::string& text,
                                                   const dpdoc::PagePosition& start,
                                                   const dpdoc::PagePosition& end,
                                                   const std::string& pageName,
                                                   const std::string& chapterName) {
    Json::Value root;
    // Members of a readable text other than the four set below are kept; an unreadable one starts
    // over from an empty object.
    parseObject(text, root);
    root["startPagePos"] = positionNode(start);
    root["endPagePos"] = positionNode(end);
    root["pageName"] = pageName;
    root["chapterName"] = chapterName;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // Seventeen significant digits are enough for a double to read back as the same value, so p
    // survives a write and a read.
    writer["precision"] = 17;
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root);
}

bool VeskU_IsPositionDataString(const std::string& text) {
    Json::Value root;
    if (!parseObject(text, root))
        return false;
    const Json::Value& start = root["startPagePos"];
    if (!start.isObject())
        return false;
    const Json::Value& p = start["p"];
    // A p of 0 is a real position and passes. A missing p is null, has no text and fails below.
    if (p.isNumeric())
        return p.asDouble() != -1.0;
    const std::string value = memberText(p);
    return !value.empty() && value != "-1";
}

void VeskU_ParsePositionDataString(const std::string& text, dpdoc::PagePosition& start,
                                   dpdoc::PagePosition& end, std::string& pageName,
                                   std::string& chapterName) {
    Json::Value root;
    parseObject(text, root);
    readPosition(root["startPagePos"], start);
    readPosition(root["endPagePos"], end);
    pageName = memberText(root["pageName"]);
    chapterName = memberText(root["chapterName"]);
}

void VeskU_ParseLinkInfoString(const std::string& text, std::string& title,
                               std::string& description) {
    Json::Value root;
    parseObject(text, root);
    title = memberText(root["title"]);
    description = memberText(root["description"]);
}

int VeskU_GetPageNumberAndPositionAtLocation(const dp::ref<dpdoc::Location>& location,
                                             dpdoc::PagePosition* position) {
    if (!location)
        return 0;
    dpdoc::PagePosition at{0.0, 0, 0};
    {
        // The lock covers only the kit call; the rest works on the local copy.
        VeskU_GlobalLock lock;
        location->getPagePositionEx(&at);
    }
    // Handed out before the range check, so the caller gets the position even when the returned
    // number is 0.
    if (position)
        *position = at;
    if (!std::isfinite(at.p) || std::fabs(at.p) >= 2147483647.0)
        return 0;
    // Turns the 0-based index into a 1-based number: p 4.6 gives 5. The bound above leaves room
    // for the addition, as the largest index, 2147483646, gives 2147483647.
    return static_cast<int>(std::trunc(at.p)) + 1;
}
