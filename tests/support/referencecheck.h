#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Checks written apart from the code under test, from the format's definition
// alone: a bit-at-a-time CRC, and a package reader that lays the records over
// the old image.
namespace reference {

// The system's CRC computed one bit at a time: reflected polynomial 0xEDB88320,
// register starting at 0, no final XOR.
quint32 crc(const QByteArray &bytes);

// Recomputes every length and CRC of a package from its bytes and lays its
// records over oldImage; the result must equal newImage over the new image's
// length (bytes 372 to 383 aside when the record at offset 0 is carried, which
// must hold 0xFF there). Returns an empty text when all holds, else what failed.
QString packageProblem(const QByteArray &package, const QByteArray &oldImage, const QByteArray &newImage);

} // namespace reference
