#include "commands.h"

#include "commandparts.h"
#include "deltacommands.h"
#include "signingcommands.h"

#include "blocks/diffrun.h"
#include "blocks/packageapply.h"
#include "blocks/packageinspection.h"
#include "blocks/packagesizes.h"
#include "blocks/record.h"
#include "image/hextext.h"
#include "image/imagescan.h"
#include "kinds/packagefile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brenvik;
using namespace commandparts;

namespace {

const QString blockSizeOption = QStringLiteral("block-size");

// The block sizes by label ("128K, 64K or 4K") and in bytes ("131072, 65536 or 4096").
QString blockSizeLabels()
{
    QStringList labels;
    for (const BlockSizeChoice &choice : blockSizeChoices) {
        labels.append(QString::fromLatin1(choice.label));
    }
    return spokenList(labels);
}

QString blockSizeBytes()
{
    QStringList bytes;
    for (const BlockSizeChoice &choice : blockSizeChoices) {
        bytes.append(QString::number(choice.bytes));
    }
    return spokenList(bytes);
}

QJsonObject headerJson(const PackageHeader &fields)
{
    return {{QStringLiteral("diffBlockLen"), static_cast<qint64>(fields.diffBlockLen)},
            {QStringLiteral("diffBlockCrc"), hexText(fields.diffBlockCrc)},
            {QStringLiteral("diffNum"), static_cast<qint64>(fields.diffNum)},
            {QStringLiteral("nFileLen"), static_cast<qint64>(fields.nFileLen)},
            {QStringLiteral("fileCrc"), hexText(fields.fileCrc)},
            {QStringLiteral("uiCrc"), hexText(fields.uiCrc)},
            {QStringLiteral("diffParaCrc"), hexText(fields.diffParaCrc)}};
}

// Warns, under --quiet too, that a device applying the package will hold
// 0xFF at bytes 372 to 383 where the new image holds other bytes, says what
// to do, and gives the exit code of that outcome.
int warnBlankedOnDevice(Console &console, const QString &oldPath, const QString &newPath)
{
    console.alert(
        QStringLiteral("warning: over %1 the package gives an image that %2. On Cortex-M firmware these "
                       "bytes lie in the interrupt vector table or in code, so the device would not run "
                       "%3 as built. The block kind suits only images whose bytes 372 to 383 hold valid "
                       "header words (or 0xFF), and this one does not: make a delta package (--kind delta), "
                       "which carries every byte.")
            .arg(oldPath, headerWordsNotCarriedText(newPath), newPath));
    return exitBlankedOnDevice;
}

// Why there is no package, in one line: the new image's bytes all equal the
// old image's at the same offsets.
QString nothingToPackageNote(const PassPlan &plan)
{
    QString note =
        QStringLiteral("nothing to package: the new image's %1 bytes equal the old image's bytes at "
                       "the same offsets, so no package was written")
            .arg(plan.newLength);
    if (plan.oldLength > plan.newLength) {
        note += QStringLiteral("; the old image is %1 bytes longer, and a device that keeps its image keeps "
                               "those bytes too")
                    .arg(plan.oldLength - plan.newLength);
    }
    return note + QLatin1Char('.');
}

void reportDiff(Console &console, const DiffRequest &request, const DiffOutcome &outcome)
{
    const PassPlan &plan = outcome.plan;
    console.report(QStringLiteral("kind"), QStringLiteral("blocks"));
    console.report(QStringLiteral("blockSize"), request.blockSize);
    console.report(QStringLiteral("recordCount"), outcome.diffNum);
    console.report(QStringLiteral("newImage"), fileJson(request.newPath, plan.newLength));
    console.report(QStringLiteral("oldImage"), fileJson(request.oldPath, plan.oldLength));
    console.report(QStringLiteral("manifest"),
                   orNull(!request.manifestPath.isEmpty() && outcome.header, fileJson(request.manifestPath)));
    if (!outcome.header) {
        console.report(QStringLiteral("package"), QJsonValue());
        console.report(QStringLiteral("header"), QJsonValue());
        console.report(QStringLiteral("deviceImage"), QJsonValue());
        return;
    }
    const PackageHeader &header = *outcome.header;
    console.report(QStringLiteral("package"),
                   fileJson(request.packagePath, packageHeaderSize + header.diffBlockLen));
    console.report(QStringLiteral("header"), headerJson(header));
    console.report(QStringLiteral("deviceImage"),
                   QJsonObject{{QStringLiteral("length"), outcome.deviceImage->length},
                               {QStringLiteral("crc"), hexText(outcome.deviceImage->crc)},
                               {QStringLiteral("equalsNew"), !outcome.headerWordsNotCarried}});
}

int runDiff(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("diff");
    QString problem = missingOption(parser, command, {newOption, oldOption, outputOption});
    if (problem.isEmpty()) {
        problem = deltacommands::diffOptionProblem(parser, parser.isSet(blockSizeOption));
    }
    if (problem.isEmpty()) {
        problem = signingcommands::diffOptionProblem(parser);
    }
    if (!problem.isEmpty()) {
        return console.usageError(problem, command);
    }
    signingcommands::reportSigned(console, parser.value(outputOption), std::nullopt);
    if (deltacommands::wantsDelta(parser)) {
        return deltacommands::runDiff(parser, console);
    }
    const QString sizeText = parser.value(blockSizeOption);
    const std::optional<qint64> blockSize = blockSizeForText(sizeText);
    if (!blockSize) {
        return console.usageError(QStringLiteral("--block-size must be %1 (or %2), not \"%3\"")
                                      .arg(blockSizeLabels(), blockSizeBytes(), sizeText),
                                  command);
    }
    DiffRequest request;
    request.newPath = parser.value(newOption);
    request.oldPath = parser.value(oldOption);
    request.packagePath = parser.value(outputOption);
    request.blockSize = *blockSize;
    request.manifestPath = parser.value(manifestOption);
    request.signing = signingcommands::signingRequest(parser);
    // The run refuses what the window refuses (images it cannot read, images of
    // 2 GiB or more, outputs it must not write), takes the header's CRCs from
    // the very bytes it packages, and reads the package back from storage
    // before it replaces the file at the package path.
    ConsoleRunObserver observer(console, request.packagePath,
                                QFileInfo(request.newPath).size() / request.blockSize);
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    if (!outcome.ok()) {
        return console.error(outcome.status());
    }
    if (outcome.value().header) {
        console.outputsInPlace();
    }
    reportDiff(console, request, outcome.value());
    if (!outcome.value().header) {
        console.note(nothingToPackageNote(outcome.value().plan));
        return exitNothingToPackage;
    }
    signingcommands::reportSigned(console, request.packagePath, outcome.value().statement);
    if (outcome.value().headerWordsNotCarried) {
        return warnBlankedOnDevice(console, request.oldPath, request.newPath);
    }
    return exitSuccess;
}

QString headerWordsName(HeaderWordsOnDevice headerWords)
{
    switch (headerWords) {
    case HeaderWordsOnDevice::untouched:
        return QStringLiteral("untouched");
    case HeaderWordsOnDevice::restored:
        return QStringLiteral("restored");
    case HeaderWordsOnDevice::notCarried:
        return QStringLiteral("notCarried");
    case HeaderWordsOnDevice::carried:
        return QStringLiteral("carried");
    }
    return QString();
}

// What a device holds at bytes 372 to 383 after a rebuild with this outcome.
HeaderWordsOnDevice headerWordsOnDevice(HeaderWordsOutcome outcome)
{
    switch (outcome) {
    case HeaderWordsOutcome::asLaid:
        return HeaderWordsOnDevice::untouched;
    case HeaderWordsOutcome::restored:
        return HeaderWordsOnDevice::restored;
    case HeaderWordsOutcome::carried:
        return HeaderWordsOnDevice::carried;
    case HeaderWordsOutcome::confirmedBlank:
    case HeaderWordsOutcome::unconfirmed:
        break;
    }
    return HeaderWordsOnDevice::notCarried;
}

// The image a package rebuilds, for the JSON report.
QJsonObject rebuiltJson(const QString &path, const RebuildOutcome &outcome)
{
    QJsonObject image = fileJson(path, outcome.header.nFileLen, outcome.crc);
    image.insert(QStringLiteral("headerWordsOnDevice"),
                 headerWordsName(headerWordsOnDevice(outcome.headerWords)));
    image.insert(QStringLiteral("resultCheckable"), outcome.headerWords != HeaderWordsOutcome::unconfirmed);
    return image;
}

// Says plainly what a rebuilt image's bytes 372 to 383 are, where that needs
// saying, and the exit code: a result whose CRC could not be checked is not a
// success, and its note shows under --quiet too.
int reportHeaderWords(Console &console, const RebuildOutcome &outcome)
{
    switch (outcome.headerWords) {
    case HeaderWordsOutcome::asLaid:
    case HeaderWordsOutcome::carried:
    case HeaderWordsOutcome::confirmedBlank:
        break;
    case HeaderWordsOutcome::restored:
        console.line(
            QStringLiteral("header words at bytes 372 to 383 restored from the package header: length "
                           "%1, CRC %2")
                .arg(outcome.header.nFileLen)
                .arg(hexText(outcome.header.uiCrc)));
        break;
    case HeaderWordsOutcome::unconfirmed:
        console.alert(
            QStringLiteral("unconfirmed: the package is sound, but the image it gives cannot be checked: "
                           "its CRC is %1, not file_crc %2, because it %3, and the package's header "
                           "does not tell what the new image holds there; nothing taken from the old "
                           "image is confirmed either. Pass --new NEW to verify to check it.")
                .arg(hexText(outcome.crc), hexText(outcome.header.fileCrc),
                     headerWordsNotCarriedText(QStringLiteral("the new image"))));
        return exitUnconfirmed;
    }
    return exitSuccess;
}

int runVerify(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("verify");
    QString problem = missingOption(parser, command, {oldOption});
    if (problem.isEmpty()) {
        problem = signingcommands::verifyOptionProblem(parser);
    }
    if (!problem.isEmpty()) {
        return console.usageError(problem, command);
    }
    const QString packagePath = positional(parser);
    const QString oldPath = parser.value(oldOption);
    const std::optional<QString> newPath =
        parser.isSet(newOption) ? std::optional<QString>(parser.value(newOption)) : std::nullopt;
    const bool deltaKind = PackageFile(packagePath).kind() == PackageKind::delta;
    console.report(QStringLiteral("package"), fileJson(packagePath));
    console.report(QStringLiteral("kind"), deltaKind ? QStringLiteral("delta") : QStringLiteral("blocks"));
    console.report(QStringLiteral("oldImage"), fileJson(oldPath));
    console.report(QStringLiteral("newImage"),
                   orNull(newPath.has_value(), fileJson(newPath.value_or(QString()))));
    console.report(QStringLiteral("valid"), false);
    console.report(QStringLiteral("result"), QJsonValue());
    // A device checks the owner's signature before it reads the package itself.
    if (const std::optional<int> refused =
            signingcommands::checkSignature(parser, packagePath, oldPath, console)) {
        return *refused;
    }
    if (deltaKind) {
        return deltacommands::runVerify(packagePath, oldPath, newPath, console);
    }
    const Result<Verification> verified = verifyPackageFiles(packagePath, oldPath, newPath);
    if (!verified.ok()) {
        return console.error(verified.status());
    }
    const RebuildOutcome &outcome = verified.value().rebuilt;
    QJsonObject result = rebuiltJson(QString(), outcome);
    result.remove(QStringLiteral("path"));
    result.insert(QStringLiteral("equalsNew"),
                  orNull(newPath.has_value(), !verified.value().headerWordsNotCarried));
    console.report(QStringLiteral("valid"), true);
    console.report(QStringLiteral("header"), headerJson(outcome.header));
    console.report(QStringLiteral("result"), result);
    const QString valid = QStringLiteral("%1: valid, %2 records; over %3 it gives ")
                              .arg(packagePath)
                              .arg(outcome.header.diffNum)
                              .arg(oldPath);
    if (!newPath) {
        console.line(valid + QStringLiteral("an image of %1 bytes").arg(outcome.header.nFileLen));
        return reportHeaderWords(console, outcome);
    }
    if (verified.value().headerWordsNotCarried) {
        console.line(valid + QStringLiteral("an image that ") + headerWordsNotCarriedText(*newPath));
        return warnBlankedOnDevice(console, oldPath, *newPath);
    }
    console.line(valid + *newPath);
    return exitSuccess;
}

int runApply(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("apply");
    const QString missing = missingOption(parser, command, {oldOption, outputOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing, command);
    }
    const QString packagePath = positional(parser);
    const QString outputPath = parser.value(outputOption);
    console.report(QStringLiteral("package"), fileJson(packagePath));
    console.report(QStringLiteral("oldImage"), fileJson(parser.value(oldOption)));
    console.report(QStringLiteral("output"), QJsonValue());
    if (PackageFile(packagePath).kind() == PackageKind::delta) {
        return deltacommands::runApply(packagePath, parser.value(oldOption), outputPath, console);
    }
    console.report(QStringLiteral("kind"), QStringLiteral("blocks"));
    const Result<RebuildOutcome> outcome = applyPackage(packagePath, parser.value(oldOption), outputPath,
                                                        [&console] { return console.stopRequested(); });
    if (!outcome.ok()) {
        return console.error(outcome.status());
    }
    console.outputsInPlace();
    console.report(QStringLiteral("header"), headerJson(outcome.value().header));
    console.report(QStringLiteral("output"), rebuiltJson(outputPath, outcome.value()));
    console.line(QStringLiteral("%1: %2 bytes, CRC %3")
                     .arg(outputPath)
                     .arg(outcome.value().header.nFileLen)
                     .arg(hexText(outcome.value().crc)));
    return reportHeaderWords(console, outcome.value());
}

// The share of the new image the records carry, as a fraction; none for an empty image.
std::optional<double> carriedShare(const PackageInspection &inspection)
{
    if (!inspection.header || inspection.header->nFileLen == 0) {
        return std::nullopt;
    }
    return static_cast<double>(inspection.carriedBytes) / inspection.header->nFileLen;
}

// What a device holds at bytes 372 to 383 after applying the package, in words.
QString headerWordsText(HeaderWordsOnDevice headerWords, const PackageHeader &header)
{
    switch (headerWords) {
    case HeaderWordsOnDevice::untouched:
        return QStringLiteral("no record carries them; the device keeps its own");
    case HeaderWordsOnDevice::restored:
        return QStringLiteral("the device restores them from the header (length %1, CRC %2)")
            .arg(header.nFileLen)
            .arg(hexText(header.uiCrc));
    case HeaderWordsOnDevice::notCarried:
        return QStringLiteral("the result %1; its CRC cannot be checked against file_crc")
            .arg(headerWordsNotCarriedText(QStringLiteral("the new image")));
    case HeaderWordsOnDevice::carried:
        return QStringLiteral("the record at offset 0 carries them (not as 0xFF); the device writes them as "
                              "carried");
    }
    return QString();
}

void reportInspection(Console &console, const QString &path, const PackageInspection &inspection)
{
    QJsonArray records;
    for (const RecordHeader &record : inspection.records) {
        records.append(QJsonObject{{QStringLiteral("offset"), static_cast<qint64>(record.offset)},
                                   {QStringLiteral("length"), static_cast<qint64>(record.length)},
                                   {QStringLiteral("crc"), hexText(record.crc)}});
    }
    QJsonArray checks;
    for (const CheckOutcome &check : inspection.checks) {
        checks.append(QJsonObject{{QStringLiteral("name"), packageCheckName(check.check)},
                                  {QStringLiteral("verdict"), verdictName(check.verdict)}});
    }
    const std::optional<double> share = carriedShare(inspection);
    const std::optional<HeaderWordsOnDevice> &words = inspection.headerWords;
    console.report(QStringLiteral("path"), path);
    console.report(QStringLiteral("fileLength"), inspection.fileLength);
    console.report(QStringLiteral("header"), orNull(inspection.header.has_value(),
                                                    headerJson(inspection.header.value_or(PackageHeader{}))));
    console.report(
        QStringLiteral("blockSize"),
        orNull(inspection.blockSize.has_value(), static_cast<qint64>(inspection.blockSize.value_or(0))));
    console.report(QStringLiteral("records"), records);
    console.report(QStringLiteral("carriedBytes"), inspection.carriedBytes);
    console.report(QStringLiteral("carriedShare"), orNull(share.has_value(), share.value_or(0)));
    console.report(QStringLiteral("checks"), checks);
    console.report(QStringLiteral("valid"), inspection.problem.ok());
    console.report(
        QStringLiteral("headerWordsOnDevice"),
        orNull(words.has_value(), headerWordsName(words.value_or(HeaderWordsOnDevice::untouched))));
    console.report(QStringLiteral("resultCheckable"),
                   orNull(words.has_value(), words != HeaderWordsOnDevice::notCarried));
    console.report(QStringLiteral("problem"), orNull(!inspection.problem.ok(), inspection.problem.message()));
}

void printInspection(Console &console, const QString &path, const PackageInspection &inspection)
{
    console.line(QStringLiteral("package:%1").arg(path));
    console.line(QStringLiteral("length:%1").arg(inspection.fileLength));
    if (inspection.header) {
        for (const QString &line : packageHeaderLogLines(*inspection.header)) {
            console.line(line);
        }
    }
    console.line(QStringLiteral("block_size:%1")
                     .arg(inspection.blockSize ? QString::number(*inspection.blockSize)
                                               : QStringLiteral("unknown (no whole block)")));
    console.line(QStringLiteral("records:%1").arg(inspection.records.size()));
    console.line(QStringLiteral("  %1  %2  %3")
                     .arg(QStringLiteral("offset"), -10)
                     .arg(QStringLiteral("length"), -10)
                     .arg(QStringLiteral("crc")));
    for (const RecordHeader &record : inspection.records) {
        console.line(QStringLiteral("  %1  %2  %3")
                         .arg(hexText(record.offset), hexText(record.length), hexText(record.crc)));
    }
    const std::optional<double> share = carriedShare(inspection);
    console.line(QStringLiteral("carried:%1 bytes%2")
                     .arg(inspection.carriedBytes)
                     .arg(share ? QStringLiteral(" of %1 (%2%)")
                                      .arg(inspection.header->nFileLen)
                                      .arg(*share * 100, 0, 'f', 1)
                                : QString()));
    if (inspection.headerWords) {
        console.line(QStringLiteral("header_words:%1")
                         .arg(headerWordsText(*inspection.headerWords, *inspection.header)));
    }
    console.line(QStringLiteral("checks:"));
    for (const CheckOutcome &check : inspection.checks) {
        console.line(QStringLiteral("  %1 %2")
                         .arg(packageCheckName(check.check), -20)
                         .arg(verdictName(check.verdict)));
    }
}

int runInspect(const QCommandLineParser &parser, Console &console)
{
    const QString path = positional(parser);
    if (PackageFile(path).kind() == PackageKind::delta) {
        return deltacommands::runInspect(path, console);
    }
    console.report(QStringLiteral("kind"), QStringLiteral("blocks"));
    const Result<PackageInspection> inspection = inspectPackage(path);
    if (!inspection.ok()) {
        return console.error(inspection.status());
    }
    reportInspection(console, path, inspection.value());
    printInspection(console, path, inspection.value());
    return inspection.value().problem.ok() ? exitSuccess : console.error(inspection.value().problem);
}

// A length in decimal and in hexadecimal, e.g. "279752 (0x000444C8)".
QString lengthText(qint64 length)
{
    return QStringLiteral("%1 (%2)").arg(length).arg(hexText(static_cast<quint32>(length)));
}

void reportImage(Console &console, const QString &path, const ImageFacts &facts)
{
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
    const Result<ImageFacts> facts = scanImage(path);
    if (!facts.ok()) {
        return console.error(facts.status());
    }
    reportImage(console, path, facts.value());
    printImage(console, path, facts.value());
    return exitSuccess;
}

int runSizes(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("sizes");
    const QString missing = missingOption(parser, command, {newOption, oldOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing, command);
    }
    const QString newPath = parser.value(newOption);
    const Result<std::vector<PackageSize>> sizes = packageSizes(newPath, parser.value(oldOption));
    if (!sizes.ok()) {
        return console.error(sizes.status());
    }
    const qint64 newLength = sizes.value().front().newLength;
    console.report(QStringLiteral("newImage"), fileJson(newPath, newLength));
    console.report(QStringLiteral("oldImage"), fileJson(parser.value(oldOption)));
    console.line(QStringLiteral("%1 %2 %3 %4")
                     .arg(QStringLiteral("block_size"), -10)
                     .arg(QStringLiteral("records"), -8)
                     .arg(QStringLiteral("package_bytes"), -14)
                     .arg(QStringLiteral("share_of_new_image")));
    QJsonArray rows;
    QStringList noSmaller;
    for (const PackageSize &size : sizes.value()) {
        const bool noSmallerThanImage = size.records > 0 && size.packageLength >= newLength;
        if (noSmallerThanImage) {
            noSmaller.append(blockSizeLabel(size.blockSize));
        }
        rows.append(QJsonObject{
            {QStringLiteral("kind"), QStringLiteral("blocks")},
            {QStringLiteral("deltaMode"), QJsonValue()},
            {QStringLiteral("blockSize"), size.blockSize},
            {QStringLiteral("recordCount"), size.records},
            {QStringLiteral("packageLength"), size.packageLength},
            {QStringLiteral("shareOfNewImage"),
             orNull(newLength > 0, static_cast<double>(size.packageLength) / static_cast<double>(newLength))},
            {QStringLiteral("noSmallerThanNewImage"), noSmallerThanImage}});
        console.line(QStringLiteral("%1 %2 %3 %4")
                         .arg(blockSizeLabel(size.blockSize), -10)
                         .arg(size.records, -8)
                         .arg(size.packageLength, -14)
                         .arg(shareText(size.packageLength, newLength)));
    }
    if (sizes.value().front().records == 0) {
        console.report(QStringLiteral("sizes"), rows);
        console.note(QStringLiteral("nothing to package: the images agree over the new image's length."));
        return exitNothingToPackage;
    }
    const std::optional<int> failed =
        deltacommands::reportSizes(newPath, parser.value(oldOption), newLength, rows, console);
    if (failed) {
        return *failed;
    }
    console.report(QStringLiteral("sizes"), rows);
    if (!noSmaller.isEmpty()) {
        console.note(QStringLiteral("at %1 the package is no smaller than the new image (%2 bytes): sending "
                                    "the whole image would cost no more.")
                         .arg(spokenList(noSmaller))
                         .arg(newLength));
    }
    return exitSuccess;
}

} // namespace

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
                QList<QCommandLineOption>{
                    newImage, oldImage, fileOption(outputOption, QStringLiteral("The package to write.")),
                    QCommandLineOption(blockSizeOption,
                                       QStringLiteral("Block size: %1 (default %2), or in bytes: %3.")
                                           .arg(blockSizeLabels(),
                                                QLatin1String(blockSizeChoices.front().label),
                                                blockSizeBytes()),
                                       QStringLiteral("SIZE"), QLatin1String(blockSizeChoices.front().label)),
                    fileOption(
                        manifestOption,
                        QStringLiteral(
                            "Also write a JSON manifest: the kind, both images' and the package's "
                            "lengths, CRCs and SHA-256, the image a device holds afterwards, the block "
                            "size and record count or the delta kind's mode, erase unit and segment "
                            "count, and the tool version."))}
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
