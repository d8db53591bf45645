#pragma once

#include <QtEndian>
#include <QtGlobal>

namespace brenvik {

// Every number of a package is an unsigned 32-bit value, most significant byte first.
inline void putBigEndian32(uchar *destination, quint32 value)
{
    qToBigEndian<quint32>(value, destination);
}

[[nodiscard]] inline quint32 getBigEndian32(const uchar *source)
{
    return qFromBigEndian<quint32>(source);
}

} // namespace brenvik
