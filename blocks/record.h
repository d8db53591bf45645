#pragma once

#include <QString>
#include <QtGlobal>

namespace brenvik {

// A block record: offset, length, CRC of the data and its complement (16 bytes,
// big-endian), then the data.
constexpr qint64 recordHeaderSize = 16;

struct RecordHeader {
    quint32 offset = 0;
    quint32 length = 0;
    quint32 crc = 0;
    quint32 crcComplement = 0;
};

// Sets the image header words (bytes 372 to 383) that lie below length to 0xFF:
// the record at offset 0 never carries them.
void blankHeaderWords(uchar *blockAtOffsetZero, qint64 length);

// Whether the image header words that lie below length are 0xFF, as the record
// at offset 0 carries them (true when it is too short to hold any).
[[nodiscard]] bool headerWordsBlank(const uchar *blockAtOffsetZero, qint64 length);

// The 16-byte record header for a block at offset whose data has the given CRC.
void encodeRecordHeader(quint32 offset, quint32 length, quint32 crc, uchar *destination);
[[nodiscard]] RecordHeader decodeRecordHeader(const uchar *source);

// The log line of a record: label, offset, length and CRC (never the complement),
// e.g. diff0:0x00001000,0x00001000,0x53DEB236.
[[nodiscard]] QString recordLogLine(const QString &label, quint32 offset, quint32 length, quint32 crc);

} // namespace brenvik
