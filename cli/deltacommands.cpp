#include "deltacommands.h"

#include "commandparts.h"
#include "signingcommands.h"

#include "delta/deltafiles.h"
#include "delta/deltamodel.h"
#include "image/hextext.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace brenvik;
using namespace brenvik::delta;
using namespace commandparts;

namespace deltacommands {

namespace {

const QString kindOption = QStringLiteral("kind");
const QString twoSlotOption = QStringLiteral("two-slot");
const QString eraseUnitOption = QStringLiteral("erase-unit");
constexpr quint32 defaultEraseUnit = 4096;

QString modeText(DeltaMode mode)
{
    return mode == DeltaMode::inPlace ? QStringLiteral("in place") : QStringLiteral("two slots");
}

QString modeName(DeltaMode mode)
{
    return mode == DeltaMode::inPlace ? QStringLiteral("inPlace") : QStringLiteral("twoSlots");
}

// The RAM a decoder needs besides its own few dozen bytes: the model and the
// window, and in stream mode the relocation map.
qint64 decoderBytes(const DeltaHeader &header, bool stream)
{
    return static_cast<qint64>(header.modelBytes) + header.windowBytes
           + (stream ? static_cast<qint64>(header.relocationCount) * relocationEntrySize : 0);
}

QString relocationText(const DeltaHeader &header)
{
    QStringList parts;
    if ((header.flags & relocateBranches) != 0) {
        parts.append(QStringLiteral("branches"));
    }
    if ((header.flags & relocatePointers) != 0) {
        parts.append(QStringLiteral("pointers (image at %1)").arg(hexText(header.imageBase)));
    }
    return parts.isEmpty() ? QStringLiteral("none")
                           : parts.join(QStringLiteral(", "))
                                 + QStringLiteral(" through %1 entries").arg(header.relocationCount);
}

QJsonObject headerJson(const DeltaHeader &header)
{
    return {{QStringLiteral("mode"), modeName(header.mode)},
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

// What a device needs for the package, in one line.
QString needsText(const DeltaHeader &header)
{
    return QStringLiteral(
               "%1, erase unit %2 bytes, %3 scratch unit(s), decoder RAM %4 bytes (%5 in stream mode)")
        .arg(modeText(header.mode))
        .arg(header.eraseUnit)
        .arg(header.scratchUnits)
        .arg(decoderBytes(header, false))
        .arg(decoderBytes(header, true));
}

} // namespace

QList<QCommandLineOption> diffOptions()
{
    return {QCommandLineOption(
                kindOption,
                QStringLiteral("The kind of package: blocks (default; the window's kind) or delta "
                               "(a compact byte-level delta for a device that applies it in place, "
                               "or with --two-slot into a second slot)."),
                QStringLiteral("KIND"), QStringLiteral("blocks")),
            QCommandLineOption(
                twoSlotOption,
                QStringLiteral("Delta kind: for a device that writes a second slot while the first "
                               "keeps the old image.")),
            QCommandLineOption(
                eraseUnitOption,
                QStringLiteral("Delta kind: the flash erase unit of the slot the new image is written "
                               "to, in bytes, a power of two from 256 to 16777216 (default 4096)."),
                QStringLiteral("BYTES"))};
}

bool wantsDelta(const QCommandLineParser &parser)
{
    return parser.value(kindOption) == QLatin1String("delta");
}

QString diffOptionProblem(const QCommandLineParser &parser, bool blockSizeGiven)
{
    const QString kind = parser.value(kindOption);
    if (kind != QLatin1String("blocks") && kind != QLatin1String("delta")) {
        return QStringLiteral("--kind must be blocks or delta, not \"%1\"").arg(kind);
    }
    if (kind == QLatin1String("blocks") && (parser.isSet(twoSlotOption) || parser.isSet(eraseUnitOption))) {
        return QStringLiteral("--two-slot and --erase-unit are for --kind delta");
    }
    if (kind == QLatin1String("delta") && blockSizeGiven) {
        return QStringLiteral("--block-size is for the block kind; the delta kind takes --erase-unit");
    }
    if (parser.isSet(eraseUnitOption)) {
        bool number = false;
        const quint32 unit = parser.value(eraseUnitOption).toUInt(&number);
        if (!number || unit < smallestEraseUnit || unit > largestEraseUnit || (unit & (unit - 1)) != 0) {
            return QStringLiteral("--erase-unit must be a power of two from %1 to %2 bytes, not \"%3\"")
                .arg(smallestEraseUnit)
                .arg(largestEraseUnit)
                .arg(parser.value(eraseUnitOption));
        }
    }
    return QString();
}

int runDiff(const QCommandLineParser &parser, Console &console)
{
    DeltaRequest request;
    request.newPath = parser.value(newOption);
    request.oldPath = parser.value(oldOption);
    request.packagePath = parser.value(outputOption);
    request.manifestPath = parser.value(manifestOption);
    request.signing = signingcommands::signingRequest(parser);
    request.options.mode = parser.isSet(twoSlotOption) ? DeltaMode::twoSlots : DeltaMode::inPlace;
    request.options.eraseUnit =
        parser.isSet(eraseUnitOption) ? parser.value(eraseUnitOption).toUInt() : defaultEraseUnit;
    ConsoleRunObserver observer(console, request.packagePath, 0);
    const Result<DeltaMade> made = makeDeltaPackage(request, observer);
    if (!made.ok()) {
        return console.error(made.status());
    }
    console.report(QStringLiteral("kind"), QStringLiteral("delta"));
    console.report(QStringLiteral("newImage"), fileJson(request.newPath));
    console.report(QStringLiteral("oldImage"), fileJson(request.oldPath));
    if (made.value().identical) {
        console.report(QStringLiteral("package"), QJsonValue());
        console.report(QStringLiteral("header"), QJsonValue());
        console.note(QStringLiteral("nothing to package: the new image equals the old one, so no package was "
                                    "written."));
        return exitNothingToPackage;
    }
    console.outputsInPlace();
    const DeltaHeader &header = made.value().package.header;
    const auto packageLength = static_cast<qint64>(made.value().package.bytes.size());
    console.report(QStringLiteral("package"), fileJson(request.packagePath, packageLength));
    console.report(QStringLiteral("header"), headerJson(header));
    console.report(QStringLiteral("manifest"),
                   orNull(!request.manifestPath.isEmpty(), fileJson(request.manifestPath)));
    console.line(QStringLiteral("%1: delta package of %2 bytes (%3 of the new image's %4), %5 segments")
                     .arg(request.packagePath)
                     .arg(packageLength)
                     .arg(shareText(packageLength, header.newLength))
                     .arg(header.newLength)
                     .arg(header.segmentCount));
    console.line(QStringLiteral("device: ") + needsText(header));
    signingcommands::reportSigned(console, request.packagePath, made.value().statement);
    return exitSuccess;
}

int runVerify(const QString &packagePath, const QString &oldPath, const std::optional<QString> &newPath,
              Console &console)
{
    console.report(QStringLiteral("kind"), QStringLiteral("delta"));
    const Result<DeltaVerification> verified = verifyDeltaFiles(packagePath, oldPath, newPath);
    if (!verified.ok()) {
        return console.error(verified.status());
    }
    const DeltaHeader &header = verified.value().header;
    console.report(QStringLiteral("valid"), true);
    console.report(QStringLiteral("header"), headerJson(header));
    console.report(QStringLiteral("result"),
                   QJsonObject{{QStringLiteral("length"), static_cast<qint64>(header.newLength)},
                               {QStringLiteral("crc"), hexText(verified.value().newCrc)},
                               {QStringLiteral("headerWordsOnDevice"), QJsonValue()},
                               {QStringLiteral("resultCheckable"), true},
                               {QStringLiteral("equalsNew"), orNull(newPath.has_value(), true)}});
    console.line(QStringLiteral("%1: valid delta package, %2 segments; over %3 it gives %4")
                     .arg(packagePath)
                     .arg(header.segmentCount)
                     .arg(oldPath, newPath ? *newPath
                                           : QStringLiteral("an image of %1 bytes with CRC %2")
                                                 .arg(header.newLength)
                                                 .arg(hexText(verified.value().newCrc))));
    return exitSuccess;
}

int runApply(const QString &packagePath, const QString &oldPath, const QString &outputPath, Console &console)
{
    console.report(QStringLiteral("kind"), QStringLiteral("delta"));
    const Result<DeltaVerification> applied =
        applyDeltaFile(packagePath, oldPath, outputPath, [&console] { return console.stopRequested(); });
    if (!applied.ok()) {
        return console.error(applied.status());
    }
    console.outputsInPlace();
    const DeltaHeader &header = applied.value().header;
    console.report(QStringLiteral("header"), headerJson(header));
    console.report(QStringLiteral("output"), fileJson(outputPath, header.newLength, applied.value().newCrc));
    console.line(QStringLiteral("%1: %2 bytes, CRC %3")
                     .arg(outputPath)
                     .arg(header.newLength)
                     .arg(hexText(applied.value().newCrc)));
    return exitSuccess;
}

int runInspect(const QString &path, Console &console)
{
    const Result<DeltaReading> reading = readDeltaPackageFile(path);
    if (!reading.ok()) {
        return console.error(reading.status());
    }
    const DeltaPackage &package = reading.value().package;
    const std::optional<DeltaCheck> failed = reading.value().failedCheck;
    const bool headerKnown = !failed || *failed > DeltaCheck::headerFields;
    console.report(QStringLiteral("kind"), QStringLiteral("delta"));
    console.report(QStringLiteral("path"), path);
    console.report(QStringLiteral("fileLength"), static_cast<qint64>(package.bytes.size()));
    console.report(QStringLiteral("header"), orNull(headerKnown, headerJson(package.header)));
    console.line(QStringLiteral("package:%1").arg(path));
    console.line(QStringLiteral("kind:delta"));
    console.line(QStringLiteral("length:%1").arg(package.bytes.size()));
    if (headerKnown) {
        const DeltaHeader &header = package.header;
        console.line(QStringLiteral("old_image:%1 bytes, CRC of the units read %2")
                         .arg(header.oldLength)
                         .arg(hexText(header.oldCrc)));
        console.line(
            QStringLiteral("new_image:%1 bytes, CRC %2").arg(header.newLength).arg(hexText(header.newCrc)));
        console.line(QStringLiteral("device:") + needsText(header));
        console.line(QStringLiteral("relocation:") + relocationText(header));
        console.line(QStringLiteral("segments:%1 of %2 pieces of %3 bytes (the others kept)")
                         .arg(header.segmentCount)
                         .arg(package.pieceCount())
                         .arg(header.segmentBytes));
    }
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
        console.line(
            QStringLiteral("  %1  %2  %3  coded %4%5")
                .arg(hexText(package.pieceOffset(fields.index)))
                .arg(hexText(package.pieceLength(fields.index)))
                .arg(hexText(fields.outputCrc))
                .arg(fields.codedLength)
                .arg((fields.flags & savesOwnUnit) != 0 ? QStringLiteral("  saves its unit") : QString()));
    }
    console.report(QStringLiteral("segments"), segments);
    QJsonArray checks;
    console.line(QStringLiteral("checks:"));
    for (const DeltaCheck check : deltaChecks) {
        const CheckVerdict verdict = verdictInOrder(check, failed);
        checks.append(QJsonObject{{QStringLiteral("name"), deltaCheckName(check)},
                                  {QStringLiteral("verdict"), verdictName(verdict)}});
        console.line(QStringLiteral("  %1 %2").arg(deltaCheckName(check), -20).arg(verdictName(verdict)));
    }
    console.report(QStringLiteral("checks"), checks);
    const Status &problem = reading.value().problem;
    console.report(QStringLiteral("valid"), problem.ok());
    console.report(QStringLiteral("problem"), orNull(!problem.ok(), problem.message()));
    return problem.ok() ? exitSuccess : console.error(problem);
}

std::optional<int> reportSizes(const QString &newPath, const QString &oldPath, qint64 newLength,
                               QJsonArray &rows, Console &console)
{
    const Result<std::vector<uchar>> oldImage = readDeltaImage(oldPath, QStringLiteral("the old image"));
    const Result<std::vector<uchar>> newImage = readDeltaImage(newPath, QStringLiteral("the new image"));
    if (!oldImage.ok() || !newImage.ok()) {
        return console.error(oldImage.ok() ? newImage.status() : oldImage.status());
    }
    for (const DeltaMode mode : {DeltaMode::inPlace, DeltaMode::twoSlots}) {
        DeltaOptions options;
        options.mode = mode;
        const Result<std::vector<uchar>> package = encodeDelta(oldImage.value(), newImage.value(), options);
        if (!package.ok()) {
            return console.error(package.status());
        }
        const auto length = static_cast<qint64>(package.value().size());
        const QString label =
            mode == DeltaMode::inPlace ? QStringLiteral("delta") : QStringLiteral("delta-2slot");
        rows.append(
            QJsonObject{{QStringLiteral("kind"), QStringLiteral("delta")},
                        {QStringLiteral("deltaMode"), modeName(mode)},
                        {QStringLiteral("blockSize"), QJsonValue()},
                        {QStringLiteral("recordCount"), QJsonValue()},
                        {QStringLiteral("packageLength"), length},
                        {QStringLiteral("shareOfNewImage"),
                         orNull(newLength > 0, static_cast<double>(length) / static_cast<double>(newLength))},
                        {QStringLiteral("noSmallerThanNewImage"), length >= newLength}});
        console.line(QStringLiteral("%1 %2 %3 %4")
                         .arg(label, -10)
                         .arg(QStringLiteral("-"), -8)
                         .arg(length, -14)
                         .arg(shareText(length, newLength)));
    }
    return std::nullopt;
}

} // namespace deltacommands
