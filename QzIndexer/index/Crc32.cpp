#include "Crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace QzIndexer {

uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t length) {
    uLong sum = crc;
    const auto* bytes = static_cast<const Bytef*>(data);
    while (length > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(length, size_t(1) << 30));
        sum = crc32(sum, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return static_cast<uint32_t>(sum);
}

#if defined(__x86_64__)

namespace {

// x^n modulo the CRC's polynomial, in the usual bit order (bit i the coefficient of x^i).
constexpr uint32_t powerModulo(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (uint64_t(1) << 32))
            r ^= 0x104C11DB7ull;
    }
    return static_cast<uint32_t>(r);
}

constexpr uint64_t reflected(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return uint64_t(r) << 32;
}

// The reflected CRC keeps a message's first bit as the highest power, bit 0 of a 16-byte lane
// the coefficient of x^127. Moving a lane d bits on is multiplying it by x^d: its first eight
// bytes (x^127..x^64) by x^(d+64), its last by x^d, each modulo the polynomial. The carry-less
// product of two reflected 64-bit values stands one power low, so the constants are one power
// less.
struct FoldConstants {
    uint64_t first, second;
};
constexpr FoldConstants foldBy(unsigned bits) {
    return FoldConstants{reflected(powerModulo(bits + 63)), reflected(powerModulo(bits - 1))};
}
constexpr FoldConstants kFold512 = foldBy(512);
constexpr FoldConstants kFold128 = foldBy(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                         _mm_clmulepi64_si128(lane, constants, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t folded(uint32_t crc, const uint8_t* p,
                                                       size_t length) {
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512.second),
                                         static_cast<long long>(kFold512.first));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128.second),
                                         static_cast<long long>(kFold128.first));
    auto load = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    // The running CRC (zlib's, inverted) is the same as those bits added to the first four bytes
    // of a CRC started at zero.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x0 = _mm_xor_si128(fold(x0, by512), load(p));
        x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
        p += 64;
        length -= 64;
    }
    x1 = _mm_xor_si128(fold(x0, by128), x1);
    x2 = _mm_xor_si128(fold(x1, by128), x2);
    __m128i x = _mm_xor_si128(fold(x2, by128), x3);
    while (length >= 16) {
        x = _mm_xor_si128(fold(x, by128), load(p));
        p += 16;
        length -= 16;
    }
    // What is left has the CRC of those 16 bytes and the tail, from zero: zlib's table code
    // finishes it (started at all bits set, it adds nothing and inverts at the end).
    uint8_t rest[32];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    std::memcpy(rest + 16, p, length);
    return static_cast<uint32_t>(crc32(0xFFFFFFFFul, rest, static_cast<uInt>(16 + length)));
}

const bool g_folding = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");

}  // namespace

bool Crc32FoldingSupported() {
    return g_folding;
}

uint32_t Crc32UpdateFolded(uint32_t crc, const void* data, size_t length) {
    if (length < 64)
        return Crc32UpdateTable(crc, data, length);
    return folded(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length) {
    if (g_folding && length >= 64)
        return folded(crc, static_cast<const uint8_t*>(data), length);
    return Crc32UpdateTable(crc, data, length);
}

#else

bool Crc32FoldingSupported() {
    return false;
}

uint32_t Crc32UpdateFolded(uint32_t crc, const void* data, size_t length) {
    return Crc32UpdateTable(crc, data, length);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length) {
    return Crc32UpdateTable(crc, data, length);
}

#endif

}  // namespace QzIndexer
