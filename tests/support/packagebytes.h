#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <initializer_list>

// Package bytes made and changed by hand, from the format's definition alone.
namespace packagebytes {

// The big-endian 32-bit value at position.
quint32 bigEndianAt(const QByteArray &bytes, int position);
void putBigEndian(QByteArray &bytes, int position, quint32 value);

// Makes a changed package consistent again where the change is not meant to
// show: the record area's CRC, then the header's.
void resealArea(QByteArray &package);
void resealHeader(QByteArray &package);

// bytes with the byte at each position complemented.
QByteArray withBytesChanged(QByteArray bytes, std::initializer_list<int> positions);

// bytes with one bit flipped at position: a different bit for neighbouring
// positions, so that a run over every position changes every bit lane.
QByteArray withBitChanged(QByteArray bytes, int position);

// The image a device holds after a package that carries the record at offset 0
// without telling bytes 372 to 383: image with 0xFF there; as it is when
// blank is false.
QByteArray withHeaderWordsBlank(QByteArray image, bool blank = true);

// A package built from records (image offset, data) for a new image of
// newLength bytes, with every length and CRC right; ui_crc and file_crc 0.
QByteArray packageOf(const QVector<QPair<quint32, QByteArray>> &records, quint32 newLength);

// "0x" and eight upper-case hexadecimal digits.
QString hex8(quint32 value);

} // namespace packagebytes
