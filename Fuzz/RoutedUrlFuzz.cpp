// The URL router's reading of an open-URL event built from any bytes: descriptors of every kind
// its conversion knows (and some it does not), nested lists and records, and the URL it would
// hand on. With no reader registered nothing is sent.
#include <cstdint>
#include <string>
#include <vector>

#include "EventDescriptor.h"
#include "FuzzSupport.h"
#include "QZDURLHandler.h"

namespace {

using Quillon::EventDescriptor;
using Quillon::FourCharCode;

// The seeds choose a type by its index here: 0 is utxt, 2 list, 3 reco, 11 long. Reordering or
// inserting entries changes what existing seeds and saved inputs mean.
const std::uint32_t kTypes[] = {
    FourCharCode("utxt"), FourCharCode("TEXT"), FourCharCode("list"), FourCharCode("reco"),
    FourCharCode("bool"), FourCharCode("true"), FourCharCode("fals"), FourCharCode("type"),
    FourCharCode("enum"), FourCharCode("null"), FourCharCode("shor"), FourCharCode("long"),
    FourCharCode("comp"), FourCharCode("magn"), FourCharCode("doub"), FourCharCode("aevt"),
};

// Hands out the input piece by piece without passing its end: byte() then gives 0 and bytes()
// gives what is left. It borrows the buffer, which must outlive it.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : m_at(data), m_end(data + size) {}
    bool empty() const { return m_at == m_end; }
    uint8_t byte() { return m_at == m_end ? 0 : *m_at++; }
    std::string bytes(size_t n) {
        n = std::min<size_t>(n, static_cast<size_t>(m_end - m_at));
        std::string out(reinterpret_cast<const char*>(m_at), n);
        m_at += n;
        return out;
    }

  private:
    const uint8_t* m_at;
    const uint8_t* m_end;
};

// Reads a type byte, a length byte (modulo 48) and that many bytes of data; a list, record or
// event then has a count byte (modulo 6) and its children in the same form. At depth 300 a
// container stays childless and its count byte is left for the next read, which bounds the
// recursion.
EventDescriptor descriptor(Reader& in, int depth) {
    const std::uint32_t type = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
    EventDescriptor out = EventDescriptor::ofType(type, in.bytes(in.byte() % 48));
    if ((type == FourCharCode("list") || type == FourCharCode("reco") ||
         type == FourCharCode("aevt")) &&
        depth < 300) {
        const int count = in.byte() % 6;
        for (int i = 0; i < count && !in.empty(); ++i)
            out.items.push_back(descriptor(in, depth + 1));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The explicit lengths keep the zero bytes and count the literal's closing one: 22 is 2 header
    // bytes, 19 characters of URL and that zero, so the data length is 0x14, or 20. The nested
    // seed is a list of three: the text hello, a record without children and a four-byte long.
    qzfuzz::WriteSeedsIfAsked({
        {"url", std::string("\x00\x14qz://open?ean=97812", 22)},
        {"nested",
         std::string("\x02\x00\x03\x00\x05hello\x03\x01\x00\x00\x0b\x04\x01\x02\x03\x04", 21)},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    std::vector<EventDescriptor> items;
    while (!in.empty() && items.size() < 8) items.push_back(descriptor(in, 0));
    const EventDescriptor event =
        EventDescriptor::event(Quillon::kInternetEventClass, Quillon::kAEGetURL, items);
    // One handler serves all inputs of the process, so whatever it keeps carries over from one to
    // the next.
    static Quillon::QZDURLHandler handler{Quillon::QuillonHost()};
    handler.findURIString(event);
    handler.objectFromAppleEventDescriptor(&event);
    EventDescriptor reply = EventDescriptor::ofType(FourCharCode("aevt"));
    handler.handleAppleOpenURLEvent(event, &reply);

    // The same bytes as the arguments of a launch.
    std::vector<std::string> arguments{"quillon"};
    std::string text(reinterpret_cast<const char*>(data), size);
    // Zero bytes separate the arguments, at most seven after the program name. As start may equal
    // the size, a closing zero yields one more, empty argument: "a" and a zero give "a" and "".
    for (size_t start = 0; start <= text.size() && arguments.size() < 8;) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The pointers are taken once the list is complete, since a growing vector may move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    const EventDescriptor launch =
        Quillon::OpenURLEventFromArguments(static_cast<int>(argv.size()), argv.data());
    handler.findURIString(launch);
    return 0;
}
