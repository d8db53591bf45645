/*
 * Formats 32-bit values and bytes as 0x-prefixed, zero-padded upper-case hex.
 */
#include "image/hextext.h"

namespace brenvik {

namespace {

// Padding only lengthens the text, so 26 at 8 digits gives 0x0000001A.
QString prefixedHex(quint32 value, int digits)
{
    return QStringLiteral("0x")
           + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

QString hexText(quint32 value)
{
    return prefixedHex(value, 8);
}

QString byteText(uchar value)
{
    return prefixedHex(value, 2);
}

} // namespace brenvik
