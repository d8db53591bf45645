#pragma once

#include <QString>
#include <QtGlobal>

namespace brenvik {

// "0x" followed by exactly eight upper-case hexadecimal digits, e.g. 0x0000001A.
[[nodiscard]] QString hexText(quint32 value);

// "0x" followed by exactly two upper-case hexadecimal digits, e.g. 0xFF.
[[nodiscard]] QString byteText(uchar value);

} // namespace brenvik
