/*
 * Gives tests a check of packages that is independent of the code under test. crc computes the CRC
 * one bit at a time, with no table. packageProblem first checks the 32-byte header (magic, area
 * length, area CRC, record count, new length, file CRC, header CRC). It then walks the records,
 * laying each over a copy of the old image and comparing the result with the new image. It returns
 * at the first inconsistency with a text naming it, so the order of the checks decides which
 * problem a damaged package reports.
 */
#include "support/referencecheck.h"

namespace reference {

namespace {

quint32 bigEndianAt(const QByteArray &bytes, int position)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uchar>(bytes.at(position + i));
    }
    return value;
}

bool isHeaderWordPosition(qint64 position)
{
    return position >= 372 && position < 384;
}

} // namespace

quint32 crc(const QByteArray &bytes)
{
    quint32 value = 0;
    for (const char byte : bytes) {
        value ^= static_cast<uchar>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
    }
    return value;
}

QString packageProblem(const QByteArray &package, const QByteArray &oldImage, const QByteArray &newImage)
{
    if (package.size() < 32) {
        return QStringLiteral("package shorter than its header: %1 bytes").arg(package.size());
    }
    if (package.left(4) != QByteArray("BRNV")) {
        return QStringLiteral("wrong magic");
    }
    const quint32 areaLength = bigEndianAt(package, 4);
    const quint32 areaCrc = bigEndianAt(package, 8);
    const quint32 count = bigEndianAt(package, 12);
    const quint32 newLength = bigEndianAt(package, 16);
    const quint32 fileCrc = bigEndianAt(package, 20);
    const quint32 headerCrc = bigEndianAt(package, 28);
    // The header CRC covers bytes 0 to 27, so it is checked before any field it protects is
    // trusted.
    if (headerCrc != crc(package.left(28))) {
        return QStringLiteral("header CRC wrong");
    }
    if (static_cast<qint64>(package.size()) != 32 + static_cast<qint64>(areaLength)) {
        return QStringLiteral("package is %1 bytes, header says 32 + %2").arg(package.size()).arg(areaLength);
    }
    if (areaCrc != crc(package.mid(32))) {
        return QStringLiteral("record area CRC wrong");
    }
    if (newLength != static_cast<quint32>(newImage.size())) {
        return QStringLiteral("header new length %1, new image %2").arg(newLength).arg(newImage.size());
    }
    if (fileCrc != crc(newImage)) {
        return QStringLiteral("header file_crc does not match the new image");
    }
    if (count == 0) {
        return QStringLiteral("no record");
    }

    // The device's view: the old image cut or extended to the new length.
    QByteArray result = oldImage.left(newImage.size());
    // Marks, one flag per new-image byte, every byte some record wrote.
    QByteArray covered(newImage.size(), '\0');
    if (result.size() < newImage.size()) {
        result.append(QByteArray(newImage.size() - result.size(), '\0'));
    }
    int position = 32;
    quint32 records = 0;
    qint64 previousEnd = 0;
    bool carriesOffsetZero = false;
    while (position < package.size()) {
        // Fewer than 16 bytes left cannot hold a record header, so trailing bytes are reported
        // instead of read past.
        if (package.size() - position < 16) {
            return QStringLiteral("truncated record header at %1").arg(position);
        }
        const quint32 offset = bigEndianAt(package, position);
        const quint32 length = bigEndianAt(package, position + 4);
        const quint32 recordCrc = bigEndianAt(package, position + 8);
        const quint32 complement = bigEndianAt(package, position + 12);
        // Zero-length records are refused, and the data must fit in what is left after the 16-byte
        // header.
        if (length == 0 || static_cast<qint64>(length) > package.size() - position - 16) {
            return QStringLiteral("record %1 has a bad length %2").arg(records).arg(length);
        }
        const QByteArray data = package.mid(position + 16, static_cast<int>(length));
        if (recordCrc != crc(data) || complement != ~recordCrc) {
            return QStringLiteral("record %1 CRC or complement wrong").arg(records);
        }
        // Records may abut but not overlap or go back: an offset equal to the previous end passes,
        // and a repeated offset fails.
        if (static_cast<qint64>(offset) < previousEnd) {
            return QStringLiteral("record %1 offset %2 not increasing").arg(records).arg(offset);
        }
        // Offset plus length is summed in 64 bits, so offset 0xFFFFFFF0 with length 0x20 gives
        // 0x100000010 and fails here instead of wrapping to 0x10.
        if (static_cast<qint64>(offset) + length > newImage.size()) {
            return QStringLiteral("record %1 runs past the new image").arg(records);
        }
        for (quint32 i = 0; i < length; ++i) {
            result[static_cast<int>(offset + i)] = data.at(static_cast<int>(i));
            covered[static_cast<int>(offset + i)] = 1;
        }
        if (offset == 0) {
            carriesOffsetZero = true;
            // Checks only the header-word bytes this record holds: a 376-byte record at offset 0
            // must have 0xFF at 372 to 375.
            for (quint32 i = 372; i < 384 && i < length; ++i) {
                if (static_cast<uchar>(data.at(static_cast<int>(i))) != 0xFF) {
                    return QStringLiteral("record at offset 0 carries byte %1 unblanked").arg(i);
                }
            }
        }
        previousEnd = static_cast<qint64>(offset) + length;
        position += 16 + static_cast<int>(length);
        ++records;
    }
    // The walk ends exactly at the package end, so this compares the header's count with the
    // records really present.
    if (records != count) {
        return QStringLiteral("header counts %1 records, area holds %2").arg(count).arg(records);
    }
    for (int i = 0; i < newImage.size(); ++i) {
        // Bytes past the old image were zero-filled in result, so without this check a zero byte
        // there would match while no record carried it.
        if (!covered.at(i) && i >= oldImage.size()) {
            return QStringLiteral("byte %1 is neither carried nor in the old image").arg(i);
        }
        // Bytes 372 to 383 are left out only when a record at offset 0 was carried; otherwise they
        // must equal the new image like any other byte.
        if (carriesOffsetZero && isHeaderWordPosition(i)) {
            continue;
        }
        if (result.at(i) != newImage.at(i)) {
            return QStringLiteral("byte %1 differs after applying").arg(i);
        }
    }
    return QString();
}

} // namespace reference
