// Position strings of any text: the "chapter=..;offset=..;" form of stored positions and the
// position-data JSON of notes. What is written reads back as it was written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "PositionString.h"
#include "VeskU_PositionData.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The data seed mixes forms on purpose of coverage: sp1 is 4294967301, which is 2^32 + 5 and
    // does not fit 32 bits, another sp1 is negative, and p and sp2 appear both as numbers and as
    // quoted text.
    qzfuzz::WriteSeedsIfAsked({
        {"position", "file=OEBPS/c1.xhtml;dom=3;offset=120;chapter=2;"},
        {"data",
         "{\"chapterName\":\"One\",\"endPagePos\":{\"p\":2.5,\"sp1\":4294967301,\"sp2\":0},"
         "\"pageName\":\"ii\",\"startPagePos\":{\"p\":\"1.25\",\"sp1\":-1,\"sp2\":\"7\"}}"},
        {"link", "{\"title\":\"T\",\"description\":\"D\\u00e9\"}"},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    QZUtil::parsePositionStringFields(text);
    int chapter = 0, offset = 0;
    QZUtil::extractNumbersFromPositionString(text, chapter, offset);
    // Ten bytes starting with 0x41 ask for chapter 65 and offset 70. Empty input has no first byte
    // to read, so it takes chapter 3 and offset 0.
    const int wantChapter = size > 0 ? data[0] : 3;
    const int wantOffset = static_cast<int>(size * 7);
    const std::string updated = QZUtil::updatePositionString(text, wantChapter, wantOffset);
    // The chapter wanted is 0 to 255 or 3, so -2 cannot match it: a read that claims success
    // without setting the value is caught.
    int readChapter = -2, readOffset = -2;
    if (!QZUtil::extractNumbersFromPositionString(updated, readChapter, readOffset) ||
        readChapter != wantChapter || readOffset != wantOffset)
        qzfuzz::Fail("an updated position string reads back otherwise");

    dpdoc::PagePosition start{}, end{};
    std::string pageName, chapterName;
    VeskU_IsPositionDataString(text);
    VeskU_ParsePositionDataString(text, start, end, pageName, chapterName);
    std::string title, description;
    VeskU_ParseLinkInfoString(text, title, description);

    // Written from values taken out of the input, the text reads back exactly.
    dpdoc::PagePosition wantStart{}, wantEnd{};
    // Three 8-byte values need 24 bytes. They are copied with memcpy because the input need not be
    // aligned for a double. The fields not filled here stay zero and are not compared below.
    if (size >= 24) {
        std::memcpy(&wantStart.p, data, sizeof(double));
        std::memcpy(&wantStart.sp1, data + 8, sizeof(uint64_t));
        std::memcpy(&wantEnd.sp2, data + 16, sizeof(uint64_t));
    }
    // NaN is unequal even to itself and JSON has no form for infinity, so neither could pass the
    // comparison below.
    if (!std::isfinite(wantStart.p))
        wantStart.p = 1.5;
    // The cut is by bytes and may split a UTF-8 character; the names must still come back byte for
    // byte.
    const std::string names = text.substr(0, 40);
    const std::string written =
        VeskU_UpdateOrCreatePositionDataString(text, wantStart, wantEnd, names, names);
    VeskU_ParsePositionDataString(written, start, end, pageName, chapterName);
    // The doubles are compared exactly, so p has to be written with enough digits to restore the
    // same value.
    if (start.p != wantStart.p || start.sp1 != wantStart.sp1 || end.sp2 != wantEnd.sp2)
        qzfuzz::Fail("written page positions read back otherwise");
    if (pageName != names || chapterName != names)
        qzfuzz::Fail("written names read back otherwise");
    return 0;
}
