// The CRC-32 of zlib's crc32 (the reflected polynomial 0xEDB88320, all bits set before and
// inverted after), the same value for the same bytes. On a processor with carry-less
// multiplication the bytes are folded 64 at a time; elsewhere zlib's table code runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QzIndexer {

// The CRC of crc's bytes followed by these: Crc32Update(0, ...) starts a CRC, and a CRC of
// bytes given in parts is that of the whole.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);

// The same through zlib's table code, and through the folding (only where the processor has
// what it needs: Crc32FoldingSupported()), for tests that compare them.
uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t length);
uint32_t Crc32UpdateFolded(uint32_t crc, const void* data, size_t length);
bool Crc32FoldingSupported();

}  // namespace QzIndexer
