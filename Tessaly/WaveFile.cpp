/*
 * Streams samples to disk behind a placeholder header and puts the real sizes in at the end. The
 * constructor opens the file, the first begin() fixes the rate and reserves the 44 header bytes,
 * write() appends samples, and finish() seeks back to rewrite the header and closes. The first
 * failure stays in m_error, which turns later writes away and makes finish() fail. The mutex is
 * not recursive, so ok() and removeMade() take no lock and rely on their caller.
 */
#include "WaveFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Tessaly {

namespace {

// The RIFF sizes are 32-bit: the data stops short of them.
const std::size_t kMaxSamples = (0xFFFFFFFFu - 44u) / 2u;

void put16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// The 44-byte header of a PCM file of that many mono 16-bit samples.
void header(unsigned char* out, int rate, std::size_t samples) {
    const uint32_t data = static_cast<uint32_t>(samples * 2);
    std::memcpy(out, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36: 1000 samples give 2000
    // data bytes and 2036 here.
    put32(out + 4, 36 + data);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put32(out + 16, 16);
    put16(out + 20, 1);  // PCM
    put16(out + 22, 1);  // mono
    put32(out + 24, static_cast<uint32_t>(rate));
    put32(out + 28, static_cast<uint32_t>(rate) * 2);
    put16(out + 32, 2);
    put16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    put32(out + 40, data);
}

}  // namespace

WaveFile::WaveFile(const std::string& path) : m_path(path) {
    // Must come before fopen, which creates the file and would make this test see it as already
    // there.
    m_made = ::access(path.c_str(), F_OK) != 0;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file)
        m_error = path + ": " + std::strerror(errno);
}

WaveFile::~WaveFile() {
    std::lock_guard<std::mutex> hold(m_lock);
    // Still open here means finish() never closed it, so the header still has zero sizes and the
    // file is dropped.
    if (m_file) {
        std::fclose(m_file);
        removeMade();
    }
}

void WaveFile::removeMade() {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is left alone.
    if (m_made && ::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(m_path.c_str());
}

bool WaveFile::opened(std::string& error) const {
    std::lock_guard<std::mutex> hold(m_lock);
    error = m_error;
    return m_file != nullptr;
}

std::size_t WaveFile::sampleCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_samples;
}

int WaveFile::sampleRate() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_rate;
}

void WaveFile::begin(int sampleRate) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!ok())
        return;
    if (m_rate == 0) {
        m_rate = sampleRate > 0 ? sampleRate : 22050;
        unsigned char head[44];
        header(head, m_rate, 0);
        if (std::fwrite(head, 1, sizeof head, m_file) != sizeof head)
            m_error = m_path + ": " + std::strerror(errno);
    } else if (sampleRate != m_rate) {
        m_error = "the speech changed its sample rate";
    }
}

bool WaveFile::write(const short* samples, std::size_t count) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!ok() || m_rate == 0)
        return false;
    // Subtracting keeps the test from overflowing, as m_samples never passes kMaxSamples.
    if (count > kMaxSamples - m_samples) {
        m_error = "more speech than a WAV file holds";
        return false;
    }
    // Little-endian samples, as the format has them.
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char two[2];
        // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
        put16(two, static_cast<uint16_t>(samples[i]));
        if (std::fwrite(two, 1, 2, m_file) != 2) {
            m_error = m_path + ": " + std::strerror(errno);
            return false;
        }
    }
    m_samples += count;
    return true;
}

bool WaveFile::finish(std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_file) {
        error = m_error;
        return false;
    }
    if (m_error.empty() && m_rate == 0)
        m_error = "nothing was spoken";
    unsigned char head[44];
    header(head, m_rate, m_samples);
    if (m_error.empty() && (std::fseek(m_file, 0, SEEK_SET) != 0 ||
                            std::fwrite(head, 1, sizeof head, m_file) != sizeof head))
        m_error = m_path + ": " + std::strerror(errno);
    // fclose flushes buffered data, so a full disk may show only here; an earlier error is kept.
    if (std::fclose(m_file) != 0 && m_error.empty())
        m_error = m_path + ": " + std::strerror(errno);
    m_file = nullptr;
    if (!m_error.empty()) {
        removeMade();
        error = m_error;
        return false;
    }
    return true;
}

}  // namespace Tessaly
