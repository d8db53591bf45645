/*
 * Helpers for block records: setting and testing the image header words inside the block at offset
 * 0, packing and unpacking the 16-byte big-endian record header, and building a record's log line.
 */
#include "blocks/record.h"

#include "common/bigendian.h"
#include "image/headerwords.h"
#include "image/hextext.h"

#include <algorithm>
#include <cstring>

namespace brenvik {

void blankHeaderWords(uchar *blockAtOffsetZero, qint64 length)
{
    // Clamped to length, so a short block is changed only where it reaches into the header words.
    // With the header words at bytes 372 to 383, a 376-byte block gets only bytes 372 to 375 set,
    // and a block of 372 bytes or fewer is left as it is.
    const qint64 end = std::min(length, headerWordsEnd);
    if (end > headerWordsOffset) {
        std::memset(blockAtOffsetZero + headerWordsOffset, 0xFF,
                    static_cast<std::size_t>(end - headerWordsOffset));
    }
}

bool headerWordsBlank(const uchar *blockAtOffsetZero, qint64 length)
{
    const qint64 end = std::min(length, headerWordsEnd);
    // True without looking at any byte when the block ends at or before the first header word.
    return end <= headerWordsOffset
           || std::all_of(blockAtOffsetZero + headerWordsOffset, blockAtOffsetZero + end,
                          [](uchar byte) { return byte == 0xFF; });
}

void encodeRecordHeader(quint32 offset, quint32 length, quint32 crc, uchar *destination)
{
    putBigEndian32(destination, offset);
    putBigEndian32(destination + 4, length);
    putBigEndian32(destination + 8, crc);
    // The fourth word is the bitwise complement of the CRC. decodeRecordHeader returns it as
    // crcComplement without checking it.
    putBigEndian32(destination + 12, ~crc);
}

RecordHeader decodeRecordHeader(const uchar *source)
{
    RecordHeader header;
    header.offset = getBigEndian32(source);
    header.length = getBigEndian32(source + 4);
    header.crc = getBigEndian32(source + 8);
    header.crcComplement = getBigEndian32(source + 12);
    return header;
}

QString recordLogLine(const QString &label, quint32 offset, quint32 length, quint32 crc)
{
    // No separator is added after label, so the label carries its own, as in "diff0:"; the
    // complement is never part of the line.
    return label + hexText(offset) + QLatin1Char(',') + hexText(length) + QLatin1Char(',') + hexText(crc);
}

} // namespace brenvik
