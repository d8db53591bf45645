/*
 * Reads and writes big-endian words and builds or damages packages by hand. A package is "BRNV",
 * then header words at 4 (area length), 8 (area CRC), 12 (record count), 16 (new length), 20 and
 * 24 (left zero), and 28 (header CRC), then the records.
 */
#include "support/packagebytes.h"

#include <algorithm>

#include "support/referencecheck.h"

namespace packagebytes {

quint32 bigEndianAt(const QByteArray &bytes, int position)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uchar>(bytes.at(position + i));
    }
    return value;
}

void putBigEndian(QByteArray &bytes, int position, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[position + i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

void resealArea(QByteArray &package)
{
    // The area CRC covers every byte from 32 on and lives inside the first 28 bytes. So resealArea
    // must run before resealHeader, or the header CRC covers a stale area CRC.
    putBigEndian(package, 8, reference::crc(package.mid(32)));
}

void resealHeader(QByteArray &package)
{
    putBigEndian(package, 28, reference::crc(package.left(28)));
}

QByteArray withBytesChanged(QByteArray bytes, std::initializer_list<int> positions)
{
    for (const int position : positions) {
        bytes[position] = static_cast<char>(~bytes.at(position));
    }
    return bytes;
}

QByteArray withBitChanged(QByteArray bytes, int position)
{
    // The bit lane is position modulo 8: position 10 flips mask 0x04.
    bytes[position] = static_cast<char>(bytes[position] ^ (1 << (position % 8)));
    return bytes;
}

QByteArray withHeaderWordsBlank(QByteArray image, bool blank)
{
    if (blank && image.size() > 372) {
        // Blanks only what the image holds: a 380-byte image gets 0xFF at 372 to 379, and one of
        // 372 bytes or fewer is left unchanged.
        const int length = std::min(12, image.size() - 372);
        image.replace(372, length, QByteArray(length, '\xFF'));
    }
    return image;
}

QByteArray packageOf(const QVector<QPair<quint32, QByteArray>> &records, quint32 newLength)
{
    QByteArray area;
    for (const auto &record : records) {
        QByteArray header(16, '\0');
        putBigEndian(header, 0, record.first);
        putBigEndian(header, 4, static_cast<quint32>(record.second.size()));
        putBigEndian(header, 8, reference::crc(record.second));
        putBigEndian(header, 12, ~reference::crc(record.second));
        area += header + record.second;
    }
    // Records go in the order given, each as offset, length, CRC and complement followed by its
    // data; one 10-byte record makes a 26-byte area and a 58-byte package.
    QByteArray package = QByteArray("BRNV") + QByteArray(28, '\0') + area;
    putBigEndian(package, 4, static_cast<quint32>(area.size()));
    putBigEndian(package, 12, static_cast<quint32>(records.size()));
    putBigEndian(package, 16, newLength);
    resealArea(package);
    resealHeader(package);
    return package;
}

QString hex8(quint32 value)
{
    // A quint32 never needs more than eight digits: 0x1a gives "0x0000001A".
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace packagebytes
