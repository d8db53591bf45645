/*
 * Supplies the delta kind's part of brenvik-cli: it declares diff's --two-slot and --erase-unit
 * options, checks them against the chosen kind, turns them into encoder options, and reports each
 * command's outcome for a delta package. Each report function takes a result the command has
 * already computed and sets fields of the Console's JSON report as well as printing result lines,
 * so under --json the same facts land in one object. reportDiff and reportApply call
 * outputsInPlace once their files exist, which changes how Console::finish reads a later stop
 * signal or a stdout that cannot be written. Every report function except reportSize returns the
 * exit code for its command to end with.
 */
#include "deltacommands.h"

#include "commandparts.h"
#include "signingcommands.h"

#include "image/hextext.h"

#include <QJsonObject>

using namespace brenvik;
using namespace brenvik::delta;
using namespace commandparts;

namespace deltacommands {

namespace {

// The option names are used both to declare the options and to read them back from the parser; the
// usage messages spell "--two-slot" and "--erase-unit" as literals, so a rename must change those
// texts too.
const QString twoSlotOption = QStringLiteral("two-slot");
const QString eraseUnitOption = QStringLiteral("erase-unit");
// Used by deltaOptions when --erase-unit is not given; the help text in diffOptions states this
// default and the allowed range as literals, which must be kept in step with this value,
// smallestEraseUnit and largestEraseUnit.
constexpr quint32 defaultEraseUnit = 4096;

// Puts every header field into the report: the two relocation flags become separate booleans by
// testing their bits, CRCs and the image base become hex text, and numbers are cast to qint64 so
// QJsonValue takes them through its 64-bit integer constructor.
QJsonObject headerJson(const DeltaHeader &header)
{
    return {{QStringLiteral("mode"), deltaModeName(header.mode)},
            {QStringLiteral("relocatesBranches"), (header.flags & relocateBranches) != 0},
            {QStringLiteral("relocatesPointers"), (header.flags & relocatePointers) != 0},
            {QStringLiteral("oldLength"), static_cast<qint64>(header.oldLength)},
            {QStringLiteral("oldCrc"), hexText(header.oldCrc)},
            {QStringLiteral("keptCrc"), hexText(header.keptCrc)},
            {QStringLiteral("newLength"), static_cast<qint64>(header.newLength)},
            {QStringLiteral("newCrc"), hexText(header.newCrc)},
            {QStringLiteral("eraseUnit"), static_cast<qint64>(header.eraseUnit)},
            {QStringLiteral("segmentBytes"), static_cast<qint64>(header.segmentBytes)},
            {QStringLiteral("windowBytes"), static_cast<qint64>(header.windowBytes)},
            {QStringLiteral("modelBytes"), static_cast<qint64>(header.modelBytes)},
            {QStringLiteral("scratchUnits"), static_cast<qint64>(header.scratchUnits)},
            {QStringLiteral("imageBase"), hexText(header.imageBase)},
            {QStringLiteral("readUnitCount"), static_cast<qint64>(header.readUnitCount)},
            {QStringLiteral("relocationCount"), static_cast<qint64>(header.relocationCount)},
            {QStringLiteral("segmentCount"), static_cast<qint64>(header.segmentCount)},
            {QStringLiteral("packageLength"), static_cast<qint64>(header.packageLength)}};
}

// Returns an empty string when --erase-unit holds an acceptable value, else the usage message.
QString eraseUnitProblem(const QCommandLineParser &parser)
{
    bool number = false;
    const quint32 unit = parser.value(eraseUnitOption).toUInt(&number);
    // toUInt's flag refuses text that is not an unsigned number. The power-of-two test clears the
    // lowest set bit: 4096 & 4095 is 0x1000 & 0x0FFF, which is 0, so it passes, while 4100 & 4099
    // leaves a bit set and fails.
    if (number && unit >= smallestEraseUnit && unit <= largestEraseUnit && (unit & (unit - 1)) == 0) {
        return QString();
    }
    // Quotes the option's text as typed, not the parsed number, so the user sees exactly what was
    // refused.
    return QStringLiteral("--erase-unit must be a power of two from %1 to %2 bytes, not \"%3\"")
        .arg(smallestEraseUnit)
        .arg(largestEraseUnit)
        .arg(parser.value(eraseUnitOption));
}

// One object per segment; its offset and length come from the package's pieceOffset and
// pieceLength for the segment's index, while the CRC, coded length and flag come from the
// segment's own header.
QJsonArray segmentsJson(const DeltaPackage &package)
{
    QJsonArray segments;
    for (const DeltaSegment &segment : package.segments) {
        const SegmentHeader &fields = segment.header;
        segments.append(
            QJsonObject{{QStringLiteral("index"), static_cast<qint64>(fields.index)},
                        {QStringLiteral("offset"), static_cast<qint64>(package.pieceOffset(fields.index))},
                        {QStringLiteral("length"), static_cast<qint64>(package.pieceLength(fields.index))},
                        {QStringLiteral("crc"), hexText(fields.outputCrc)},
                        {QStringLiteral("codedLength"), static_cast<qint64>(fields.codedLength)},
                        {QStringLiteral("savesOwnUnit"), (fields.flags & savesOwnUnit) != 0}});
    }
    return segments;
}

} // namespace

// --two-slot is a plain flag; --erase-unit takes a value shown as BYTES in the help.
QList<QCommandLineOption> diffOptions()
{
    return {QCommandLineOption(
                twoSlotOption,
                QStringLiteral("Delta kind: for a device that writes a second slot while the first "
                               "keeps the old image.")),
            QCommandLineOption(
                eraseUnitOption,
                QStringLiteral("Delta kind: the flash erase unit of the slot the new image is written "
                               "to, in bytes, a power of two from 256 to 16777216 (default 4096)."),
                QStringLiteral("BYTES"))};
}

QString diffOptionProblem(const QCommandLineParser &parser, PackageKind kind)
{
    // Either option with a kind other than delta is refused before the value is looked at, so a
    // bad --erase-unit under another kind reports the kind, not the value.
    if (kind != PackageKind::delta && (parser.isSet(twoSlotOption) || parser.isSet(eraseUnitOption))) {
        return QStringLiteral("--two-slot and --erase-unit are for --kind delta");
    }
    // Only a given --erase-unit is checked; the default is not.
    return parser.isSet(eraseUnitOption) ? eraseUnitProblem(parser) : QString();
}

// Expects diffOptionProblem to have passed: the value is read here without a check, and toUInt
// gives 0 for text that is not a number. The mode is in-place unless --two-slot is set.
DeltaOptions deltaOptions(const QCommandLineParser &parser)
{
    DeltaOptions options;
    options.mode = parser.isSet(twoSlotOption) ? DeltaMode::twoSlots : DeltaMode::inPlace;
    options.eraseUnit =
        parser.isSet(eraseUnitOption) ? parser.value(eraseUnitOption).toUInt() : defaultEraseUnit;
    return options;
}

int reportDiff(Console &console, const PackageRequest &request, const DeltaMade &made)
{
    console.report(QStringLiteral("kind"), packageKindName(PackageKind::delta));
    console.report(QStringLiteral("newImage"), fileJson(request.newPath));
    console.report(QStringLiteral("oldImage"), fileJson(request.oldPath));
    // An identical pair writes no package: package and header are still set, to null, so the JSON
    // keys exist either way. outputsInPlace is not called, so a stop signal still means no file
    // was changed, and the command exits with exitNothingToPackage.
    if (made.identical) {
        console.report(QStringLiteral("package"), QJsonValue());
        console.report(QStringLiteral("header"), QJsonValue());
        console.note(QStringLiteral("nothing to package: the new image equals the old one, so no package was "
                                    "written."));
        return exitNothingToPackage;
    }
    // From here the package has been written, so a result line that then cannot be written makes
    // Console::finish return 8 instead of 3, and a stop signal no longer claims that no file
    // changed.
    console.outputsInPlace();
    const DeltaHeader &header = made.package.header;
    // The length is taken from the package bytes held in memory, which is what the file received.
    const auto packageLength = static_cast<qint64>(made.package.bytes.size());
    console.report(QStringLiteral("package"), fileJson(request.packagePath, packageLength));
    console.report(QStringLiteral("header"), headerJson(header));
    // The manifest field is null when no manifest path was asked for.
    console.report(QStringLiteral("manifest"),
                   orNull(!request.manifestPath.isEmpty(), fileJson(request.manifestPath)));
    // The share compares the package's length with the new image's: a 1200-byte package for a
    // 4800-byte image is passed to shareText as 1200 over 4800.
    console.line(QStringLiteral("%1: delta package of %2 bytes (%3 of the new image's %4), %5 segments")
                     .arg(request.packagePath)
                     .arg(packageLength)
                     .arg(shareText(packageLength, header.newLength))
                     .arg(header.newLength)
                     .arg(header.segmentCount));
    console.line(QStringLiteral("device: ") + deviceNeedsText(header));
    // Adds the signature field (null when unsigned) and, for a signed package, its result line.
    signingcommands::reportSigned(console, request.packagePath, made.statement);
    return exitSuccess;
}

// Sets "valid" to true unconditionally, so it is meant for a package that has passed verification;
// the caller handles failures.
int reportVerify(Console &console, const QString &packagePath, const QString &oldPath,
                 const std::optional<QString> &newPath, const DeltaVerification &verified)
{
    const DeltaHeader &header = verified.header;
    console.report(QStringLiteral("valid"), true);
    console.report(QStringLiteral("header"), headerJson(header));
    // equalsNew is true only when a new image was given to compare with, else null;
    // headerWordsOnDevice is always null for this kind.
    console.report(QStringLiteral("result"),
                   QJsonObject{{QStringLiteral("length"), static_cast<qint64>(header.newLength)},
                               {QStringLiteral("crc"), hexText(verified.newCrc)},
                               {QStringLiteral("headerWordsOnDevice"), QJsonValue()},
                               {QStringLiteral("resultCheckable"), true},
                               {QStringLiteral("equalsNew"), orNull(newPath.has_value(), true)}});
    // After %1 and %2 are filled, the two-string arg fills %3 with the old path and %4 with the
    // new path when given, or else a description of the result by its length and CRC.
    console.line(QStringLiteral("%1: valid delta package, %2 segments; over %3 it gives %4")
                     .arg(packagePath)
                     .arg(header.segmentCount)
                     .arg(oldPath, newPath ? *newPath
                                           : QStringLiteral("an image of %1 bytes with CRC %2")
                                                 .arg(header.newLength)
                                                 .arg(hexText(verified.newCrc))));
    return exitSuccess;
}

int reportApply(Console &console, const QString &outputPath, const DeltaVerification &applied)
{
    // Called before any line is printed, so a line that cannot be written after the output exists
    // ends as exit 8.
    console.outputsInPlace();
    const DeltaHeader &header = applied.header;
    console.report(QStringLiteral("header"), headerJson(header));
    console.report(QStringLiteral("output"), fileJson(outputPath, header.newLength, applied.newCrc));
    console.line(QStringLiteral("%1: %2 bytes, CRC %3")
                     .arg(outputPath)
                     .arg(header.newLength)
                     .arg(hexText(applied.newCrc)));
    return exitSuccess;
}

int reportInspect(Console &console, const QString &path, const DeltaReading &reading)
{
    const DeltaPackage &package = reading.package;
    const std::optional<DeltaCheck> failed = reading.failedCheck;
    // Header fields are shown only when no check failed or the failed check comes after
    // headerFields in DeltaCheck's order; if headerFields itself or an earlier check failed, the
    // header is null in JSON and its lines are skipped. This depends on the enum's order.
    const bool headerKnown = !failed || *failed > DeltaCheck::headerFields;
    console.report(QStringLiteral("path"), path);
    console.report(QStringLiteral("fileLength"), static_cast<qint64>(package.bytes.size()));
    console.report(QStringLiteral("header"), orNull(headerKnown, headerJson(package.header)));
    // Segments are reported even for an invalid package, as an empty array when there are none.
    console.report(QStringLiteral("segments"), segmentsJson(package));
    console.line(QStringLiteral("package:%1").arg(path));
    console.line(QStringLiteral("kind:delta"));
    console.line(QStringLiteral("length:%1").arg(package.bytes.size()));
    if (headerKnown) {
        for (const QString &line : deltaHeaderLines(package)) {
            console.line(line);
        }
    }
    for (const DeltaSegment &segment : package.segments) {
        console.line(deltaSegmentLine(package, segment));
    }
    QJsonArray checks;
    console.line(QStringLiteral("checks:"));
    // Every check in deltaChecks is listed with a verdict from verdictInOrder, which judges it
    // against the check that failed, if any.
    for (const DeltaCheck check : deltaChecks) {
        const CheckVerdict verdict = verdictInOrder(check, failed);
        checks.append(QJsonObject{{QStringLiteral("name"), deltaCheckName(check)},
                                  {QStringLiteral("verdict"), verdictName(verdict)}});
        // The negative field width left-aligns the check name in 20 columns so the verdicts line
        // up.
        console.line(QStringLiteral("  %1 %2").arg(deltaCheckName(check), -20).arg(verdictName(verdict)));
    }
    console.report(QStringLiteral("checks"), checks);
    const Status &problem = reading.problem;
    console.report(QStringLiteral("valid"), problem.ok());
    console.report(QStringLiteral("problem"), orNull(!problem.ok(), problem.message()));
    // An invalid package is still printed in full before the single error line, whose exit code
    // the command returns.
    return problem.ok() ? exitSuccess : console.error(problem);
}

// Appends this mode's JSON row to rows and prints its line; the caller owns rows and prints the
// table's other rows.
void reportSize(Console &console, const DeltaSize &size, qint64 newLength, QJsonArray &rows)
{
    const qint64 length = size.packageLength;
    const QString label =
        size.mode == DeltaMode::inPlace ? QStringLiteral("delta") : QStringLiteral("delta-2slot");
    rows.append(
        QJsonObject{{QStringLiteral("kind"), packageKindName(PackageKind::delta)},
                    {QStringLiteral("deltaMode"), deltaModeName(size.mode)},
                    {QStringLiteral("blockSize"), QJsonValue()},
                    {QStringLiteral("recordCount"), QJsonValue()},
                    {QStringLiteral("packageLength"), length},
                    {QStringLiteral("shareOfNewImage"),
                     orNull(newLength > 0, static_cast<double>(length) / static_cast<double>(newLength))},
                    {QStringLiteral("noSmallerThanNewImage"), length >= newLength}});
    // Columns are left-aligned at widths 10, 8 and 14; the second column holds "-" because a delta
    // package has no block size.
    console.line(QStringLiteral("%1 %2 %3 %4")
                     .arg(label, -10)
                     .arg(QStringLiteral("-"), -8)
                     .arg(length, -14)
                     .arg(shareText(length, newLength)));
}

} // namespace deltacommands
