// The XML readers on any document: the parser base (in one piece and cut in two), the
// configuration-file reader, the package-guide reader and the object-entry form. Each answers
// damaged or not; a document called sound has every element closed.
#include <cstdint>
#include <map>
#include <string>

#include "ConfigXML.h"
#include "FuzzSupport.h"
#include "ObjectEntry.h"
#include "VeskU_OpfXMLParser.h"
#include "VeskU_XMLParser.h"

namespace {

// Counts open elements in m_depth beside the path the base class keeps, so that the end of a
// document can be checked against both.
class Collector : public VeskU_XMLParser {
  public:
    Collector() : VeskU_XMLParser(true) {}
    void startElementSAX(const unsigned char* name, const unsigned char** atts) override {
        pushXPath(name);
        std::map<std::string, std::string> attributes;
        if (atts)
            loadAttributes(attributes, atts);
        ++m_depth;
        // The answer is dropped; the call is there to run the path comparison on whatever names
        // the input brings.
        isXPath("/a/b");
    }
    void endElementSAX(const unsigned char* name) override {
        popXPath(name);
        --m_depth;
    }
    // A damaged document may stop with elements open, so only a sound one must end with an empty
    // path and depth 0. A depth below zero, from more ends than starts, fails as well.
    bool checkClosed() {
        const bool damaged = isError();
        if (!damaged && (!m_xpath.empty() || m_depth != 0))
            qzfuzz::Fail("a sound document left an element open");
        return damaged;
    }

  private:
    int m_depth = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Besides the forms the configuration and guide readers look for, the seeds bring character
    // references, a CDATA section, a declared UTF-7 encoding and an entity defined in the document
    // type.
    qzfuzz::WriteSeedsIfAsked({
        {"config",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><appSettings><appTitle value=\"T\"/>"
         "<chrome><portrait><width><minimum value=\"12\"/></width></portrait></chrome>"
         "<deviceName mac=\"m\" value=\"v\"/></appSettings>"},
        {"build",
         "<build><buildSettings><updateUrlSuffix value=\"a\"/></buildSettings>"
         "<skin><theme>blue</theme></skin></build>"},
        {"opf",
         "<?xml version=\"1.0\"?><package><guide><reference type=\"start\" href=\"a.xhtml\"/>"
         "<reference type=\"toc\" href=\"t.xhtml#x\"/></guide></package>"},
        {"entities", "<a t=\"x&amp;y\">A &amp; B&#65;&lt;<![CDATA[<c>]]></a>"},
        {"utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a>+AGE-</a>"},
        {"doctype", "<!DOCTYPE r [<!ENTITY e \"text\">]><r>&e;</r>"},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        // Each reading gets its own parser, so no path, depth or error state passes from one to
        // the next.
        Collector whole;
        whole.parseString(text);
        whole.checkClosed();
    }
    {
        Collector pieces;
        // The half rounds down: 7 bytes are cut into 3 and 4, and a single byte into an empty
        // piece and 1. The cut may fall inside a tag or a multi-byte character, which the parser
        // has to carry over to the second call.
        const int half = static_cast<int>(size / 2);
        pieces.parseChunkFromStream(text.data(), half);
        pieces.parseChunkFromStream(text.data() + half, static_cast<int>(size) - half);
        pieces.checkClosed();
    }
    {
        ConfigXMLParser config("/nowhere/html/");
        config.parseString(text);
        config.isError();
    }
    {
        // The map is declared before the parser that is given its address, so it is destroyed
        // after it.
        std::map<std::string, std::string> guide;
        OpfXMLParser opf("OEBPS/", &guide);
        opf.parseString(text);
        // References gathered before the damage was met may be in the map already; they are
        // dropped with the document.
        if (opf.isError())
            guide.clear();
    }
    ObjectEntry entry;
    entry.LoadFromXML(text);
    return 0;
}
