// Downloads one large resource from the loopback service double three ways: the transport's
// chunked download to a file, its whole-file download, and plain libcurl (one handle, fwrite).
// Each run is a process of its own, so each path's peak resident memory is its own; the paths
// alternate over the repetitions. Prints MB/s per path, the ratios transport/plain libcurl and
// the peak memory.
//
//   transport_bench [--mib N] [--repetitions R] [--folder F]
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"

namespace {

// The main process forks a server, learns its port through a pipe, then forks one child for each
// path and repetition. The child downloads, measures itself and sends this struct back as raw
// bytes, so its members must stay plain values without pointers. The parent gathers rates and
// peaks, prints medians and exits with 0 only when each download was intact.
struct Outcome {
    double seconds = 0;
    long peakKiB = 0;
    bool intact = false;
};

// VmHWM is the kernel's high-water mark of resident memory for this process, in KiB. It never
// falls during the process's life, which is why a path needs a fresh process. Without such a line
// the result is -1.
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The file holds the resource: its size, and the bytes at a spread of offsets.
bool Intact(const std::string& path, uint64_t size) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0 && static_cast<uint64_t>(std::ftell(file)) == size;
    unsigned char bytes[4096];
    // Rounding the step up gives at most 97 samples: 512 MiB is 536870912 bytes, so the step is
    // 5534752. A resource under 4096 bytes is judged by its size alone.
    for (uint64_t at = 0; ok && at + sizeof bytes <= size; at += size / 97 + 1) {
        unsigned char expected[sizeof bytes];
        transporttest::HttpServiceDouble::FillGenerated(at, expected, sizeof bytes);
        ok = std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
             std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
             std::memcmp(bytes, expected, sizeof bytes) == 0;
    }
    std::fclose(file);
    return ok;
}

// libcurl expects the number of bytes taken; fwrite counts items, hence the product. A smaller
// number makes libcurl end the transfer with a write error.
size_t WriteToFile(char* bytes, size_t size, size_t count, void* file) {
    return std::fwrite(bytes, size, count, static_cast<FILE*>(file)) * size;
}

// One download by one path in this process; the output is removed afterwards.
Outcome RunPath(const std::string& path, const std::string& url, const std::string& folder,
                uint64_t size) {
    std::string output = folder + "/" + path + ".out";
    std::remove(output.c_str());
    // The clock starts before either branch sets up its client, so library and handle setup count
    // for all the paths.
    auto started = std::chrono::steady_clock::now();
    bool ok = false;
    if (path == "curl") {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURL* handle = curl_easy_init();
        FILE* file = std::fopen(output.c_str(), "wb");
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
        ok = curl_easy_perform(handle) == CURLE_OK;
        // Closing flushes the last buffered bytes, so a failure here fails the download. The
        // fclose stands first in the condition so that it runs even after a failed transfer.
        ok = std::fclose(file) == 0 && ok;
        curl_easy_cleanup(handle);
    } else {
        QZClient::CURLProxy proxy;
        QZClient::Asset asset;
        asset.setSuggestedFileName(output);
        asset.setPartialFileName(output + ".partial");
        std::stringstream response;
        QZClient::CallbackBase quiet;
        ReturnCode rc = path == "chunked" ? proxy.chunkedDownload(url, {}, quiet, &asset, response,
                                                                  0, 0, {}, nullptr, nullptr)
                                          : proxy.download(url, {}, quiet, &asset, response, 0, 0);
        ok = rc == kReturnCode_OK;
    }
    Outcome outcome;
    // Time and peak are taken before the content check, so reading the file back affects neither.
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.peakKiB = PeakResidentKiB();
    outcome.intact = ok && Intact(output, size);
    std::remove(output.c_str());
    return outcome;
}

// Runs a path in a child process and reads its outcome back through a pipe.
Outcome InChild(const std::string& path, const std::string& url, const std::string& folder,
                uint64_t size) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return Outcome();
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Outcome outcome = RunPath(path, url, folder, size);
        if (::write(channel[1], &outcome, sizeof outcome) != sizeof outcome) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    Outcome outcome;
    // The parent has closed its own write end, so a child that dies without writing makes this
    // read return 0 instead of blocking. The outcome then falls back to the defaults, which count
    // as not intact.
    if (::read(channel[0], &outcome, sizeof outcome) != sizeof outcome) {
        outcome = Outcome();
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return outcome;
}

// Sorts its own copy, so the caller's order stays. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 512;
    int repetitions = 3;
    std::string folder = ".";
    // Options are read as name and value pairs. An unknown pair is passed over, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--mib") {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (option == "--repetitions") {
            repetitions = std::atoi(argv[i + 1]);
        } else if (option == "--folder") {
            folder = argv[i + 1];
        }
    }
    const uint64_t size = mib << 20;
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);

    // The double runs in a process of its own, so that this one forks the paths single-threaded.
    int portChannel[2];
    if (::pipe(portChannel) != 0) {
        return 1;
    }
    pid_t serverProcess = ::fork();
    if (serverProcess == 0) {
        ::close(portChannel[0]);
        transporttest::HttpServiceDouble server;
        server.Start();
        transporttest::ScriptedReply resource;
        resource.generated = true;
        resource.generatedSize = size;
        resource.ranges = true;
        server.Script("/resource", resource);
        int port = server.port();
        // The port is sent only after the server has started and the resource is scripted, so its
        // arrival also tells the parent that downloads can begin.
        if (::write(portChannel[1], &port, sizeof port) != sizeof port) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(portChannel[1]);
    int port = 0;
    if (::read(portChannel[0], &port, sizeof port) != sizeof port) {
        return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/resource";

    // The order here must match the labels of the printed table, which are picked by the same
    // index.
    const std::vector<std::string> paths = {"chunked", "whole", "curl"};
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, long> peaks;
    bool allIntact = true;
    for (int r = 0; r < repetitions; ++r) {
        for (const std::string& path : paths) {
            Outcome outcome = InChild(path, url, folder, size);
            allIntact = allIntact && outcome.intact;
            // Rates use 10^6 bytes, unlike the MiB of the option: 512 MiB in 0.5 s is about 1073.7
            // MB/s.
            rates[path].push_back(static_cast<double>(size) / 1e6 / outcome.seconds);
            // The highest peak over the repetitions is kept, whereas the rates are reduced to
            // their median.
            peaks[path] = std::max(peaks[path], outcome.peakKiB);
        }
    }
    ::kill(serverProcess, SIGTERM);
    ::waitpid(serverProcess, nullptr, 0);

    // Plain libcurl is the base of the ratios, so its own row shows 1.00.
    double plain = Median(rates["curl"]);
    std::printf("resource: %llu MiB from the loopback double, %d repetitions (median MB/s)\n",
                static_cast<unsigned long long>(mib), repetitions);
    std::printf("%-24s %10s %10s %14s\n", "path", "MB/s", "ratio", "peak RSS MiB");
    const char* const labels[] = {"chunkedDownload to file", "download (whole file)",
                                  "plain libcurl (fwrite)"};
    for (size_t i = 0; i < paths.size(); ++i) {
        double rate = Median(rates[paths[i]]);
        std::printf("%-24s %10.1f %10.2f %14.1f\n", labels[i], rate, plain > 0 ? rate / plain : 0,
                    static_cast<double>(peaks[paths[i]]) / 1024.0);
    }
    std::printf("all downloads intact: %s\n", allIntact ? "yes" : "NO");
    return allIntact ? 0 : 1;
}
