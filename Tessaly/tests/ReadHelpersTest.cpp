// The read command's pieces on their own: the kept hits and hostile files of them, the WAV file
// speech goes into, the search sink's Ctrl-C, and the screen's colours and PNG.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "LastSearch.h"
#include "ScreenImage.h"
#include "SearchInterrupt.h"
#include "TestSupport.h"
#include "VeskU_Folders.h"
#include "WaveFile.h"

namespace {

using Tessaly::KeptHit;

// Checks small helpers by what they leave behind: a file to read back, a flag, a reason in a
// string. The kept-hits tests share one file at LastSearchPath, which the fixture deletes before
// each test; KeepHits writes it from the records of aHit, and KeptHits reads it. The sound and
// screen tests write into temporary folders, decode the result themselves, and turn to /dev/full
// for a disk without room. The Ctrl-C test changes SIGINT for the whole process, so it must put
// the earlier handling back.
KeptHit aHit(int rank, const std::string& ean) {
    KeptHit hit;
    hit.rank = rank;
    hit.ean = ean;
    // The last number is 2^64 - 1, the largest a 64-bit field holds, so a trip through a signed or
    // floating type would show. 12.25 is exact in binary and can be compared with plain equality.
    hit.position = dpdoc::PagePosition{12.25, 7, 18446744073709551615ull};
    hit.excerpt = L"where the\tquillwort\ngrows \u00e9t\u00e9";
    // Each entry is start, end and term, with the end one past the last character: the nine
    // letters of quillwort sit at 10 to 18, so the end is 19.
    hit.highlights = {{10, 19, 0}, {26, 29, 1}};
    return hit;
}

class KeptHits : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir(VeskU_GetApplicationDataFolderPath(false).c_str(), 0700);
        ::mkdir(VeskU_GetApplicationDataFolderPath(true).c_str(), 0700);
        std::remove(Tessaly::LastSearchPath().c_str());
    }
    // Puts the text in place of the kept file, expects the read to fail without handing over the
    // good lines before the bad one, and returns the reason. It uses EXPECT because gtest's ASSERT
    // macros need a void function.
    std::string refusal(const std::string& text) {
        qztest::WriteFile(Tessaly::LastSearchPath(), text);
        std::vector<KeptHit> hits;
        std::string error;
        EXPECT_FALSE(Tessaly::KeptHits(hits, error)) << text.substr(0, 200);
        EXPECT_TRUE(hits.empty());
        return error;
    }
};

TEST_F(KeptHits, TheHitsComeBackAsTheyWereWithTheirOffsets) {
    std::vector<KeptHit> hits;
    std::string error;
    EXPECT_FALSE(Tessaly::KeptHits(hits, error));
    EXPECT_NE(std::string::npos, error.find("no search was made yet")) << error;
    ASSERT_TRUE(Tessaly::KeepHits({aHit(1, "9780000000001"), aHit(2, "abc-def")}, error)) << error;
    ASSERT_TRUE(Tessaly::KeptHits(hits, error)) << error;
    ASSERT_EQ(2u, hits.size());
    const KeptHit& hit = hits[0];
    EXPECT_EQ(1, hit.rank);
    EXPECT_EQ("9780000000001", hit.ean);
    EXPECT_EQ(12.25, hit.position.p);
    EXPECT_EQ(7u, hit.position.sp1);
    EXPECT_EQ(18446744073709551615ull, hit.position.sp2);
    // Line ends and tabs became blanks, one for one: the words stay where the offsets say.
    EXPECT_EQ(L"where the quillwort grows \u00e9t\u00e9", hit.excerpt);
    ASSERT_EQ(2u, hit.highlights.size());
    EXPECT_EQ(L"quillwort", hit.excerpt.substr(hit.highlights[0].start,
                                               hit.highlights[0].end - hit.highlights[0].start));
    EXPECT_EQ(L"\u00e9t\u00e9", hit.excerpt.substr(26, 3));
    EXPECT_EQ(1, hit.highlights[1].termIndex);
    EXPECT_EQ("abc-def", hits[1].ean);
    // A new search replaces them all; nothing is left beside the file.
    ASSERT_TRUE(Tessaly::KeepHits({aHit(1, "other")}, error));
    ASSERT_TRUE(Tessaly::KeptHits(hits, error));
    // The vector still held the two earlier hits, so a size of one shows that reading replaces its
    // content and does not append.
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("other", hits[0].ean);
    EXPECT_NE(0, ::access((Tessaly::LastSearchPath() + ".new").c_str(), F_OK));
}

TEST_F(KeptHits, HostileFilesAreRefusedWithTheirLine) {
    const std::string header = "tessaly-hits 1\n";
    // Seven fields parted by tabs: rank, EAN, three parts of the position, the highlights as
    // start-end-term, and the excerpt. Here 0-3-0 marks abc.
    const std::string good = "1\tean\t3.5\t0\t0\t0-3-0\tabc def\n";
    struct Case {
        std::string text;
        const char* reason;
    };
    // Several texts go a single step over a bound: 18446744073709551616 is one more than 64 bits
    // hold, and 0-4-0 ends past an excerpt of three characters. 2-1-0 ends before it starts, and
    // the comma after 0-1-0 promises a triple that is not there.
    const Case cases[] = {
        {"", "empty"},
        {"tessaly-hits 2\n" + good, "line 1: not a file of kept hits"},
        {"<html>\n", "not a file of kept hits"},
        {header + "1\tean\t3.5\t0\t0\t0-3-0\n", "line 2: 7 fields expected"},
        {header + "1\tean\t3.5\t0\t0\t0-3-0\tabc\textra\n", "7 fields expected"},
        {header + "0\tean\t3.5\t0\t0\t\tabc\n", "a bad rank"},
        {header + "1001\tean\t3.5\t0\t0\t\tabc\n", "a bad rank"},
        {header + "1\t\t3.5\t0\t0\t\tabc\n", "a bad EAN"},
        {header + "1\t../../etc\t3.5\t0\t0\t\tabc\n", "a bad EAN"},
        {header + "1\t" + std::string(300, 'e') + "\t3.5\t0\t0\t\tabc\n", "a bad EAN"},
        {header + "1\tean\tnan\t0\t0\t\tabc\n", "a bad page position"},
        {header + "1\tean\tinf\t0\t0\t\tabc\n", "a bad page position"},
        {header + "1\tean\t-1\t0\t0\t\tabc\n", "a bad page position"},
        {header + "1\tean\t2x\t0\t0\t\tabc\n", "a bad page position"},
        {header + "1\tean\t2\t18446744073709551616\t0\t\tabc\n", "a bad page position"},
        {header + "1\tean\t2\t0\t0\t2-1-0\tabc\n", "a bad highlighted word"},
        {header + "1\tean\t2\t0\t0\t0-4-0\tabc\n", "a bad highlighted word"},
        {header + "1\tean\t2\t0\t0\t0-70000-0\tabc\n", "a bad highlighted word"},
        {header + "1\tean\t2\t0\t0\t0-1\tabc\n", "a bad highlighted word"},
        {header + "1\tean\t2\t0\t0\t0-1-0,\tabc\n", "a bad highlighted word"},
        {header + good + std::string(Tessaly::kMaxKeptLineBytes + 10, 'x') + "\n",
         "line 3: longer than the kept hits may be"},
    };
    for (const Case& c : cases) {
        const std::string error = refusal(c.text);
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.text.substr(0, 80) << ": " << error;
    }
    std::string many = header;
    // The <= writes one line more than allowed, 1001 in all, each good by itself, so only the
    // count can be the reason.
    for (size_t i = 0; i <= Tessaly::kMaxKeptHits; ++i) many += good;
    EXPECT_NE(std::string::npos, refusal(many).find("more than 1000 hits"));
    std::string pairs = "0-1-0";
    for (int i = 0; i < 300; ++i) pairs += ",0-1-0";
    EXPECT_NE(std::string::npos,
              refusal(header + "1\tean\t2\t0\t0\t" + pairs + "\tabc\n").find("highlighted word"));
}

TEST(WaveFileTest, SamplesGoIntoAPcmFileWithItsSizes) {
    const std::string path = qztest::MakeTempDir("wave") + "/speech.wav";
    {
        Tessaly::WaveFile file(path);
        std::string error;
        ASSERT_TRUE(file.opened(error)) << error;
        file.begin(22050);
        const short samples[] = {0, 1000, -1000, 32767, -32768};
        EXPECT_TRUE(file.write(samples, 5));
        file.begin(22050);  // each utterance begins again at the same rate
        EXPECT_TRUE(file.write(samples, 3));
        ASSERT_TRUE(file.finish(error)) << error;
        EXPECT_EQ(8u, file.sampleCount());
    }
    const std::string bytes = qztest::ReadFile(path);
    ASSERT_EQ(44u + 16u, bytes.size());
    // Reads a little-endian number by starting at its highest byte: 22 56 00 00 gives 0x5622,
    // which is 22050. The cast keeps a byte above 0x7F from being widened as a negative char.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    EXPECT_EQ("RIFF", bytes.substr(0, 4));
    // The RIFF size leaves out the first eight bytes, so a file of 60 bytes says 52.
    EXPECT_EQ(36u + 16u, u32(4));
    EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
    EXPECT_EQ(22050u, u32(24));
    EXPECT_EQ("data", bytes.substr(36, 4));
    EXPECT_EQ(16u, u32(40));
    // The second sample starts at 44 + 2; 1000 is 0x03E8, low byte first.
    EXPECT_EQ('\xe8', bytes[46]);  // 1000 little-endian
    EXPECT_EQ('\x03', bytes[47]);
}

TEST(WaveFileTest, NothingSpokenOrNoPlaceToWriteIsAnErrorAndLeavesNoFile) {
    const std::string dir = qztest::MakeTempDir("wave");
    std::string error;
    {
        Tessaly::WaveFile file(dir + "/silent.wav");
        ASSERT_TRUE(file.opened(error));
        EXPECT_FALSE(file.finish(error));
        EXPECT_EQ("nothing was spoken", error);
    }
    EXPECT_NE(0, ::access((dir + "/silent.wav").c_str(), F_OK));
    {
        Tessaly::WaveFile file(dir + "/changing.wav");
        file.begin(22050);
        file.begin(16000);
        const short sample = 1;
        EXPECT_FALSE(file.write(&sample, 1));
        EXPECT_FALSE(file.finish(error));
        EXPECT_EQ("the speech changed its sample rate", error);
    }
    Tessaly::WaveFile nowhere(dir + "/no/such/folder.wav");
    EXPECT_FALSE(nowhere.opened(error));
    EXPECT_NE(std::string::npos, error.find("No such file")) << error;
    const short sample = 1;
    EXPECT_FALSE(nowhere.write(&sample, 1));
    // A disk that fills up: the samples fail and no half file stays.
    if (::access("/dev/full", W_OK) == 0) {
        // On Linux, writes to /dev/full fail with ENOSPC, as on a full disk.
        Tessaly::WaveFile full("/dev/full");
        full.begin(22050);
        std::vector<short> lots(1 << 16, 7);
        bool failed = false;
        // Buffering can let early writes pass, so blocks of 65536 samples, 128 KiB each, go out
        // until one fails or 64 have been tried, 8 MiB in all.
        for (int i = 0; i < 64 && !failed; ++i) failed = !full.write(lots.data(), lots.size());
        EXPECT_FALSE(full.finish(error));
        EXPECT_NE(std::string::npos, error.find("No space")) << error;
    }
}

// Stands behind the interrupt sink and notes, in order, the search events that the sink passes on.
class Recorder : public VeskUI_ISearchEventSync {
  public:
    void OnSearchStarted(QzIndexer::QzIndexSearch*) override { calls.push_back("started"); }
    void OnSearchEnded() override { calls.push_back("ended"); }
    std::vector<std::string> calls;
};

int g_earlierHandlerCalls = 0;

TEST(SearchInterruptTest, CtrlCStopsTheSearchAndTheEarlierHandlingComesBack) {
    struct sigaction earlier {};
    earlier.sa_handler = [](int) { ++g_earlierHandlerCalls; };
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    // This handling must be in place before a sink is made, since the test checks that it comes
    // back; saved keeps the test runner's own for the end.
    ASSERT_EQ(0, sigaction(SIGINT, &earlier, &saved));
    Recorder next;
    {
        Tessaly::SearchInterrupt sink(&next);
        QzIndexer::QzIndexSearch search;
        EXPECT_FALSE(sink.interrupted());
        sink.OnSearchStarted(&search);
        EXPECT_FALSE(search.m_aborted.load());
        ::raise(SIGINT);
        // raise returns only after the handler has run in this thread, so the flags can be read at
        // once.
        EXPECT_TRUE(search.m_aborted.load());
        EXPECT_TRUE(sink.interrupted());
        EXPECT_TRUE(sink.cancel()->load());
        sink.OnSearchEnded();
        ::raise(SIGINT);  // no search now: only the flag
        EXPECT_EQ((std::vector<std::string>{"started", "ended"}), next.calls);
        // Both signals so far came while the sink was alive, and neither reached the earlier
        // handler.
        EXPECT_EQ(0, g_earlierHandlerCalls);
    }
    {
        // A Ctrl-C before the search was handed over stops it as it starts.
        Tessaly::SearchInterrupt sink;
        EXPECT_FALSE(sink.interrupted());
        ::raise(SIGINT);
        QzIndexer::QzIndexSearch search;
        sink.OnSearchStarted(&search);
        EXPECT_TRUE(search.m_aborted.load());
        sink.OnSearchEnded();
    }
    ::raise(SIGINT);
    // Exactly one: the signal sent after both sinks were gone, and none of the three before it.
    EXPECT_EQ(1, g_earlierHandlerCalls);
    sigaction(SIGINT, &saved, nullptr);
}

TEST(ReadingScreenTest, ColoursAndTheScreenOverWhite) {
    // The bytes are alpha, red, green and blue from the top: 99, FF, 80, 00.
    const OmbrelColor find = Tessaly::ColorOf(0x99FF8000);
    EXPECT_FLOAT_EQ(1.0f, find.red);
    EXPECT_NEAR(0.5f, find.green, 0.01f);
    EXPECT_FLOAT_EQ(0.0f, find.blue);
    EXPECT_FLOAT_EQ(0x99 / 255.0f, find.alpha);
    EXPECT_FLOAT_EQ(1.0f, Tessaly::ColorOf(0x22AA44).alpha);  // a note's colour: opaque

    ombrel::Bitmap screen(2, 1);
    const ombrel::PixelView pixels = screen.pixels();
    // At 0.4 alpha, full red becomes 102 and half green 51; alpha itself is 0.4 * 255 = 102. The
    // white beneath adds the remaining 153 to each channel.
    const uint8_t half[4] = {0, 51, 102, 102};  // premultiplied orange at 0.4 (BGRA)
    const uint8_t black[4] = {0, 0, 0, 255};
    std::memcpy(pixels.row(0), half, 4);
    std::memcpy(pixels.row(0) + 4, black, 4);
    const std::string dir = qztest::MakeTempDir("screen");
    std::string error;
    ASSERT_TRUE(Tessaly::WriteScreenPng(screen, dir + "/s.png", error)) << error;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir + "/s.png").c_str()));
    // The format is set after the header is read, because begin_read fills in the file's own. It
    // makes libpng deliver three bytes a pixel, six for the two.
    image.format = PNG_FORMAT_RGB;
    unsigned char rgb[6];
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb, 0, nullptr));
    // Laid over white: 102 + 153, 51 + 153, 0 + 153.
    EXPECT_EQ(255, rgb[0]);
    EXPECT_EQ(204, rgb[1]);
    EXPECT_EQ(153, rgb[2]);
    EXPECT_EQ(0, rgb[3] + rgb[4] + rgb[5]);
    EXPECT_FALSE(Tessaly::WriteScreenPng(screen, dir + "/no/such/s.png", error));
    EXPECT_NE(std::string::npos, error.find("No such file")) << error;
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(Tessaly::WriteScreenPng(screen, "/dev/full", error));
        EXPECT_NE(std::string::npos, error.find("No space")) << error;
    }
}

}  // namespace
