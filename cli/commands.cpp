/*
 * Builds brenvik-cli's subcommands and runs each one: diff, verify, apply, inspect, image and
 * sizes, followed by those signingcommands::commands adds. Each run function first checks its
 * options and reports the first usage problem through console.usageError, then calls the package
 * library and turns a failed Result into an exit code with console.error. A successful result
 * holds one of the two package kinds, and byKind hands it to the matching blockcommands or
 * deltacommands report. Facts go to console.report for the JSON report and to console.line for
 * text output, and every run function returns the exit code.
 */
#include "commands.h"

#include "blockcommands.h"
#include "commandparts.h"
#include "deltacommands.h"
#include "signingcommands.h"

#include "image/hextext.h"
#include "image/imagescan.h"
#include "kinds/kindsizes.h"
#include "kinds/makepackage.h"
#include "kinds/packagefile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

using namespace brenvik;
using namespace commandparts;

namespace {

const QString kindOption = QStringLiteral("kind");

// The default is the blocks kind's name, so a diff without --kind makes a block package.
QCommandLineOption kindOptionOfDiff()
{
    return QCommandLineOption(
        kindOption,
        QStringLiteral("The kind of package: blocks (default; the window's kind) or delta "
                       "(a compact byte-level delta for a device that applies it in place, "
                       "or with --two-slot into a second slot)."),
        QStringLiteral("KIND"), packageKindName(PackageKind::blocks));
}

// The kind --kind names; none for a text that names no kind.
std::optional<PackageKind> kindNamed(const QString &text)
{
    // Only blocks and delta are tried, and the match is exact, so "Delta" or "blocks " name no
    // kind.
    for (const PackageKind kind : {PackageKind::blocks, PackageKind::delta}) {
        if (text == packageKindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// A usage problem with --kind and the options of each kind, else empty.
QString kindProblem(const QCommandLineParser &parser)
{
    // An unknown kind is reported before the per-kind checks, which need a real kind. The block
    // options' problem wins; the delta options are checked only when the block check found none.
    const std::optional<PackageKind> kind = kindNamed(parser.value(kindOption));
    if (!kind) {
        return QStringLiteral("--kind must be blocks or delta, not \"%1\"").arg(parser.value(kindOption));
    }
    const QString problem = blockcommands::diffOptionProblem(parser, *kind);
    return problem.isEmpty() ? deltacommands::diffOptionProblem(parser, *kind) : problem;
}

int runDiff(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("diff");
    // The checks run in order (required files, then kind, then signing), and only the first
    // problem reaches the user.
    QString problem = missingOption(parser, command, {newOption, oldOption, outputOption});
    if (problem.isEmpty()) {
        problem = kindProblem(parser);
    }
    if (problem.isEmpty()) {
        problem = signingcommands::diffOptionProblem(parser);
    }
    if (!problem.isEmpty()) {
        return console.usageError(problem, command);
    }
    signingcommands::reportSigned(console, parser.value(outputOption), std::nullopt);
    // A delta run never gives --block-size, so its default stands.
    const std::optional<qint64> blockSize = blockcommands::blockSize(parser);
    // blockSize gives none when the block size is not usable, and blockSizeUsage explains why.
    if (!blockSize) {
        return console.usageError(blockcommands::blockSizeUsage(parser), command);
    }
    PackageRequest request;
    // kindProblem found no problem, so kindNamed matched and the optional holds a kind.
    request.kind = *kindNamed(parser.value(kindOption));
    request.newPath = parser.value(newOption);
    request.oldPath = parser.value(oldOption);
    request.packagePath = parser.value(outputOption);
    request.manifestPath = parser.value(manifestOption);
    request.signing = signingcommands::signingRequest(parser);
    request.blockSize = *blockSize;
    request.deltaOptions = deltacommands::deltaOptions(parser);
    // The run refuses what the window refuses (images it cannot read, images of
    // 2 GiB or more, outputs it must not write), takes the header's CRCs from
    // the very bytes it packages, and reads the package back from storage
    // before it replaces the file at the package path.
    ConsoleRunObserver observer(console, request.packagePath,
                                QFileInfo(request.newPath).size() / request.blockSize);
    const Result<MadePackage> made = PackageRun(request, observer).execute();
    if (!made.ok()) {
        return console.error(made.status());
    }
    // The made package holds one of the two kinds, and byKind picks the lambda for that kind, so
    // each kind reports through its own module and returns its exit code.
    return byKind(
        made.value(),
        [&](const DiffOutcome &outcome) { return blockcommands::reportDiff(console, request, outcome); },
        [&](const delta::DeltaMade &delta) { return deltacommands::reportDiff(console, request, delta); });
}

int runVerify(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("verify");
    // verify needs only --old; --new is optional and is read below only when it is set.
    QString problem = missingOption(parser, command, {oldOption});
    if (problem.isEmpty()) {
        problem = signingcommands::verifyOptionProblem(parser);
    }
    if (!problem.isEmpty()) {
        return console.usageError(problem, command);
    }
    const PackageFile package(positional(parser));
    const QString oldPath = parser.value(oldOption);
    // Without --new there is no image for the result to equal, and the report's newImage is null.
    const std::optional<QString> newPath =
        parser.isSet(newOption) ? std::optional<QString>(parser.value(newOption)) : std::nullopt;
    // These keys are written before any check, with failing values (valid false, result null), so
    // that a report finished after an early failure still holds them. A later report of the same
    // key replaces the value, since report inserts into one JSON object.
    console.report(QStringLiteral("package"), fileJson(package.path()));
    console.report(QStringLiteral("kind"), packageKindName(package.kind()));
    console.report(QStringLiteral("oldImage"), fileJson(oldPath));
    console.report(QStringLiteral("newImage"),
                   orNull(newPath.has_value(), fileJson(newPath.value_or(QString()))));
    console.report(QStringLiteral("valid"), false);
    console.report(QStringLiteral("result"), QJsonValue());
    // A device checks the owner's signature before it reads the package itself.
    if (const std::optional<int> refused =
            signingcommands::checkSignature(parser, package, oldPath, console)) {
        // checkSignature returns an exit code only when it refused the package; none lets
        // verification go on.
        return *refused;
    }
    // newPath is passed as given, so the check against a new image happens only when --new was
    // set.
    const Result<Verified> verified = package.verify(oldPath, newPath);
    if (!verified.ok()) {
        return console.error(verified.status());
    }
    return byKind(
        verified.value(),
        [&](const Verification &blocks) {
            return blockcommands::reportVerify(console, package.path(), oldPath, newPath, blocks);
        },
        [&](const delta::DeltaVerification &delta) {
            return deltacommands::reportVerify(console, package.path(), oldPath, newPath, delta);
        });
}

int runApply(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("apply");
    // apply needs both the old image and an output path; the package comes from the positional
    // argument.
    const QString missing = missingOption(parser, command, {oldOption, outputOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing, command);
    }
    const PackageFile package(positional(parser));
    const QString outputPath = parser.value(outputOption);
    console.report(QStringLiteral("package"), fileJson(package.path()));
    console.report(QStringLiteral("oldImage"), fileJson(parser.value(oldOption)));
    // output stays null unless the kind's report replaces it.
    console.report(QStringLiteral("output"), QJsonValue());
    console.report(QStringLiteral("kind"), packageKindName(package.kind()));
    const Result<Applied> applied =
        package.apply(parser.value(oldOption), outputPath, [&console] { return console.stopRequested(); });
    if (!applied.ok()) {
        return console.error(applied.status());
    }
    return byKind(
        applied.value(),
        [&](const RebuildOutcome &blocks) { return blockcommands::reportApply(console, outputPath, blocks); },
        [&](const delta::DeltaVerification &delta) {
            return deltacommands::reportApply(console, outputPath, delta);
        });
}

int runInspect(const QCommandLineParser &parser, Console &console)
{
    // inspect checks no options; a missing PKG reaches PackageFile as an empty path.
    const PackageFile package(positional(parser));
    console.report(QStringLiteral("kind"), packageKindName(package.kind()));
    const Result<Inspected> inspected = package.inspect();
    if (!inspected.ok()) {
        return console.error(inspected.status());
    }
    return byKind(
        inspected.value(),
        [&](const PackageInspection &blocks) {
            return blockcommands::reportInspect(console, package.path(), blocks);
        },
        [&](const delta::DeltaReading &delta) {
            return deltacommands::reportInspect(console, package.path(), delta);
        });
}

// A length in decimal and in hexadecimal, e.g. "279752 (0x000444C8)".
QString lengthText(qint64 length)
{
    // The hex part is cut to 32 bits by the cast, so only lengths below 4 GiB show the same value
    // in both forms.
    return QStringLiteral("%1 (%2)").arg(length).arg(hexText(static_cast<quint32>(length)));
}

void reportImage(Console &console, const QString &path, const ImageFacts &facts)
{
    // words stays empty when the image has no header words, and orNull then reports null for
    // headerWords.
    QJsonObject words;
    if (facts.headerWords) {
        words = {{QStringLiteral("declaredLength"), static_cast<qint64>(facts.headerWords->declaredLength)},
                 {QStringLiteral("declaredCrc"), hexText(facts.headerWords->declaredCrc)},
                 {QStringLiteral("declaredCrcComplement"), hexText(facts.headerWords->declaredCrcComplement)},
                 {QStringLiteral("valid"), headerWordsValid(*facts.headerWords, facts.length)}};
    }
    console.report(QStringLiteral("path"), path);
    console.report(QStringLiteral("length"), facts.length);
    console.report(QStringLiteral("crc"), hexText(facts.crc));
    console.report(QStringLiteral("headerWords"), orNull(facts.headerWords.has_value(), words));
    console.report(QStringLiteral("uiCrc"), hexText(facts.uiCrc));
}

void printImage(Console &console, const QString &path, const ImageFacts &facts)
{
    console.line(QStringLiteral("path:%1").arg(path));
    console.line(QStringLiteral("length:%1").arg(lengthText(facts.length)));
    console.line(QStringLiteral("crc:%1").arg(hexText(facts.crc)));
    if (facts.headerWords) {
        const ImageHeaderWords &words = *facts.headerWords;
        // What the image declares of itself in its header words.
        console.line(QStringLiteral("declared_length:%1").arg(lengthText(words.declaredLength)));
        console.line(QStringLiteral("declared_crc:%1").arg(hexText(words.declaredCrc)));
        console.line(QStringLiteral("declared_crc_complement:%1").arg(hexText(words.declaredCrcComplement)));
        console.line(QStringLiteral("header_words:%1")
                         .arg(headerWordsValid(words, facts.length) ? QStringLiteral("valid")
                                                                    : QStringLiteral("invalid")));
    } else {
        console.line(QStringLiteral("header_words:none (shorter than 384 bytes)"));
    }
    // ui_crc and the window's log line describe the file as the new image of a package.
    console.line(QStringLiteral("ui_crc_as_new_image:%1").arg(hexText(facts.uiCrc)));
    console.line(QStringLiteral("window_log_as_new_image:%1").arg(newImageLogLine(facts.crc, facts.uiCrc)));
}

int runImage(const QCommandLineParser &parser, Console &console)
{
    const QString path = positional(parser);
    // A scan failure becomes an exit code through console.error before anything about the image is
    // reported.
    const Result<ImageFacts> facts = scanImage(path);
    if (!facts.ok()) {
        return console.error(facts.status());
    }
    // Both reports run: report writes only in JSON mode and line only outside it (and not when
    // quiet), so just one form appears.
    reportImage(console, path, facts.value());
    printImage(console, path, facts.value());
    return exitSuccess;
}

int runSizes(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("sizes");
    // sizes needs both images and takes no positional argument.
    const QString missing = missingOption(parser, command, {newOption, oldOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing, command);
    }
    const QString newPath = parser.value(newOption);
    // One call gives the sizes of every kind, the new image's length, whether the images agree and
    // any delta failure.
    const Result<KindSizes> sizes = packageSizesOfEachKind(newPath, parser.value(oldOption));
    if (!sizes.ok()) {
        return console.error(sizes.status());
    }
    const qint64 newLength = sizes.value().newLength;
    console.report(QStringLiteral("newImage"), fileJson(newPath, newLength));
    console.report(QStringLiteral("oldImage"), fileJson(parser.value(oldOption)));
    // Negative field widths left-align each heading, padded to 10, 8 and 14 characters, so the
    // columns line up with the rows the kind modules print.
    console.line(QStringLiteral("%1 %2 %3 %4")
                     .arg(QStringLiteral("block_size"), -10)
                     .arg(QStringLiteral("records"), -8)
                     .arg(QStringLiteral("package_bytes"), -14)
                     .arg(QStringLiteral("share_of_new_image")));
    QJsonArray rows;
    // noSmaller is filled by the block rows and read by the note below; rows collects each kind's
    // JSON row.
    QStringList noSmaller;
    for (const KindSize &size : sizes.value().sizes) {
        // Each size is one of the two kinds; block rows may add to noSmaller, delta rows only add
        // to rows.
        byKind(
            size,
            [&](const PackageSize &blocks) {
                blockcommands::reportSize(console, blocks, newLength, rows, noSmaller);
            },
            [&](const delta::DeltaSize &delta) {
                deltacommands::reportSize(console, delta, newLength, rows);
            });
    }
    // When the images agree, the rows are still reported, but the command ends with
    // exitNothingToPackage before deltaProblem is looked at, so a delta failure does not turn this
    // outcome into an error.
    if (sizes.value().imagesAgree) {
        console.report(QStringLiteral("sizes"), rows);
        console.note(QStringLiteral("nothing to package: the images agree over the new image's length."));
        return exitNothingToPackage;
    }
    // A delta failure fails the whole command; the rows were already printed as text but never
    // reach the JSON report's sizes.
    if (!sizes.value().deltaProblem.ok()) {
        return console.error(sizes.value().deltaProblem);
    }
    console.report(QStringLiteral("sizes"), rows);
    // E.g. with items a and b in noSmaller the note reads "at a or b the package is no smaller
    // than the new image (…)".
    if (!noSmaller.isEmpty()) {
        console.note(QStringLiteral("at %1 the package is no smaller than the new image (%2 bytes): sending "
                                    "the whole image would cost no more.")
                         .arg(spokenList(noSmaller))
                         .arg(newLength));
    }
    return exitSuccess;
}

} // namespace

// newImage and oldImage are built once and shared: diff and sizes take both, verify and apply take
// oldImage, and verify gives --new its own help text. The diff options run: files, block options,
// manifest and kind, then delta and signing options; each command lists the exit codes it can
// return, and the signing commands follow the six built here.
QList<Command> commands()
{
    const QCommandLineOption newImage = fileOption(newOption, QStringLiteral("The new image."));
    const QCommandLineOption oldImage = fileOption(oldOption, QStringLiteral("The old image."));
    return QList<Command>{
               {QStringLiteral("diff"),
                QStringLiteral(
                    "Write the package that turns OLD into NEW, of NEW's blocks that differ from OLD's as "
                    "the "
                    "window does, or with --kind delta a compact byte-level delta; and verify it."),
                QString(),
                QString(),
                QList<QCommandLineOption>{newImage, oldImage,
                                          fileOption(outputOption, QStringLiteral("The package to write."))}
                    + blockcommands::diffOptions()
                    + QList<QCommandLineOption>{fileOption(
                                                    manifestOption,
                                                    QStringLiteral("Also write a JSON manifest: the kind, "
                                                                   "both images' and the package's "
                                                                   "lengths, CRCs and SHA-256, the image a "
                                                                   "device holds afterwards, the block "
                                                                   "size and record count or the delta "
                                                                   "kind's mode, erase unit and segment "
                                                                   "count, and the tool version.")),
                                                kindOptionOfDiff()}
                    + deltacommands::diffOptions() + signingcommands::diffOptions(),
                {exitSuccess, exitNothingToPackage, exitUsage, exitFileAccess, exitBlankedOnDevice,
                 exitOutputLost, exitStopped},
                runDiff},
               {QStringLiteral("verify"),
                QStringLiteral("Check a package as a device does and more, laid over OLD and, with --new, "
                               "against NEW; with "
                               "--public, its owner's signature first."),
                QStringLiteral("PKG"),
                QStringLiteral("The package to check."),
                QList<QCommandLineOption>{
                    oldImage,
                    fileOption(newOption, QStringLiteral("The new image the result must equal (optional)."))}
                    + signingcommands::verifyOptions(),
                {exitSuccess, exitUsage, exitFileAccess, exitInvalidPackage, exitUnconfirmed,
                 exitBlankedOnDevice},
                runVerify},
               {QStringLiteral("apply"),
                QStringLiteral(
                    "Lay a package over OLD as a device does; write the new image whole or not at all."),
                QStringLiteral("PKG"),
                QStringLiteral("The package to apply."),
                {oldImage, fileOption(outputOption, QStringLiteral("The new image to write."))},
                {exitSuccess, exitUsage, exitFileAccess, exitInvalidPackage, exitUnconfirmed, exitOutputLost,
                 exitStopped},
                runApply},
               {QStringLiteral("inspect"),
                QStringLiteral("Print a package's header, records, block size, share carried and every "
                               "check's verdict."),
                QStringLiteral("PKG"),
                QStringLiteral("The package to inspect."),
                {},
                {exitSuccess, exitUsage, exitFileAccess, exitInvalidPackage},
                runInspect},
               {QStringLiteral("image"),
                QStringLiteral(
                    "Print an image's length, CRC, header words and UI CRC, as the window shows them."),
                QStringLiteral("FILE"),
                QStringLiteral("The image."),
                {},
                {exitSuccess, exitUsage, exitFileAccess},
                runImage},
               {QStringLiteral("sizes"),
                QStringLiteral(
                    "Print the record count, package length and share of NEW at each block size (from one "
                    "pass), and the delta kind's package length in place and for two slots."),
                QString(),
                QString(),
                {newImage, oldImage},
                {exitSuccess, exitNothingToPackage, exitUsage, exitFileAccess},
                runSizes},
           }
           + signingcommands::commands();
}
