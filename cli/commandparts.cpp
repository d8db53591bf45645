/*
 * Helpers shared by brenvik-cli's commands: option names, a factory for options that take a FILE
 * value, a check that stops at the first required option left empty, and builders for the pieces
 * of JSON reports. The report helpers write JSON null for an unknown value, so fileJson's length
 * and crc keys are present even when their values are not known.
 */
#include "commandparts.h"

#include "image/hextext.h"

namespace commandparts {

const QString newOption = QStringLiteral("new");
const QString oldOption = QStringLiteral("old");
const QString outputOption = QStringLiteral("output");
const QString manifestOption = QStringLiteral("manifest");

QCommandLineOption fileOption(const QString &name, const QString &description)
{
    return QCommandLineOption(name, description, QStringLiteral("FILE"));
}

// Checks the names in the given order and returns only the first empty one. An option given as an
// empty string counts as missing; e.g. for diff with --new set and --old unset: "diff needs --old
// FILE".
QString missingOption(const QCommandLineParser &parser, const QString &command, const QStringList &names)
{
    for (const QString &name : names) {
        if (parser.value(name).isEmpty()) {
            return QStringLiteral("%1 needs --%2 FILE").arg(command, name);
        }
    }
    return QString();
}

QString positional(const QCommandLineParser &parser)
{
    // value(0) gives an empty string when there is no positional argument, and any further
    // positionals are ignored.
    return parser.positionalArguments().value(0);
}

// items must not be empty, since takeLast needs an element; {"a"} gives "a", and {"a","b","c"}
// gives "a, b or c".
QString spokenList(QStringList items)
{
    const QString last = items.takeLast();
    return items.isEmpty() ? last : items.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QJsonValue orNull(bool present, const QJsonValue &value)
{
    return present ? value : QJsonValue(QJsonValue::Null);
}

QJsonObject fileJson(const QString &path, std::optional<qint64> length, std::optional<quint32> crc)
{
    // length and crc stay as keys set to null when unknown; the crc is written through hexText.
    return {{QStringLiteral("path"), path},
            {QStringLiteral("length"), orNull(length.has_value(), length.value_or(0))},
            {QStringLiteral("crc"), orNull(crc.has_value(), brenvik::hexText(crc.value_or(0)))}};
}

QString verdictName(brenvik::CheckVerdict verdict)
{
    switch (verdict) {
    case brenvik::CheckVerdict::passed:
        return QStringLiteral("passed");
    case brenvik::CheckVerdict::failed:
        return QStringLiteral("failed");
    case brenvik::CheckVerdict::notChecked:
        return QStringLiteral("not checked");
    }
    return QString();
}

QString shareText(qint64 part, qint64 whole)
{
    // An empty whole would divide by zero, so "-" stands instead; e.g. part 1 of whole 8 gives
    // 12.5, printed "12.5%".
    if (whole == 0) {
        return QStringLiteral("-");
    }
    return QString::number(100.0 * static_cast<double>(part) / static_cast<double>(whole), 'f', 1)
           + QLatin1Char('%');
}

} // namespace commandparts
