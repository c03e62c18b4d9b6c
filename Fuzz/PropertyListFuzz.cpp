// The property-list reader on any bytes; what it reads writes out and reads back the same.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "PropertyList.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The first seed holds one value of each kind it covers, nested list and empty dictionary
    // included; the second declares an encoding other than UTF-8.
    qzfuzz::WriteSeedsIfAsked({
        {"info",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.Reader</string>"
         "<key>Count</key><integer>-12</integer><key>Ratio</key><real>1.5</real>"
         "<key>On</key><true/><key>Blob</key><data>AAEC</data>"
         "<key>When</key><date>2020-01-02T03:04:05Z</date>"
         "<key>List</key><array><string>a</string><dict/></array></dict></plist>"},
        {"utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><plist><string>x</string></plist>"},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    QZPlatform::PlistValue value;
    // Most byte strings are no property list, so a refusal ends the run without a complaint.
    if (QZPlatform::ParsePropertyList(bytes, value).failed())
        return 0;
    std::string written;
    if (QZPlatform::FormatPropertyList(value, written).failed())
        return 0;  // a value XML cannot hold
    QZPlatform::PlistValue again;
    // From here on the text is the writer's own, so a parse failure is a broken property and no
    // longer bad input.
    if (QZPlatform::ParsePropertyList(written, again).failed())
        qzfuzz::Fail("a written property list does not read back");
    // The values are compared, not the texts, because spacing and layout of the input need not
    // survive the writer.
    if (!(again == value))
        qzfuzz::Fail("a property list reads back otherwise");
    return 0;
}
