// What the fuzz targets share: a scratch folder of the process, files written whole, and seed
// inputs a target writes when asked (QZ_FUZZ_SEEDS names the folder), so that every run starts
// from inputs of the right shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qzfuzz {

// A folder of this process, made on first use and removed at exit.
const std::string& ScratchDir();
bool WriteFile(const std::string& path, const void* data, size_t size);
inline bool WriteFile(const std::string& path, const std::string& bytes) {
    return WriteFile(path, bytes.data(), bytes.size());
}
std::string ReadFile(const std::string& path);
// Removes a folder and everything in it.
void RemoveTree(const std::string& path);

// When QZ_FUZZ_SEEDS is set: writes the seeds there (name, bytes) and ends the process.
void WriteSeedsIfAsked(const std::vector<std::pair<std::string, std::string>>& seeds);

// A zip archive of the entries (name, bytes), deflated unless a name ends in "!" (stored, the
// mark dropped); for seeds.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// Aborts with the message: a property the target checks does not hold.
[[noreturn]] void Fail(const char* what);

}  // namespace qzfuzz
