#pragma once

#include "console.h"

#include "kinds/kindsizes.h"
#include "kinds/makepackage.h"
#include "kinds/packagefile.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

// The delta kind's side of brenvik-cli's commands: its options and how each
// command reports on a delta package.
namespace deltacommands {

// diff's options for the delta kind: --two-slot and --erase-unit.
QList<QCommandLineOption> diffOptions();
// A usage problem when they are given for another kind or --erase-unit is not
// an erase unit, else empty.
QString diffOptionProblem(const QCommandLineParser &parser, brenvik::PackageKind kind);
// The encoder's options as diff's options ask (the defaults where they are not given).
brenvik::delta::DeltaOptions deltaOptions(const QCommandLineParser &parser);

// Each command's report on a delta package, and its exit code.
int reportDiff(Console &console, const brenvik::PackageRequest &request,
               const brenvik::delta::DeltaMade &made);
int reportVerify(Console &console, const QString &packagePath, const QString &oldPath,
                 const std::optional<QString> &newPath, const brenvik::delta::DeltaVerification &verified);
int reportApply(Console &console, const QString &outputPath,
                const brenvik::delta::DeltaVerification &applied);
int reportInspect(Console &console, const QString &path, const brenvik::delta::DeltaReading &reading);

// One mode's row of sizes: its line, and its JSON row in rows.
void reportSize(Console &console, const brenvik::delta::DeltaSize &size, qint64 newLength, QJsonArray &rows);

} // namespace deltacommands
