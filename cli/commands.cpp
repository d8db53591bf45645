#include "commands.h"

#include "stopsignals.h"

#include "image/hextext.h"
#include "image/imagescan.h"
#include "packager/diffrun.h"
#include "packager/packageapply.h"
#include "packager/packageinspection.h"
#include "packager/packagesizes.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brenvik;

namespace {

const QString newOption = QStringLiteral("new");
const QString oldOption = QStringLiteral("old");
const QString outputOption = QStringLiteral("output");
const QString blockSizeOption = QStringLiteral("block-size");
const QString manifestOption = QStringLiteral("manifest");
const QString jsonOption = QStringLiteral("json");

QCommandLineOption fileOption(const QString &name, const QString &description)
{
    return QCommandLineOption(name, description, QStringLiteral("FILE"));
}

// The first of the named options that is missing, as a usage message.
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
    return parser.positionalArguments().value(0);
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
                       "header words (or 0xFF), and this one does not.")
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

int runDiff(const QCommandLineParser &parser, Console &console)
{
    const QString missing =
        missingOption(parser, QStringLiteral("diff"), {newOption, oldOption, outputOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing);
    }
    const QString sizeText = parser.value(blockSizeOption);
    const std::optional<qint64> blockSize = blockSizeForText(sizeText);
    if (!blockSize) {
        return console.usageError(
            QStringLiteral("--block-size must be 128K, 64K or 4K (or 131072, 65536 or 4096), not \"%1\"")
                .arg(sizeText));
    }
    DiffRequest request;
    request.newPath = parser.value(newOption);
    request.oldPath = parser.value(oldOption);
    request.packagePath = parser.value(outputOption);
    request.blockSize = *blockSize;
    request.manifestPath = parser.value(manifestOption);
    // The run refuses what the window refuses (images it cannot read, images of
    // 2 GiB or more, outputs it must not write), takes the header's CRCs from
    // the very bytes it packages, and reads the package back from storage
    // before it replaces the file at the package path.
    const StopSignals stopSignals;
    ConsoleRunObserver observer(console, request.packagePath,
                                QFileInfo(request.newPath).size() / request.blockSize);
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    if (!outcome.ok()) {
        return console.error(outcome.status());
    }
    if (!outcome.value().header) {
        console.note(nothingToPackageNote(outcome.value().plan));
        return exitNothingToPackage;
    }
    if (outcome.value().headerWordsNotCarried) {
        return warnBlankedOnDevice(console, request.oldPath, request.newPath);
    }
    return exitSuccess;
}

// Says plainly what a rebuilt image's bytes 372 to 383 are, where that needs
// saying, and the exit code: a result whose CRC could not be checked is not a
// success, and its note shows under --quiet too.
int reportHeaderWords(Console &console, const RebuildOutcome &outcome)
{
    switch (outcome.headerWords) {
    case HeaderWordsOutcome::asLaid:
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
    const QString missing = missingOption(parser, QStringLiteral("verify"), {oldOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing);
    }
    const QString packagePath = positional(parser);
    const QString oldPath = parser.value(oldOption);
    const std::optional<QString> newPath =
        parser.isSet(newOption) ? std::optional<QString>(parser.value(newOption)) : std::nullopt;
    const Result<Verification> verified = verifyPackageFiles(packagePath, oldPath, newPath);
    if (!verified.ok()) {
        return console.error(verified.status());
    }
    const RebuildOutcome &outcome = verified.value().rebuilt;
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
    const QString missing = missingOption(parser, QStringLiteral("apply"), {oldOption, outputOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing);
    }
    const QString packagePath = positional(parser);
    const QString outputPath = parser.value(outputOption);
    const StopSignals stopSignals;
    const Result<RebuildOutcome> outcome = applyPackage(packagePath, parser.value(oldOption), outputPath,
                                                        [&console] { return console.stopRequested(); });
    if (!outcome.ok()) {
        return console.error(outcome.status());
    }
    console.line(QStringLiteral("%1: %2 bytes, CRC %3")
                     .arg(outputPath)
                     .arg(outcome.value().header.nFileLen)
                     .arg(hexText(outcome.value().crc)));
    return reportHeaderWords(console, outcome.value());
}

QString verdictName(CheckVerdict verdict)
{
    switch (verdict) {
    case CheckVerdict::passed:
        return QStringLiteral("passed");
    case CheckVerdict::failed:
        return QStringLiteral("failed");
    case CheckVerdict::notChecked:
        return QStringLiteral("not checked");
    }
    return QString();
}

// The share of the new image the records carry, as a fraction; none for an empty image.
std::optional<double> carriedShare(const PackageInspection &inspection)
{
    if (!inspection.header || inspection.header->nFileLen == 0) {
        return std::nullopt;
    }
    return static_cast<double>(inspection.carriedBytes) / inspection.header->nFileLen;
}

QJsonValue orNull(bool present, const QJsonValue &value)
{
    return present ? value : QJsonValue(QJsonValue::Null);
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
    }
    return QString();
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
    }
    return QString();
}

QByteArray inspectionJson(const QString &path, const PackageInspection &inspection)
{
    QJsonObject header;
    if (inspection.header) {
        const PackageHeader &fields = *inspection.header;
        header = {{QStringLiteral("diffBlockLen"), static_cast<qint64>(fields.diffBlockLen)},
                  {QStringLiteral("diffBlockCrc"), hexText(fields.diffBlockCrc)},
                  {QStringLiteral("diffNum"), static_cast<qint64>(fields.diffNum)},
                  {QStringLiteral("nFileLen"), static_cast<qint64>(fields.nFileLen)},
                  {QStringLiteral("fileCrc"), hexText(fields.fileCrc)},
                  {QStringLiteral("uiCrc"), hexText(fields.uiCrc)},
                  {QStringLiteral("diffParaCrc"), hexText(fields.diffParaCrc)}};
    }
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
    const QJsonObject root{
        {QStringLiteral("path"), path},
        {QStringLiteral("fileLength"), inspection.fileLength},
        {QStringLiteral("header"), orNull(inspection.header.has_value(), header)},
        {QStringLiteral("blockSize"),
         orNull(inspection.blockSize.has_value(), static_cast<qint64>(inspection.blockSize.value_or(0)))},
        {QStringLiteral("records"), records},
        {QStringLiteral("carriedBytes"), inspection.carriedBytes},
        {QStringLiteral("carriedShare"), orNull(share.has_value(), share.value_or(0))},
        {QStringLiteral("checks"), checks},
        {QStringLiteral("valid"), inspection.problem.ok()},
        {QStringLiteral("headerWords"),
         orNull(inspection.headerWords.has_value(),
                headerWordsName(inspection.headerWords.value_or(HeaderWordsOnDevice::untouched)))},
        {QStringLiteral("resultCheckable"),
         orNull(inspection.headerWords.has_value(),
                inspection.headerWords != HeaderWordsOnDevice::notCarried)},
        {QStringLiteral("problem"), orNull(!inspection.problem.ok(), inspection.problem.message())},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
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
    const Result<PackageInspection> inspection = inspectPackage(path);
    if (!inspection.ok()) {
        return console.error(inspection.status());
    }
    if (parser.isSet(jsonOption)) {
        console.line(QString::fromUtf8(inspectionJson(path, inspection.value())).trimmed());
    } else {
        printInspection(console, path, inspection.value());
    }
    return inspection.value().problem.ok() ? exitSuccess : console.error(inspection.value().problem);
}

QByteArray imageJson(const QString &path, const ImageFacts &facts)
{
    QJsonObject words;
    if (facts.headerWords) {
        words = {{QStringLiteral("declaredLength"), static_cast<qint64>(facts.headerWords->declaredLength)},
                 {QStringLiteral("declaredCrc"), hexText(facts.headerWords->declaredCrc)},
                 {QStringLiteral("declaredCrcComplement"), hexText(facts.headerWords->declaredCrcComplement)},
                 {QStringLiteral("valid"), headerWordsValid(*facts.headerWords, facts.length)}};
    }
    const QJsonObject root{{QStringLiteral("path"), path},
                           {QStringLiteral("length"), facts.length},
                           {QStringLiteral("crc"), hexText(facts.crc)},
                           {QStringLiteral("headerWords"), orNull(facts.headerWords.has_value(), words)},
                           {QStringLiteral("uiCrc"), hexText(facts.uiCrc)}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

void printImage(Console &console, const QString &path, const ImageFacts &facts)
{
    console.line(QStringLiteral("path:%1").arg(path));
    console.line(QStringLiteral("length:%1").arg(facts.length));
    console.line(QStringLiteral("crc:%1").arg(hexText(facts.crc)));
    if (facts.headerWords) {
        const ImageHeaderWords &words = *facts.headerWords;
        console.line(QStringLiteral("declared_length:%1").arg(words.declaredLength));
        console.line(QStringLiteral("declared_crc:%1").arg(hexText(words.declaredCrc)));
        console.line(QStringLiteral("declared_crc_complement:%1").arg(hexText(words.declaredCrcComplement)));
        console.line(QStringLiteral("header_words:%1")
                         .arg(headerWordsValid(words, facts.length) ? QStringLiteral("valid")
                                                                    : QStringLiteral("invalid")));
    } else {
        console.line(QStringLiteral("header_words:none (shorter than 384 bytes)"));
    }
    // The window's log line for a new image.
    console.line(newImageLogLine(facts.crc, facts.uiCrc));
}

int runImage(const QCommandLineParser &parser, Console &console)
{
    const QString path = positional(parser);
    const Result<ImageFacts> facts = scanImage(path);
    if (!facts.ok()) {
        return console.error(facts.status());
    }
    if (parser.isSet(jsonOption)) {
        console.line(QString::fromUtf8(imageJson(path, facts.value())).trimmed());
    } else {
        printImage(console, path, facts.value());
    }
    return exitSuccess;
}

int runSizes(const QCommandLineParser &parser, Console &console)
{
    const QString missing = missingOption(parser, QStringLiteral("sizes"), {newOption, oldOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing);
    }
    const Result<std::vector<PackageSize>> sizes =
        packageSizes(parser.value(newOption), parser.value(oldOption));
    if (!sizes.ok()) {
        return console.error(sizes.status());
    }
    console.line(QStringLiteral("%1 %2 %3")
                     .arg(QStringLiteral("block_size"), -10)
                     .arg(QStringLiteral("records"), -8)
                     .arg(QStringLiteral("package_bytes")));
    for (const PackageSize &size : sizes.value()) {
        console.line(QStringLiteral("%1 %2 %3")
                         .arg(blockSizeLabel(size.blockSize), -10)
                         .arg(size.records, -8)
                         .arg(size.packageLength));
    }
    if (sizes.value().front().records == 0) {
        console.note(QStringLiteral("nothing to package: the images agree over the new image's length."));
        return exitNothingToPackage;
    }
    return exitSuccess;
}

} // namespace

QList<Command> commands()
{
    const QCommandLineOption newImage = fileOption(newOption, QStringLiteral("The new image."));
    const QCommandLineOption oldImage = fileOption(oldOption, QStringLiteral("The old image."));
    const QCommandLineOption json(jsonOption, QStringLiteral("Print JSON with stable field names."));
    return {
        {QStringLiteral("diff"),
         QStringLiteral(
             "Write the package of NEW's blocks that differ from OLD's, as the window does, and verify it."),
         QString(),
         QString(),
         {newImage, oldImage, fileOption(outputOption, QStringLiteral("The package to write.")),
          QCommandLineOption(
              blockSizeOption,
              QStringLiteral("Block size: 128K (default), 64K or 4K, or in bytes: 131072, 65536 "
                             "or 4096."),
              QStringLiteral("SIZE"), QStringLiteral("128K")),
          fileOption(
              manifestOption,
              QStringLiteral("Also write a JSON manifest: both images' and the package's lengths, CRCs "
                             "and SHA-256, the block size, the record count and the tool version."))},
         runDiff},
        {QStringLiteral("verify"),
         QStringLiteral(
             "Check a package as a device does and more, laid over OLD and, with --new, against NEW."),
         QStringLiteral("PKG"),
         QStringLiteral("The package to check."),
         {oldImage, fileOption(newOption, QStringLiteral("The new image the result must equal (optional)."))},
         runVerify},
        {QStringLiteral("apply"),
         QStringLiteral("Lay a package over OLD as a device does; write the new image whole or not at all."),
         QStringLiteral("PKG"),
         QStringLiteral("The package to apply."),
         {oldImage, fileOption(outputOption, QStringLiteral("The new image to write."))},
         runApply},
        {QStringLiteral("inspect"),
         QStringLiteral(
             "Print a package's header, records, block size, share carried and every check's verdict."),
         QStringLiteral("PKG"),
         QStringLiteral("The package to inspect."),
         {json},
         runInspect},
        {QStringLiteral("image"),
         QStringLiteral("Print an image's length, CRC, header words and UI CRC, as the window shows them."),
         QStringLiteral("FILE"),
         QStringLiteral("The image."),
         {json},
         runImage},
        {QStringLiteral("sizes"),
         QStringLiteral("Print the record count and package length at each block size, from one pass."),
         QString(),
         QString(),
         {newImage, oldImage},
         runSizes},
    };
}
