/*
 * Converts between XML property lists and PlistValue trees, in memory and in files. Reading goes
 * from ReadPropertyList through ParsePropertyList, where libxml2 builds a document and a Reader
 * walks it recursively under depth, count and size limits. Writing goes from WritePropertyList
 * through FormatPropertyList to the recursive formatValue, and the finished text replaces the
 * target by a rename. Each stage works on a local result and hands it over only on success, so a
 * failed call leaves the caller's output value or the existing file untouched.
 */
#include "PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Crypto.h"
#include "XmlSafety.h"

namespace QZPlatform {

namespace {

// Accessors return references to these shared empty objects when a value has another kind or a key
// is missing, so callers can read without checking first.
const std::string kEmptyString;
const PlistValue::Data kEmptyData;
const PlistValue::Array kEmptyArray;
const PlistValue::Dict kEmptyDict;
const PlistValue kNone;

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode refused(const std::string& info, const char* file, int line) {
    ReturnCode rc(kReturnCode_XMLParserException, file, line);
    rc.m_info = info;
    return rc;
}
// A macro, so that the recorded file and line are those of the failed check and not of the helper.
#define PLIST_FAIL(info) refused((info), __FILE__, __LINE__)

// These four characters are the white space of XML. Empty text counts as blank.
bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool named(xmlNodePtr node, const char* name) {
    return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Turns one element and all below it into a PlistValue. The count of values runs across the whole
// walk, so each document needs a fresh Reader.
class Reader {
  public:
    ReturnCode value(xmlNodePtr node, int depth, PlistValue& out);

  private:
    // The element children of a node; text other than white space, entity references and
    // anything else that is not an element or comment is a fault.
    ReturnCode elements(xmlNodePtr node, std::vector<xmlNodePtr>& out);
    ReturnCode text(xmlNodePtr node, std::string& out);

    std::size_t m_nodes = 0;
};

ReturnCode Reader::elements(xmlNodePtr node, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr child = node->children; child; child = child->next) {
        switch (child->type) {
            case XML_ELEMENT_NODE:
                out.push_back(child);
                break;
            case XML_TEXT_NODE:
                // Blank text is the indentation between elements and carries no value.
                if (!isBlank(reinterpret_cast<const char*>(child->content))) {
                    return PLIST_FAIL("text outside a value element");
                }
                break;
            case XML_COMMENT_NODE:
                break;
            case XML_ENTITY_REF_NODE:
                return PLIST_FAIL("entity references are refused");
            // This includes CDATA sections, which are refused between elements even when they hold
            // only white space.
            default:
                return PLIST_FAIL("unexpected node in a property list");
        }
    }
    return ok();
}

ReturnCode Reader::text(xmlNodePtr node, std::string& out) {
    out.clear();
    for (xmlNodePtr child = node->children; child; child = child->next) {
        // libxml2 may split one text into several nodes, for example around a comment or a CDATA
        // section, so the pieces are joined: "a<!-- x -->b" reads as "ab".
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            out += reinterpret_cast<const char*>(child->content);
        } else if (child->type == XML_ENTITY_REF_NODE) {
            return PLIST_FAIL("entity references are refused");
        } else if (child->type != XML_COMMENT_NODE) {
            return PLIST_FAIL("element inside a text value");
        }
    }
    return ok();
}

ReturnCode Reader::value(xmlNodePtr node, int depth, PlistValue& out) {
    // The outermost value has depth 1 and each array or dictionary adds one. The limit bounds the
    // recursion and so the stack that hostile or broken input can use.
    if (depth > kMaxPlistDepth) {
        return PLIST_FAIL("property list nested too deeply");
    }
    // Counts containers and simple values alike, but not dictionary keys, over the whole document.
    if (++m_nodes > kMaxPlistNodes) {
        return PLIST_FAIL("property list has too many values");
    }
    const std::string name = reinterpret_cast<const char*>(node->name);
    if (name == "array" || name == "dict") {
        std::vector<xmlNodePtr> children;
        ReturnCode rc = elements(node, children);
        if (rc.failed()) {
            return rc;
        }
        if (name == "array") {
            // Sized up front, so each recursive call can fill its own slot and the order of the
            // elements is kept.
            PlistValue::Array items(children.size());
            for (size_t i = 0; i < children.size(); ++i) {
                rc = value(children[i], depth + 1, items[i]);
                if (rc.failed()) {
                    return rc;
                }
            }
            out = PlistValue::array(std::move(items));
            return ok();
        }
        // Keys and values alternate, so a valid dictionary has an even number of children. This
        // check also keeps children[i + 1] below within range.
        if (children.size() % 2 != 0) {
            return PLIST_FAIL("dictionary key without a value");
        }
        PlistValue::Dict entries;
        for (size_t i = 0; i < children.size(); i += 2) {
            if (!named(children[i], "key")) {
                return PLIST_FAIL("dictionary entry without a key");
            }
            std::string key;
            rc = text(children[i], key);
            if (rc.failed()) {
                return rc;
            }
            PlistValue item;
            rc = value(children[i + 1], depth + 1, item);
            if (rc.failed()) {
                return rc;
            }
            // emplace inserts nothing when the key already exists and reports false, so a repeated
            // key is a fault and no entry silently wins.
            if (!entries.emplace(key, std::move(item)).second) {
                return PLIST_FAIL("duplicate dictionary key " + key);
            }
        }
        out = PlistValue::dict(std::move(entries));
        return ok();
    }
    if (name == "true" || name == "false") {
        // Besides "<true/>", forms such as "<true> </true>" are accepted, since white space and
        // comments are the only content allowed.
        if (node->children != nullptr) {
            std::string inner;
            ReturnCode rc = text(node, inner);
            if (rc.failed() || !isBlank(inner)) {
                return PLIST_FAIL("boolean with content");
            }
        }
        out = PlistValue::boolean(name == "true");
        return ok();
    }
    std::string content;
    ReturnCode rc = text(node, content);
    if (rc.failed()) {
        return rc;
    }
    // Strings keep their white space exactly; the kinds below work on trimmed text or, for data,
    // drop white space themselves.
    if (name == "string") {
        out = PlistValue::string(std::move(content));
        return ok();
    }
    std::string t = trimmed(content);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (name == "integer") {
        std::int64_t number = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over: "+12" gives 12.
        const char* start = (first != last && *first == '+') ? first + 1 : first;
        auto [end, ec] = std::from_chars(start, last, number);
        // Requires the whole text to be used: "12abc" stops before "last" and is refused, and
        // 9223372036854775808, one above the largest 64-bit value, fails with a range error.
        if (t.empty() || ec != std::errc() || end != last) {
            return PLIST_FAIL("not an integer: " + t.substr(0, 64));
        }
        out = PlistValue::integer(number);
        return ok();
    }
    if (name == "real") {
        double number = 0;
        const char* start = (first != last && *first == '+') ? first + 1 : first;
        // from_chars ignores the locale, so the decimal separator is always a point. It also reads
        // "inf" and "nan", the forms to_chars writes for such values.
        auto [end, ec] = std::from_chars(start, last, number);
        if (t.empty() || ec != std::errc() || end != last) {
            return PLIST_FAIL("not a real number: " + t.substr(0, 64));
        }
        out = PlistValue::real(number);
        return ok();
    }
    if (name == "date") {
        struct tm parts = {};
        int used = 0;
        // sscanf reports 6 conversions even if the closing Z is missing. %n is reached only after
        // the Z has matched, so used == 20 shows that the text was matched to its end.
        if (t.size() != 20 ||
            sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon,
                   &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) != 6 ||
            used != 20) {
            return PLIST_FAIL("not a date: " + t.substr(0, 64));
        }
        // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm
        // then takes the fields as UTC, where mktime would apply the local time zone.
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        out = PlistValue::date(static_cast<std::int64_t>(timegm(&parts)));
        return ok();
    }
    if (name == "data") {
        // Base64 text may be wrapped and indented over several lines, so white space is removed
        // before decoding.
        std::string packed;
        for (char c : content) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                packed += c;
            }
        }
        QZUtil::Base64JavaCryptoBytes base64;
        PlistValue::Data bytes = base64.Decrypt(packed);
        // An empty result counts as a decoding failure only when there was something to decode, so
        // an empty data element is not refused here.
        if (bytes.empty() && !packed.empty()) {
            return PLIST_FAIL("data is not Base64");
        }
        out = PlistValue::data(std::move(bytes));
        return ok();
    }
    return PLIST_FAIL("unknown property list element " + name.substr(0, 64));
}

// xmlCheckUTF8 stops at the first NUL, so the string is also searched for one; otherwise the bytes
// after it would go unchecked. The loop refuses control characters that XML 1.0 cannot hold even
// as character references.
bool xmlSafeText(const std::string& text) {
    if (xmlCheckUTF8(reinterpret_cast<const xmlChar*>(text.c_str())) == 0 ||
        text.find('\0') != std::string::npos) {
        return false;
    }
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Quotes need no escape because the text is placed only between tags, not in attributes.
void escapeInto(const std::string& text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";  // a bare CR would read back as LF
                break;
            default:
                out += c;
        }
    }
}

// Appends the value to "out", indented by one tab per depth. After a failure "out" holds a partial
// text, so the caller must discard it.
ReturnCode formatValue(const PlistValue& value, int depth, std::string& out) {
    std::string indent(static_cast<size_t>(depth), '\t');
    switch (value.kind()) {
        case PlistValue::Kind::None:
            // An unset value anywhere in the tree makes the whole formatting fail, since there is
            // no element to write for it.
            return PLIST_FAIL("a property list cannot hold an empty value");
        case PlistValue::Kind::String:
            if (!xmlSafeText(value.asString())) {
                return PLIST_FAIL("text a property list cannot hold");
            }
            out += indent + "<string>";
            escapeInto(value.asString(), out);
            out += "</string>\n";
            return ok();
        case PlistValue::Kind::Integer:
            out += indent + "<integer>" + std::to_string(value.asInteger()) + "</integer>\n";
            return ok();
        case PlistValue::Kind::Real: {
            char buffer[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, so 0.1 stays "0.1". It adds no NUL, hence the string built up to result.ptr.
            auto result = std::to_chars(buffer, buffer + sizeof buffer, value.asReal());
            out += indent + "<real>" + std::string(buffer, result.ptr) + "</real>\n";
            return ok();
        }
        case PlistValue::Kind::Boolean:
            out += indent + (value.asBoolean() ? "<true/>\n" : "<false/>\n");
            return ok();
        case PlistValue::Kind::Date: {
            time_t seconds = static_cast<time_t>(value.asDate());
            struct tm parts;
            char buffer[32];
            // The result must have exactly the 20 characters of YYYY-MM-DDTHH:MM:SSZ, the length
            // the reader demands. gmtime_r fails when the year does not fit its field.
            if (!gmtime_r(&seconds, &parts) || parts.tm_year + 1900 < 0 ||
                parts.tm_year + 1900 > 9999 ||
                strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts) != 20) {
                return PLIST_FAIL("date out of range");
            }
            out += indent + "<date>" + buffer + "</date>\n";
            return ok();
        }
        case PlistValue::Kind::Data: {
            QZUtil::Base64JavaCryptoBytes base64;
            out += indent + "<data>" + base64.Encrypt(value.asData()) + "</data>\n";
            return ok();
        }
        case PlistValue::Kind::Array:
            // The short form reads back as an array without children, so an empty array survives a
            // round trip.
            if (value.asArray().empty()) {
                out += indent + "<array/>\n";
                return ok();
            }
            out += indent + "<array>\n";
            for (const PlistValue& item : value.asArray()) {
                ReturnCode rc = formatValue(item, depth + 1, out);
                if (rc.failed()) {
                    return rc;
                }
            }
            out += indent + "</array>\n";
            return ok();
        case PlistValue::Kind::Dict:
            if (value.asDict().empty()) {
                out += indent + "<dict/>\n";
                return ok();
            }
            out += indent + "<dict>\n";
            for (const auto& [key, item] : value.asDict()) {
                if (!xmlSafeText(key)) {
                    return PLIST_FAIL("key a property list cannot hold");
                }
                // The key gets one tab more than the dictionary, which lines it up with its value,
                // formatted at depth + 1.
                out += indent + "\t<key>";
                escapeInto(key, out);
                out += "</key>\n";
                ReturnCode rc = formatValue(item, depth + 1, out);
                if (rc.failed()) {
                    return rc;
                }
            }
            out += indent + "</dict>\n";
            return ok();
    }
    return PLIST_FAIL("unknown value kind");
}

}  // namespace

// This and the factories below set the kind together with the one member that belongs to it.
// Accessors and comparison go by the kind, so the two must stay in step.
PlistValue PlistValue::string(std::string text) {
    PlistValue v;
    v.m_kind = Kind::String;
    v.m_string = std::move(text);
    return v;
}
PlistValue PlistValue::integer(std::int64_t value) {
    PlistValue v;
    v.m_kind = Kind::Integer;
    v.m_integer = value;
    return v;
}
PlistValue PlistValue::real(double value) {
    PlistValue v;
    v.m_kind = Kind::Real;
    v.m_real = value;
    return v;
}
PlistValue PlistValue::boolean(bool value) {
    PlistValue v;
    v.m_kind = Kind::Boolean;
    v.m_boolean = value;
    return v;
}
PlistValue PlistValue::date(std::int64_t unixSeconds) {
    PlistValue v;
    v.m_kind = Kind::Date;
    // Dates share m_integer with integers; only the kind tells them apart.
    v.m_integer = unixSeconds;
    return v;
}
PlistValue PlistValue::data(Data bytes) {
    PlistValue v;
    v.m_kind = Kind::Data;
    v.m_data = std::move(bytes);
    return v;
}
PlistValue PlistValue::array(Array items) {
    PlistValue v;
    v.m_kind = Kind::Array;
    v.m_array = std::move(items);
    return v;
}
PlistValue PlistValue::dict(Dict entries) {
    PlistValue v;
    v.m_kind = Kind::Dict;
    v.m_dict = std::move(entries);
    return v;
}

// A value of another kind reads as empty and is not converted: an integer 5 gives "" and not "5".
const std::string& PlistValue::asString() const {
    return m_kind == Kind::String ? m_string : kEmptyString;
}
const PlistValue::Data& PlistValue::asData() const {
    return m_kind == Kind::Data ? m_data : kEmptyData;
}
const PlistValue::Array& PlistValue::asArray() const {
    return m_kind == Kind::Array ? m_array : kEmptyArray;
}
const PlistValue::Dict& PlistValue::asDict() const {
    return m_kind == Kind::Dict ? m_dict : kEmptyDict;
}
// An unset value becomes an array on first use. Call this only on an unset or array value: other
// kinds keep their kind, and asArray() would not show what was added.
PlistValue::Array& PlistValue::mutableArray() {
    if (m_kind == Kind::None) {
        m_kind = Kind::Array;
    }
    return m_array;
}
PlistValue::Dict& PlistValue::mutableDict() {
    if (m_kind == Kind::None) {
        m_kind = Kind::Dict;
    }
    return m_dict;
}

// A missing key, or a value that is no dictionary, gives the shared unset value, so lookups can be
// chained: v["a"]["b"] works even without "a".
const PlistValue& PlistValue::operator[](const std::string& key) const {
    if (m_kind != Kind::Dict) {
        return kNone;
    }
    auto it = m_dict.find(key);
    return it == m_dict.end() ? kNone : it->second;
}

std::string PlistValue::stringFor(const std::string& key) const {
    return (*this)[key].asString();
}

bool PlistValue::operator==(const PlistValue& other) const {
    if (m_kind != other.m_kind) {
        return false;
    }
    switch (m_kind) {
        case Kind::None:
            return true;
        case Kind::String:
            return m_string == other.m_string;
        case Kind::Integer:
        // Sharing one comparison is enough, because values of different kinds were already told
        // apart above.
        case Kind::Date:
            return m_integer == other.m_integer;
        case Kind::Real:
            // NaN differs from itself under ==, so without the second test a list holding one
            // would not equal its own copy.
            return m_real == other.m_real || (std::isnan(m_real) && std::isnan(other.m_real));
        case Kind::Boolean:
            return m_boolean == other.m_boolean;
        case Kind::Data:
            return m_data == other.m_data;
        case Kind::Array:
            return m_array == other.m_array;
        case Kind::Dict:
            return m_dict == other.m_dict;
    }
    return false;
}

ReturnCode ParsePropertyList(const std::string& bytes, PlistValue& out) {
    // Checked first; the limit also keeps the size within the int that libxml2 takes below.
    if (bytes.size() > kMaxPlistBytes) {
        return PLIST_FAIL("property list larger than 16 MiB");
    }
    // Recognised by its leading bytes to give a clearer message than an XML syntax error. Input
    // shorter than six bytes simply compares unequal.
    if (bytes.compare(0, 6, "bplist") == 0) {
        return PLIST_FAIL("binary property lists are not read; convert it to XML");
    }
    QZUtil::RefuseExternalXmlEntities();
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) {
        return PLIST_FAIL("cannot make an XML parser");
    }
    xmlDocPtr doc = nullptr;
    size_t messages = 0;
    {
        // The collector covers only the parse, and its count is read before the scope ends and
        // destroys it.
        QZUtil::XmlMessagesToLog toLog("Platform");
        doc = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), "Info.plist",
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        messages = toLog.count();
    }
    ReturnCode rc = ok();
    if (doc && messages > 0) {
        // libxml2 had to give up on part of the input (an encoding it could not convert).
        rc = PLIST_FAIL("malformed property list: the parser stopped early");
    } else if (!doc) {
        // The error belongs to the context, so its text is copied before the context is freed.
        // Trimming removes the line break libxml2 puts at the end.
        const xmlError* error = xmlCtxtGetLastError(context);
        std::string message = error && error->message ? trimmed(error->message) : "malformed";
        rc = PLIST_FAIL("malformed property list: " + message);
    } else if (doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities)) {
        // Declaring an entity is enough to be refused, even if it is not used. A DOCTYPE line
        // without entity declarations passes.
        rc = PLIST_FAIL("entity declarations are refused");
    } else {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        Reader reader;
        std::vector<xmlNodePtr> values;
        if (!root || !named(root, "plist")) {
            rc = PLIST_FAIL("not a property list");
        } else {
            // Collects the elements directly under the root and stops at the first fault. Comments
            // and blank text are passed over.
            for (xmlNodePtr child = root->children; child && !rc.failed(); child = child->next) {
                if (child->type == XML_ELEMENT_NODE) {
                    values.push_back(child);
                } else if (child->type == XML_ENTITY_REF_NODE) {
                    rc = PLIST_FAIL("entity references are refused");
                } else if (child->type == XML_TEXT_NODE &&
                           !isBlank(reinterpret_cast<const char*>(child->content))) {
                    rc = PLIST_FAIL("text outside a value element");
                }
            }
            // An empty plist element gives 0 values and two sibling strings give 2; both are
            // refused. The check also makes values.front() valid below.
            if (!rc.failed() && values.size() != 1) {
                rc = PLIST_FAIL("a property list holds exactly one value");
            }
            // Filled apart from "out", so a fault deep in the tree does not leave the caller with
            // half a list.
            PlistValue parsed;
            if (!rc.failed()) {
                rc = reader.value(values.front(), 1, parsed);
            }
            if (!rc.failed()) {
                out = std::move(parsed);
            }
        }
    }
    // Every outcome after the parser was made comes through here, so no branch above may return
    // early. The nodes in "values" belong to the document, while the parsed value holds its own
    // copies.
    if (doc) {
        xmlFreeDoc(doc);
    }
    xmlFreeParserCtxt(context);
    return rc;
}

ReturnCode ReadPropertyList(const std::string& path, PlistValue& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ReturnCode rc = ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_NotFoundException,
                                                           __FILE__, __LINE__);
        rc.m_info = "cannot read " + path;
        return rc;
    }
    std::string bytes;
    char buffer[65536];
    // The last short block makes read() fail but still has a count, so gcount() is tested too:
    // 70000 bytes arrive as 65536 and then 4464, and the next count of 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        // Tested after each block, so an oversized or endless file is given up early and not first
        // read into memory.
        if (bytes.size() > kMaxPlistBytes) {
            return PLIST_FAIL("property list larger than 16 MiB: " + path);
        }
    }
    ReturnCode rc = ParsePropertyList(bytes, out);
    if (rc.failed()) {
        // The parser sees only bytes and the fixed name "Info.plist", so the real path is added
        // here.
        rc.m_info += " (" + path + ")";
    }
    return rc;
}

// Builds the text in a local string because formatValue may fail halfway through.
ReturnCode FormatPropertyList(const PlistValue& value, std::string& out) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    ReturnCode rc = formatValue(value, 0, text);
    if (rc.failed()) {
        return rc;
    }
    text += "</plist>\n";
    out = std::move(text);
    return ok();
}

ReturnCode WritePropertyList(const std::string& path, const PlistValue& value) {
    std::string text;
    ReturnCode rc = FormatPropertyList(value, text);
    if (rc.failed()) {
        return rc;
    }
    // The temporary file lies beside the target, so the rename stays within one file system and
    // replaces the target in one step. The process id keeps two processes from writing to the same
    // temporary file.
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes the buffered text out now, so that a full disk shows up in the test below and not
        // unnoticed in the destructor.
        out.flush();
        if (!out) {
            // Saved first, because unlink may overwrite errno.
            int saved = errno;
            ::unlink(temporary.c_str());
            ReturnCode failure = ReturnCode::GetReturnCodeFromErrno(
                saved, kReturnCode_GenericStdCError, __FILE__, __LINE__);
            failure.m_info = "cannot write " + path;
            return failure;
        }
    }
    // The stream was closed at the end of the scope above, so the complete file takes the target's
    // place. If the rename fails, the temporary file is removed and the old target stays.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        ReturnCode failure = ReturnCode::GetReturnCodeFromErrno(saved, kReturnCode_GenericStdCError,
                                                                __FILE__, __LINE__);
        failure.m_info = "cannot write " + path;
        return failure;
    }
    return ok();
}

}  // namespace QZPlatform
