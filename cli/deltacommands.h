#pragma once

#include "console.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <optional>

// The delta kind's side of brenvik-cli's commands.
namespace deltacommands {

// diff's options for the delta kind: --kind, --two-slot and --erase-unit.
QList<QCommandLineOption> diffOptions();

// Whether diff was asked for the delta kind; a usage problem when the kind or
// its options are not as they may be, else empty.
bool wantsDelta(const QCommandLineParser &parser);
QString diffOptionProblem(const QCommandLineParser &parser, bool blockSizeGiven);

int runDiff(const QCommandLineParser &parser, Console &console);
int runVerify(const QString &packagePath, const QString &oldPath, const std::optional<QString> &newPath,
              Console &console);
int runApply(const QString &packagePath, const QString &oldPath, const QString &outputPath, Console &console);
int runInspect(const QString &path, Console &console);

// The sizes of the delta kind in place and for two slots, as rows of sizes;
// the exit code of a failure, or none.
std::optional<int> reportSizes(const QString &newPath, const QString &oldPath, qint64 newLength,
                               QJsonArray &rows, Console &console);

} // namespace deltacommands
