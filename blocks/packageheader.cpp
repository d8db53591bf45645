/*
 * Encodes, decodes and logs the 32-byte package header, all fields big-endian after the four magic
 * bytes. Encoding computes the header CRC itself; decoding reads every field as stored and leaves
 * checking magic and CRC to its callers.
 */
#include "blocks/packageheader.h"

#include "common/bigendian.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <algorithm>

namespace brenvik {

PackageHeaderBytes encodePackageHeader(const PackageHeader &fields)
{
    PackageHeaderBytes bytes{};
    std::copy(blockMagic.begin(), blockMagic.end(), bytes.begin());
    putBigEndian32(bytes.data() + 4, fields.diffBlockLen);
    putBigEndian32(bytes.data() + 8, fields.diffBlockCrc);
    putBigEndian32(bytes.data() + 12, fields.diffNum);
    putBigEndian32(bytes.data() + 16, fields.nFileLen);
    putBigEndian32(bytes.data() + 20, fields.fileCrc);
    putBigEndian32(bytes.data() + 24, fields.uiCrc);
    // The header CRC must be computed last, once bytes 0 to 27 hold the magic and all six fields;
    // the caller's diffParaCrc is ignored.
    putBigEndian32(bytes.data() + 28, headerCrcOf(bytes.data()));
    return bytes;
}

PackageHeader decodePackageHeader(const uchar *bytes)
{
    PackageHeader fields;
    // The magic in bytes 0 to 3 is not read here.
    fields.diffBlockLen = getBigEndian32(bytes + 4);
    fields.diffBlockCrc = getBigEndian32(bytes + 8);
    fields.diffNum = getBigEndian32(bytes + 12);
    fields.nFileLen = getBigEndian32(bytes + 16);
    fields.fileCrc = getBigEndian32(bytes + 20);
    fields.uiCrc = getBigEndian32(bytes + 24);
    fields.diffParaCrc = getBigEndian32(bytes + 28);
    return fields;
}

quint32 headerCrcOf(const uchar *bytes)
{
    // Covers bytes 0 to 27 only, leaving out the CRC field itself.
    return crc32Buffer(bytes, headerCrcCoverage);
}

QStringList packageHeaderLogLines(const PackageHeader &fields)
{
    return {QStringLiteral("diff_block_len:") + QString::number(fields.diffBlockLen),
            QStringLiteral("diff_block_crc:") + hexText(fields.diffBlockCrc),
            QStringLiteral("diff_num:") + QString::number(fields.diffNum),
            QStringLiteral("nFileLen:") + QString::number(fields.nFileLen),
            QStringLiteral("file_crc:") + hexText(fields.fileCrc),
            QStringLiteral("ui_crc:") + hexText(fields.uiCrc),
            QStringLiteral("diff_para_crc:") + hexText(fields.diffParaCrc)};
}

} // namespace brenvik
