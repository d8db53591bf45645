#pragma once

#include "common/checkverdict.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

// What the commands of brenvik-cli share: option names, parsing helpers and
// the pieces of their JSON reports.
namespace commandparts {

extern const QString newOption;
extern const QString oldOption;
extern const QString outputOption;
extern const QString manifestOption;

QCommandLineOption fileOption(const QString &name, const QString &description);

// The first of the named options that is missing, as a usage message; empty
// when all are there.
QString missingOption(const QCommandLineParser &parser, const QString &command, const QStringList &names);

// The command's one positional argument.
QString positional(const QCommandLineParser &parser);

// "a, b or c".
QString spokenList(QStringList items);

QJsonValue orNull(bool present, const QJsonValue &value);

// A file in a JSON report: its path, and its length and CRC where known.
QJsonObject fileJson(const QString &path, std::optional<qint64> length = std::nullopt,
                     std::optional<quint32> crc = std::nullopt);

// "passed", "failed" or "not checked".
QString verdictName(brenvik::CheckVerdict verdict);

// The verdict of a check among checks made in order up to the first that
// failed (none when all passed).
template <typename Check>
brenvik::CheckVerdict verdictInOrder(Check check, std::optional<Check> failed)
{
    if (!failed || check < *failed) {
        return brenvik::CheckVerdict::passed;
    }
    return check == *failed ? brenvik::CheckVerdict::failed : brenvik::CheckVerdict::notChecked;
}

// A share of a whole as a percentage with one decimal, e.g. "12.5%"; "-" for an empty whole.
QString shareText(qint64 part, qint64 whole);

} // namespace commandparts
