/*
 * Gives the block kind's part of the command line: the --block-size option, its help and usage
 * texts built from blockSizeChoices, and the reports of diff, verify, apply, inspect and the size
 * table. Each report writes JSON fields through console.report and text through line, note or
 * alert, then returns an exit code. That code depends on whether a package was made and on what a
 * device would hold at bytes 372 to 383. A rebuild's HeaderWordsOutcome is mapped to a
 * HeaderWordsOnDevice, which is then turned into a JSON name or a sentence.
 */
#include "blockcommands.h"

#include "commandparts.h"
#include "signingcommands.h"

#include "image/hextext.h"

#include <QJsonObject>

using namespace brenvik;
using namespace commandparts;

namespace blockcommands {

namespace {

// The option has only a long name, so it is shown as --block-size in every message.
const QString blockSizeOption = QStringLiteral("block-size");

// The block sizes by label ("128K, 64K or 4K") and in bytes ("131072, 65536 or 4096").
QString blockSizeLabels()
{
    QStringList labels;
    // Listed in blockSizeChoices order, whose first entry diffOptions also uses as the default.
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
    // Counts and lengths become JSON numbers through qint64; CRCs become hex text.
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
    // Goes through alert so that it shows under --quiet. The package has been written, but the run
    // returns exitBlankedOnDevice instead of success.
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
    // The extra clause appears only when the old image is longer. For example, an old image of
    // 5000 bytes and a new one of 4096 bytes add "the old image is 904 bytes longer".
    if (plan.oldLength > plan.newLength) {
        note += QStringLiteral("; the old image is %1 bytes longer, and a device that keeps its image keeps "
                               "those bytes too")
                    .arg(plan.oldLength - plan.newLength);
    }
    return note + QLatin1Char('.');
}

// diff's JSON report of a block run.
void reportDiffJson(Console &console, const PackageRequest &request, const DiffOutcome &outcome)
{
    const PassPlan &plan = outcome.plan;
    console.report(QStringLiteral("kind"), packageKindName(PackageKind::blocks));
    console.report(QStringLiteral("blockSize"), request.blockSize);
    console.report(QStringLiteral("recordCount"), outcome.diffNum);
    console.report(QStringLiteral("newImage"), fileJson(request.newPath, plan.newLength));
    console.report(QStringLiteral("oldImage"), fileJson(request.oldPath, plan.oldLength));
    // The manifest is reported only when a path was given and a package was made; otherwise the
    // key is null.
    console.report(QStringLiteral("manifest"),
                   orNull(!request.manifestPath.isEmpty() && outcome.header, fileJson(request.manifestPath)));
    // With no header, no package was written. The package, header and deviceImage keys are still
    // reported, as null, so the JSON keeps the same keys in both cases.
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
    // outcome.deviceImage is dereferenced whenever outcome.header is set. equalsNew is false only
    // when the header words were not carried.
    console.report(QStringLiteral("deviceImage"),
                   QJsonObject{{QStringLiteral("length"), outcome.deviceImage->length},
                               {QStringLiteral("crc"), hexText(outcome.deviceImage->crc)},
                               {QStringLiteral("equalsNew"), !outcome.headerWordsNotCarried}});
}

QString headerWordsName(HeaderWordsOnDevice headerWords)
{
    // These names appear in the JSON; the trailing empty return is reached only for a value
    // outside the four cases.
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
    // confirmedBlank and unconfirmed both become notCarried, so the device-side name does not tell
    // them apart; only resultCheckable in rebuiltJson does.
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
    // False only for unconfirmed, so a confirmedBlank result still counts as checkable.
    image.insert(QStringLiteral("resultCheckable"), outcome.headerWords != HeaderWordsOutcome::unconfirmed);
    return image;
}

// Says plainly what a rebuilt image's bytes 372 to 383 are, where that needs
// saying, and the exit code: a result whose CRC could not be checked is not a
// success, and its note shows under --quiet too.
int reportHeaderWords(Console &console, const RebuildOutcome &outcome)
{
    // Only restored and unconfirmed print anything. The other three outcomes are silent and return
    // exitSuccess, while unconfirmed goes through alert and returns exitUnconfirmed.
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

// The share of the new image the records carry, as a fraction; none for an empty image.
std::optional<double> carriedShare(const PackageInspection &inspection)
{
    // No share without a header or when nFileLen is 0, which also avoids dividing by zero. For
    // example, 8192 carried bytes of 65536 give 0.125.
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
    // Every key below is reported even when its value is null, so valid and broken packages give
    // JSON of the same shape.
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
    // The optional is compared with notCarried directly. When words is empty, orNull gives null
    // whatever that comparison gives.
    console.report(QStringLiteral("resultCheckable"),
                   orNull(words.has_value(), words != HeaderWordsOnDevice::notCarried));
    console.report(QStringLiteral("problem"), orNull(!inspection.problem.ok(), inspection.problem.message()));
}

void printInspection(Console &console, const QString &path, const PackageInspection &inspection)
{
    // The text form of the same inspection, written through console.line after the JSON fields.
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
    // A negative field width left-aligns each column title in 10 characters.
    console.line(QStringLiteral("  %1  %2  %3")
                     .arg(QStringLiteral("offset"), -10)
                     .arg(QStringLiteral("length"), -10)
                     .arg(QStringLiteral("crc")));
    for (const RecordHeader &record : inspection.records) {
        console.line(QStringLiteral("  %1  %2  %3")
                         .arg(hexText(record.offset), hexText(record.length), hexText(record.crc)));
    }
    const std::optional<double> share = carriedShare(inspection);
    // The share part appears only when carriedShare gives one, which guarantees a header. For
    // example, 8192 of 65536 prints "carried:8192 bytes of 65536 (12.5%)".
    console.line(QStringLiteral("carried:%1 bytes%2")
                     .arg(inspection.carriedBytes)
                     .arg(share ? QStringLiteral(" of %1 (%2%)")
                                      .arg(inspection.header->nFileLen)
                                      .arg(*share * 100, 0, 'f', 1)
                                : QString()));
    // Dereferences inspection.header whenever headerWords is set.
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

} // namespace

QList<QCommandLineOption> diffOptions()
{
    // The first choice's label is the default, so parser.value gives it when --block-size is
    // absent.
    return {QCommandLineOption(
        blockSizeOption,
        QStringLiteral("Block size: %1 (default %2), or in bytes: %3.")
            .arg(blockSizeLabels(), QLatin1String(blockSizeChoices.front().label), blockSizeBytes()),
        QStringLiteral("SIZE"), QLatin1String(blockSizeChoices.front().label))};
}

QString diffOptionProblem(const QCommandLineParser &parser, PackageKind kind)
{
    // For other kinds, only the presence of --block-size counts here; for the block kind its value
    // is checked by blockSize.
    if (kind != PackageKind::blocks && parser.isSet(blockSizeOption)) {
        return QStringLiteral("--block-size is for the block kind; the delta kind takes --erase-unit");
    }
    return QString();
}

std::optional<qint64> blockSize(const QCommandLineParser &parser)
{
    // Returns none for any text that names no block size, including a label or byte count outside
    // blockSizeChoices.
    return blockSizeForText(parser.value(blockSizeOption));
}

QString blockSizeUsage(const QCommandLineParser &parser)
{
    return QStringLiteral("--block-size must be %1 (or %2), not \"%3\"")
        .arg(blockSizeLabels(), blockSizeBytes(), parser.value(blockSizeOption));
}

int reportDiff(Console &console, const PackageRequest &request, const DiffOutcome &outcome)
{
    // outputsInPlace is called only when a package was written, and before any report.
    if (outcome.header) {
        console.outputsInPlace();
    }
    reportDiffJson(console, request, outcome);
    // With no header, the run ends after the note with exitNothingToPackage. Otherwise the signing
    // report comes first, and the blanked-header warning can replace exitSuccess.
    if (!outcome.header) {
        console.note(nothingToPackageNote(outcome.plan));
        return exitNothingToPackage;
    }
    signingcommands::reportSigned(console, request.packagePath, outcome.statement);
    if (outcome.headerWordsNotCarried) {
        return warnBlankedOnDevice(console, request.oldPath, request.newPath);
    }
    return exitSuccess;
}

int reportVerify(Console &console, const QString &packagePath, const QString &oldPath,
                 const std::optional<QString> &newPath, const Verification &verified)
{
    const RebuildOutcome &outcome = verified.rebuilt;
    // Built with an empty path whose key is then removed, since verify writes no file.
    QJsonObject result = rebuiltJson(QString(), outcome);
    result.remove(QStringLiteral("path"));
    // equalsNew is null without --new, since there is then nothing to compare the result with.
    result.insert(QStringLiteral("equalsNew"), orNull(newPath.has_value(), !verified.headerWordsNotCarried));
    console.report(QStringLiteral("valid"), true);
    console.report(QStringLiteral("header"), headerJson(outcome.header));
    console.report(QStringLiteral("result"), result);
    const QString valid = QStringLiteral("%1: valid, %2 records; over %3 it gives ")
                              .arg(packagePath)
                              .arg(outcome.header.diffNum)
                              .arg(oldPath);
    // Without --new, the result can be checked only against the header, so reportHeaderWords
    // chooses the exit code.
    if (!newPath) {
        console.line(valid + QStringLiteral("an image of %1 bytes").arg(outcome.header.nFileLen));
        return reportHeaderWords(console, outcome);
    }
    if (verified.headerWordsNotCarried) {
        console.line(valid + QStringLiteral("an image that ") + headerWordsNotCarriedText(*newPath));
        return warnBlankedOnDevice(console, oldPath, *newPath);
    }
    console.line(valid + *newPath);
    return exitSuccess;
}

int reportApply(Console &console, const QString &outputPath, const RebuildOutcome &outcome)
{
    console.outputsInPlace();
    console.report(QStringLiteral("header"), headerJson(outcome.header));
    console.report(QStringLiteral("output"), rebuiltJson(outputPath, outcome));
    console.line(QStringLiteral("%1: %2 bytes, CRC %3")
                     .arg(outputPath)
                     .arg(outcome.header.nFileLen)
                     .arg(hexText(outcome.crc)));
    return reportHeaderWords(console, outcome);
}

int reportInspect(Console &console, const QString &path, const PackageInspection &inspection)
{
    reportInspection(console, path, inspection);
    printInspection(console, path, inspection);
    // An invalid package is still reported in full, and only then does the error set the exit
    // code.
    return inspection.problem.ok() ? exitSuccess : console.error(inspection.problem);
}

void reportSize(Console &console, const PackageSize &size, qint64 newLength, QJsonArray &rows,
                QStringList &noSmaller)
{
    // A size with no records is never flagged, since its package length is 0. For example, 3
    // records giving a 70000-byte package against a 65536-byte new image is flagged.
    const bool noSmallerThanImage = size.records > 0 && size.packageLength >= newLength;
    if (noSmallerThanImage) {
        noSmaller.append(blockSizeLabel(size.blockSize));
    }
    rows.append(QJsonObject{
        {QStringLiteral("kind"), packageKindName(PackageKind::blocks)},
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

} // namespace blockcommands
