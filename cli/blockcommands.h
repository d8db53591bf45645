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
#include <QStringList>

#include <optional>

// The block kind's side of brenvik-cli's commands: its option and how each
// command reports on a block package.
namespace blockcommands {

// diff's option for the block kind: --block-size.
QList<QCommandLineOption> diffOptions();
// A usage problem when --block-size is given for another kind, else empty.
QString diffOptionProblem(const QCommandLineParser &parser, brenvik::PackageKind kind);
// --block-size in bytes; none when it names no block size (see blockSizeUsage).
std::optional<qint64> blockSize(const QCommandLineParser &parser);
// Why --block-size names no block size.
QString blockSizeUsage(const QCommandLineParser &parser);

// Each command's report on a block package, and its exit code.
int reportDiff(Console &console, const brenvik::PackageRequest &request, const brenvik::DiffOutcome &outcome);
int reportVerify(Console &console, const QString &packagePath, const QString &oldPath,
                 const std::optional<QString> &newPath, const brenvik::Verification &verified);
int reportApply(Console &console, const QString &outputPath, const brenvik::RebuildOutcome &outcome);
int reportInspect(Console &console, const QString &path, const brenvik::PackageInspection &inspection);

// One block size's row of sizes: its line, its JSON row in rows, and its label
// in noSmaller when the package would be no smaller than the new image.
void reportSize(Console &console, const brenvik::PackageSize &size, qint64 newLength, QJsonArray &rows,
                QStringList &noSmaller);

} // namespace blockcommands
