// Apart from the other URLs: a program that converts snap:// URLs links the reading views.
#include <atomic>

#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_Internal.h"
#include "VeskU_ReaderSnapshots.h"
#include "VeskU_Urls.h"

namespace {

// Atomic, so two threads converting at the same moment draw different numbers. The unsigned
// counter wraps at a multiple of eight, so the turn of the names is not disturbed.
std::atomic<unsigned int> g_shapshotFileIndex{0};

// ReadInt's verdict is dropped because it leaves 0 behind when it finds no number: "12px" gives
// 12, "abc" gives 0.
int intParameter(const std::string& text) {
    const char* at = text.c_str();
    int value = 0;
    VeskU_Internal::ReadInt(at, value);
    return value;
}

}  // namespace

std::string VeskU_ConvertSnapUrlToFileUrl(const std::string& url) {
    static const std::string s_strSnapPrefix = "snap://";
    if (url.size() <= s_strSnapPrefix.size()) {
        return std::string();
    }
    const std::string rest = url.substr(s_strSnapPrefix.size());
    const size_t question = rest.find('?');
    if (question == std::string::npos) {
        return std::string();
    }
    VeskU_Reader* reader = VeskU_FindOpenReader(rest.substr(0, question));
    if (!reader) {
        return std::string();
    }
    const std::string parameters = rest.substr(question + 1);
    const std::string page = ParseNamedUrlParam(parameters, "page");
    const std::string location = ParseNamedUrlParam(parameters, "location");
    const std::string offset = ParseNamedUrlParam(parameters, "offset");
    const std::string sides[4] = {
        ParseNamedUrlParam(parameters, "left"), ParseNamedUrlParam(parameters, "top"),
        ParseNamedUrlParam(parameters, "right"), ParseNamedUrlParam(parameters, "bottom")};

    // Eight names in turn: the ninth snapshot of a run writes over the first.
    unsigned int index = g_shapshotFileIndex.fetch_add(1) & 7;
    std::string path = VeskP_PathAppendComponent(VeskU_GetSessionTempFolderPath(),
                                                 "snapshot" + std::to_string(index) + ".png", true);

    VeskU_RectangleInfo rect = {0, 0, 0, 0};
    bool withRect = true;
    // The rectangle counts only when all four sides are given; with one missing, a null pointer is
    // passed instead of a half-filled rectangle.
    for (const std::string& side : sides) {
        withRect = withRect && !side.empty();
    }
    if (withRect) {
        rect = {intParameter(sides[0]), intParameter(sides[1]), intParameter(sides[2]),
                intParameter(sides[3])};
    }
    // A missing page is passed as -1, but a page without a number becomes 0 through intParameter,
    // so the two cases stay distinct.
    if (!VeskU_CreateReaderPageSnapshot(*reader, page.empty() ? -1 : intParameter(page), location,
                                        offset, 0, path, withRect ? &rect : nullptr)) {
        return std::string();
    }
    return VeskU_CreateUrlFromFilePath(path, "file").str();
}
