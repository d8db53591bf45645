#include "image/crc.h"

#include "files/blockfile.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define BRENVIK_CRC_FOLDING 1
#include <immintrin.h>
#endif

namespace brenvik {

namespace {

// zlib's CRC-32 shares our table and update step; it only complements the
// register on entry and on exit. Complementing around it therefore gives our
// register unchanged: ours(r, data) == ~zlib(~r, data).
quint32 zlibCrc32Update(quint32 crc, const uchar *bytes, std::size_t length)
{
    uLong zlibCrc = static_cast<quint32>(~crc);
    while (length > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
        zlibCrc = ::crc32(zlibCrc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<quint32>(~zlibCrc);
}

#ifdef BRENVIK_CRC_FOLDING

// Folding with carry-less multiplication ("Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Intel, 2009), for the reflected
// polynomial 0xEDB88320. Four 128-bit lanes fold 64 bytes per step; the lanes
// are then folded into one, reduced to 64 bits and Barrett-reduced to 32.
// The constants are x^k mod P(x), bit-reflected and shifted left by one.
constexpr std::size_t foldStepBytes = 64;
constexpr std::size_t foldLaneBytes = 16;
constexpr long long foldBy4Low = 0x154442bd4;      // x^(4*128+32) mod P
constexpr long long foldBy4High = 0x1c6e41596;     // x^(4*128-32) mod P
constexpr long long foldBy1Low = 0x1751997d0;      // x^(128+32) mod P
constexpr long long foldBy1High = 0x0ccaa009e;     // x^(128-32) mod P
constexpr long long fold64 = 0x163cd6124;          // x^64 mod P
constexpr long long polynomial = 0x1db710641;      // P(x), reflected
constexpr long long barrettQuotient = 0x1f7011641; // floor(x^64 / P(x)), reflected

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i lane, __m128i constants,
                                                                 __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i loadLane(const uchar *bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

// Continues the register over length bytes: at least foldStepBytes, a multiple of foldLaneBytes.
__attribute__((target("pclmul,sse4.1"))) quint32 foldedCrc32Update(quint32 crc, const uchar *bytes,
                                                                   std::size_t length)
{
    __m128i lane0 = _mm_xor_si128(loadLane(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i lane1 = loadLane(bytes + 16);
    __m128i lane2 = loadLane(bytes + 32);
    __m128i lane3 = loadLane(bytes + 48);
    bytes += foldStepBytes;
    length -= foldStepBytes;

    const __m128i by4 = _mm_set_epi64x(foldBy4High, foldBy4Low);
    for (; length >= foldStepBytes; bytes += foldStepBytes, length -= foldStepBytes) {
        lane0 = foldLane(lane0, by4, loadLane(bytes));
        lane1 = foldLane(lane1, by4, loadLane(bytes + 16));
        lane2 = foldLane(lane2, by4, loadLane(bytes + 32));
        lane3 = foldLane(lane3, by4, loadLane(bytes + 48));
    }

    const __m128i by1 = _mm_set_epi64x(foldBy1High, foldBy1Low);
    __m128i folded = foldLane(lane0, by1, lane1);
    folded = foldLane(folded, by1, lane2);
    folded = foldLane(folded, by1, lane3);
    for (; length >= foldLaneBytes; bytes += foldLaneBytes, length -= foldLaneBytes) {
        folded = foldLane(folded, by1, loadLane(bytes));
    }

    // 128 bits to 64, then 64 to 32 (appending the 32 zero bits of the CRC).
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    folded = _mm_xor_si128(_mm_srli_si128(folded, 8), _mm_clmulepi64_si128(folded, by1, 0x10));
    const __m128i shifted = _mm_srli_si128(folded, 4);
    folded = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_and_si128(folded, low32), _mm_set_epi64x(0, fold64), 0x00), shifted);

    // Barrett reduction: subtract floor(folded / P) * P.
    const __m128i barrett = _mm_set_epi64x(barrettQuotient, polynomial);
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(folded, low32), barrett, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x00);
    return static_cast<quint32>(_mm_extract_epi32(_mm_xor_si128(folded, quotient), 1));
}

bool cpuCanFold()
{
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

#endif

} // namespace

quint32 crc32Update(quint32 crc, const void *data, std::size_t length)
{
    auto bytes = static_cast<const uchar *>(data);
#ifdef BRENVIK_CRC_FOLDING
    if (length >= foldStepBytes && cpuCanFold()) {
        const std::size_t folded = length & ~(foldLaneBytes - 1);
        crc = foldedCrc32Update(crc, bytes, folded);
        bytes += folded;
        length -= folded;
    }
#endif
    return zlibCrc32Update(crc, bytes, length);
}

Result<FileChecksum> checksumFile(const QString &path, qint64 chunkSize, const ChunkConsumer &alsoConsume)
{
    FileChecksum checksum;
    const Status read = readWholeFile(path, chunkSize, [&](const char *data, qint64 length) {
        checksum.crc = crc32Update(checksum.crc, data, static_cast<std::size_t>(length));
        checksum.length += length;
        return alsoConsume ? alsoConsume(data, length) : Status::success();
    });
    if (!read.ok()) {
        return read;
    }
    return checksum;
}

quint32 fileCrc32(const QString &path)
{
    if (path.isEmpty()) {
        return 0;
    }
    const Result<FileChecksum> checksum = checksumFile(path);
    return checksum.ok() ? checksum.value().crc : 0;
}

} // namespace brenvik
