/*
 * Converts the delta header, segment headers and relocation entries to and from fixed big-endian
 * byte layouts, and computes unit counts and relocation lookups. The header is laid out as magic
 * in bytes 0 to 3, version at 4, mode at 5, flags at 6 and 7, then fifteen 32-bit fields from
 * offset 8. A CRC of bytes 0 to 67 follows at 68, making 72 bytes. A segment header takes 13 bytes
 * and a relocation entry 12.
 */
#include "delta/deltaformat.h"

#include "common/bigendian.h"
#include "image/crc.h"

#include <QtEndian>

#include <algorithm>

namespace brenvik::delta {

std::array<uchar, deltaHeaderSize> encodeDeltaHeader(const DeltaHeader &header)
{
    // Zero-initialised, so every byte has a defined value before the fields are written over it.
    std::array<uchar, deltaHeaderSize> bytes{};
    std::copy(deltaMagic.begin(), deltaMagic.end(), bytes.begin());
    bytes[4] = deltaVersion;
    bytes[5] = static_cast<uchar>(header.mode);
    qToBigEndian<quint16>(header.flags, bytes.data() + 6);
    const quint32 fields[] = {header.oldLength,       header.oldCrc,       header.keptCrc,
                              header.newLength,       header.newCrc,       header.eraseUnit,
                              header.segmentBytes,    header.windowBytes,  header.modelBytes,
                              header.scratchUnits,    header.imageBase,    header.readUnitCount,
                              header.relocationCount, header.segmentCount, header.packageLength};
    uchar *field = bytes.data() + 8;
    for (const quint32 value : fields) {
        putBigEndian32(field, value);
        field += 4;
    }
    // The CRC is computed over the first 68 bytes just encoded and written at offset 68;
    // header.headerCrc is ignored.
    putBigEndian32(bytes.data() + deltaHeaderCrcCoverage, crc32Buffer(bytes.data(), deltaHeaderCrcCoverage));
    return bytes;
}

DeltaHeader decodeDeltaHeader(const uchar *bytes)
{
    DeltaHeader header;
    // The magic and version bytes are not read, and mode is cast without any range check.
    header.mode = static_cast<DeltaMode>(bytes[5]);
    header.flags = qFromBigEndian<quint16>(bytes + 6);
    // Sixteen fields, the last being the stored headerCrc at offset 68, so 8 + 16 × 4 = 72 bytes
    // are read.
    quint32 *const fields[] = {
        &header.oldLength,       &header.oldCrc,       &header.keptCrc,       &header.newLength,
        &header.newCrc,          &header.eraseUnit,    &header.segmentBytes,  &header.windowBytes,
        &header.modelBytes,      &header.scratchUnits, &header.imageBase,     &header.readUnitCount,
        &header.relocationCount, &header.segmentCount, &header.packageLength, &header.headerCrc};
    const uchar *field = bytes + 8;
    for (quint32 *value : fields) {
        *value = getBigEndian32(field);
        field += 4;
    }
    return header;
}

void encodeSegmentHeader(const SegmentHeader &header, uchar *destination)
{
    putBigEndian32(destination, header.index);
    putBigEndian32(destination + 4, header.outputCrc);
    putBigEndian32(destination + 8, header.codedLength);
    destination[12] = header.flags;
}

SegmentHeader decodeSegmentHeader(const uchar *source)
{
    SegmentHeader header;
    header.index = getBigEndian32(source);
    header.outputCrc = getBigEndian32(source + 4);
    header.codedLength = getBigEndian32(source + 8);
    header.flags = source[12];
    return header;
}

quint32 unitCount(quint32 length, quint32 eraseUnit)
{
    // Rounds up in 64 bits so that length + eraseUnit - 1 cannot wrap. 10000 bytes at 4096 give 3
    // units; 0xFFFFFFFF at 4096 gives 1048576.
    return static_cast<quint32>((static_cast<quint64>(length) + eraseUnit - 1) / eraseUnit);
}

quint32 readMapBytes(quint32 oldLength, quint32 eraseUnit)
{
    // One bit per unit, rounded up to whole bytes: 3 units need 1 byte, 9 units need 2.
    return (unitCount(oldLength, eraseUnit) + 7) / 8;
}

void encodeRelocation(const RelocationEntry &entry, uchar *destination)
{
    putBigEndian32(destination, entry.oldOffset);
    putBigEndian32(destination + 4, entry.length);
    // The signed delta is stored as its two's-complement bit pattern, so -16 becomes 0xFFFFFFF0;
    // decoding casts it back.
    putBigEndian32(destination + 8, static_cast<quint32>(entry.delta));
}

RelocationEntry decodeRelocation(const uchar *source)
{
    return {getBigEndian32(source), getBigEndian32(source + 4),
            static_cast<qint32>(getBigEndian32(source + 8))};
}

std::optional<quint32> relocate(const std::vector<RelocationEntry> &map, quint32 oldOffset)
{
    // Finds the first entry starting after oldOffset. Because entries are sorted and do not
    // overlap, the entry just before it is the only one that can cover the offset.
    const auto after =
        std::upper_bound(map.begin(), map.end(), oldOffset, [](quint32 offset, const RelocationEntry &entry) {
            return offset < entry.oldOffset;
        });
    if (after == map.begin()) {
        return std::nullopt;
    }
    const RelocationEntry &entry = *(after - 1);
    // For an entry at 0x100 with length 0x40 and delta +8, offset 0x120 moves to 0x128. Offset
    // 0x140 is 0x40 past the start, equal to the length, so no entry covers it.
    if (oldOffset - entry.oldOffset >= entry.length) {
        return std::nullopt;
    }
    return static_cast<quint32>(static_cast<qint64>(oldOffset) + entry.delta);
}

} // namespace brenvik::delta
