#include "image/hextext.h"

namespace brenvik {

QString hexText(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace brenvik
