// The kit's resource requests: the document's own (style sheets the reader may rewrite, the
// user style sheet per kind of page, the package guide) and the process-wide provider's (kit
// fonts, dictionaries and files, data: URLs).
#include <cstdint>
#include <cstring>

#include "Logger.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"
#include "VeskU_OpfXMLParser.h"
#include "VeskU_ResourceProviderFactory.h"

// Answers the kit's resource requests with generated text or opened files. A page's request enters
// at getResourceStreamForSubdocument, falls through to getResourceStream and ends in
// VeskU_LoadRmsdkResource, where the process-wide provider's requests go directly.
// replaceResourceStream works on streams that are already open: it lets a reader rewrite style
// sheets and takes the guide from the package file. That guide must be read before a page's user
// style can depend on its kind, because FindLocInOpfGuide searches it and its answer is the key of
// the style cache.
const char g_strResUserStyle[] = "res:///userStyle.css";
const char g_strResPageTemplate[] = "res:///page-template.xpgt";
// A root element with nothing in it: page-template requests get this text instead of a file.
const char g_strXpgt[] =
    "<ade:template xmlns=\"http://www.w3.org/1999/xhtml\" "
    "xmlns:ade=\"http://ns.adobe.com/2006/ade\" "
    "xmlns:fo=\"http://www.w3.org/1999/XSL/Format\"/>";
const char g_strDefaultCssStylesheet[] =
    "body { background-color:#ffffff !important; } body, div, p, span, h1, h2, h3, h4, h5, h6 {}";

namespace {

const char kGlue[] = "GLUE";
const char kPageTemplateMime[] = "application/vnd.adobe-page-template+xml";
const char kCssMime[] = "text/css";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads a whole kit stream into memory.
class StreamClient : public dpio::StreamClient {
  public:
    void propertyReady(const dp::String&, const dp::String&) override {}
    void totalLengthReady(size_t) override {}
    void propertiesReady() override {}
    void bytesReady(size_t /*offset*/, const dp::Data& data, bool eof) override {
        // Blocks are joined in the order they arrive, without regard to their offset. A call
        // without data can still mark the end.
        if (data.data())
            m_bytes.append(reinterpret_cast<const char*>(data.data()), data.length());
        m_eof = eof;
    }
    void reportError(const dp::String&) override {}

    std::string m_bytes;
    bool m_eof = false;
};

// A URL whose path climbs out of its folder ("..", also percent-encoded) is never opened.
bool climbsOut(const dp::String& url) {
    const std::string decoded = dp::String::urlDecode(url).str();
    size_t start = 0;
    // Looks at whole path segments: "a/../b" is refused, while "a..b" is a single ordinary name.
    // Backslashes separate segments too.
    while (start <= decoded.size()) {
        size_t end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = decoded.size();
        if (decoded.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

dpio::Stream* cssStream(const std::string& css) {
    return dpio::Stream::createDataStream(dp::String(kCssMime), dp::Data(css));
}

}  // namespace

dpio::Stream* VeskU_LoadRmsdkResource(const dp::String& url, unsigned int capabilities) {
    VeskU_GlobalLock lock;
    const std::string text = url.str();
    // Has to come before the climbing check: what follows "data:" is content, not a path, and may
    // contain "../" by chance.
    if (startsWith(text, "data:"))
        return dpio::Stream::createDataURLStream(url);
    if (climbsOut(url)) {
        QZ_LOG(kGlue, QZUtil::kLogLevel_Error, "Refusing the resource %s: it climbs out",
               text.substr(0, 1024).c_str());
        return nullptr;
    }
    dp::String open = url;
    if (startsWith(text, "res:///") && text.size() <= 1023) {
        if (startsWith(text, "res:///fonts/")) {
            open = ReplaceUrlFront(
                url, "res:///fonts/",
                VeskU_CreateUrlFromFilePath(VeskP_GetRmsdkFontsPath(), "file").str());
        } else if (startsWith(text, "res:///hyphenDicts/")) {
            open = ReplaceUrlFront(
                url, "res:///hyphenDicts/",
                VeskU_CreateUrlFromFilePath(VeskP_GetDictionariesPath(), "file").str());
        } else {
            open = ReplaceUrlFront(url, "res:///", "file:///");
        }
    }
    dpio::Partition* partition = dpio::Partition::findPartitionForURL(open);
    if (!partition)
        return nullptr;
    return partition->readFile(open, nullptr, capabilities);
}

ResourceProvider::ResourceProvider() {
    // Creating the object is what installs it for the whole process.
    dpres::ResourceProvider::setProvider(this);
}

ResourceProvider::~ResourceProvider() {
    // Unhooks itself only while it is still the current provider, so destroying an older one does
    // not remove its successor.
    if (dpres::ResourceProvider::getProvider() == this)
        dpres::ResourceProvider::setProvider(nullptr);
}

dpio::Stream* ResourceProvider::getResourceStream(const dp::String& url,
                                                  unsigned int capabilities) {
    return VeskU_LoadRmsdkResource(url, capabilities);
}

dpres::ResourceProvider* VeskU_NewResourceProvider() {
    return new ResourceProvider();
}

dpio::Stream* VeskU_Document::getResourceStream(const dp::String& url, unsigned int capabilities) {
    // A callback, when set, takes over completely; even the built-in page template is then not
    // served from here.
    if (m_getResourceStreamCallback)
        return m_getResourceStreamCallback(url, capabilities);
    {
        VeskU_GlobalLock lock;
        // Compared as a prefix, so a URL with something after the template's name gets the same
        // answer.
        if (startsWith(url.str(), g_strResPageTemplate)) {
            return dpio::Stream::createDataStream(dp::String(kPageTemplateMime),
                                                  dp::Data(std::string(g_strXpgt)));
        }
    }
    return VeskU_LoadRmsdkResource(url, capabilities);
}

std::string VeskU_Document::readersCss(bool custom, const std::string& argument) {
    if (m_ean.empty())
        return std::string();
    std::vector<VeskU_IDocumentReader*> readers;
    VeskU_DocumentManager::GetReadersForEan(m_ean, readers, true);
    if (readers.empty() || !readers.front())
        return std::string();
    // Only the first reader of the book is asked. For the custom sheet the argument is the page's
    // guide key, otherwise it is the text of a style sheet; an empty answer makes the callers keep
    // their own.
    return custom ? readers.front()->OnDocumentCustomCss(argument)
                  : readers.front()->OnDocumentCss(argument);
}

dpio::Stream* VeskU_Document::getResourceStreamForSubdocument(const dp::String& url,
                                                              const dp::String& subdocumentUrl,
                                                              unsigned int capabilities) {
    VeskU_GlobalLock lock;
    if (!m_passThroughResources && startsWith(url.str(), g_strResUserStyle)) {
        // Empty when the page does not lie under the document's URL; the request is then handled
        // like any other resource.
        const std::string relative = MakeUrlRelativeToDocument(subdocumentUrl.str());
        if (!relative.empty()) {
            const std::string key = FindLocInOpfGuide(relative);
            // Pages the guide does not name share the entry under the empty key. An empty sheet
            // means "not made yet", which works because the fallback below ends in a sheet that
            // has text.
            std::string css = m_customCssCache[key];
            if (css.empty()) {
                css = readersCss(true, key);
                if (!css.empty()) {
                    // The placeholders are filled in before caching, so the folders are looked up
                    // once per key and cached text is ready to send.
                    VeskU_ReplaceAllOccurrencesOfString(css, "__FONT_PATH__", VeskP_GetFontsPath());
                    VeskU_ReplaceAllOccurrencesOfString(css, "__HTML_PATH__", VeskP_GetHtmlPath());
                    VeskU_NormalizePathSeparators(css);
                }
                // Order of choice: the reader's sheet, then the document's own, then the built-in
                // default.
                if (css.empty())
                    css = m_documentStylesheet.empty() ? g_strDefaultCssStylesheet
                                                       : m_documentStylesheet;
                m_customCssCache[key] = css;
            }
            return cssStream(css);
        }
    }
    return getResourceStream(url, capabilities);
}

dpio::Stream* VeskU_Document::replaceResourceStream(const dp::String& url, dpio::Stream* stream) {
    // Ownership: the caller gets back either the stream it passed in or a new one, and in the
    // second case the old one has been released here.
    if (m_passThroughResources || !stream)
        return stream;
    VeskU_GlobalLock lock;
    StreamClient client;
    stream->setStreamClient(&client);
    stream->requestBytes(0, SIZE_MAX);
    // The client lives on this stack frame while the stream may be returned and live on, so it
    // must be detached. The bytes are used right after, so the stream has to deliver them during
    // requestBytes.
    stream->setStreamClient(nullptr);
    const std::string name = url.str();
    if (endsWith(name, ".css")) {
        std::string css = readersCss(false, client.m_bytes);
        if (!css.empty()) {
            stream->release();
            return cssStream(css);
        }
    } else if (endsWith(name, ".opf") && startsWith(name, m_url.str())) {
        const std::string relative = MakeUrlRelativeToDocument(name);
        if (!relative.empty()) {
            const size_t slash = relative.rfind('/');
            // The folder of the package file is the base for the guide's paths:
            // "OEBPS/content.opf" gives "OEBPS/", and a file at the top level gives an empty base.
            const std::string base =
                slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
            OpfXMLParser parser(base, &m_opfGuide);
            parser.parseString(client.m_bytes);
            if (parser.isError())
                m_opfGuide.clear();
        }
    }
    return stream;
}

std::string VeskU_Document::MakeUrlRelativeToDocument(const std::string& url) const {
    const std::string document = m_url.str();
    if (url.size() <= document.size() + 1 || !startsWith(url, document))
        return std::string();
    return url.substr(document.size() + 1);
}

std::string VeskU_Document::FindLocInOpfGuide(const std::string& path) const {
    std::string file = path;
    // The guide is compared by file, so "a.xhtml#p2" is looked up as "a.xhtml".
    const size_t hash = file.rfind('#');
    if (hash != std::string::npos)
        file.erase(hash);
    if (file.empty())
        return std::string();
    // The guide goes from kind to file, so it is searched by value; if two kinds name the same
    // file, the first one met wins.
    for (const auto& entry : m_opfGuide) {
        if (entry.second == file)
            return entry.first;
    }
    return std::string();
}
