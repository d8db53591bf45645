// brenvik-cli, run as a program: its packages are the core run's to the byte,
// its checks catch every kind of damage, and its exit codes, messages and
// manifest are what scripts rely on.

#include "blocks/diffrun.h"
#include "image/imagescan.h"
#include "support/clirun.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/packagemaker.h"
#include "support/recordingobserver.h"
#include "support/referencecheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace brenvik;
using namespace packagebytes;

namespace {

using clirun::CliRun;

// Every command test starts the tool through this one wrapper, which returns the exit code
// together with the captured stdout and stderr.
CliRun runCli(const QStringList &arguments)
{
    return clirun::run(arguments);
}

// Parses stdout as a single JSON object. Output that is not JSON gives a null document and so an
// empty object, which then fails the field comparisons instead of crashing the test.
QJsonObject jsonOf(const CliRun &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

} // namespace

// Each slot runs the command-line tool on images written into m_dir and checks its exit code,
// stdout, stderr and files against the in-process run, the reference checks or fixed expectations.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void diffWritesTheRunsPackage_data();
    void diffWritesTheRunsPackage();
    void nothingToPackage();
    void verifyAndApplyRoundTrip_data();
    void verifyAndApplyRoundTrip();
    void wrongOldImageIsRefused();
    void inspectShowsThePackage();
    void imageShowsTheWindowsFields_data();
    void imageShowsTheWindowsFields();
    void sizesMatchDiffRuns_data();
    void sizesMatchDiffRuns();
    void manifestDescribesThePackage();
    void sameInputsGiveTheSameBytes();
    void blockSizeSpellings_data();
    void blockSizeSpellings();
    void exitCodes_data();
    void exitCodes();
    void helpAndVersion_data();
    void helpAndVersion();
    void quietLeavesOnlyErrors();
    void jsonReportsShareOneSchema();
    void deltaPackagesRoundTrip_data();
    void deltaPackagesRoundTrip();
    void deltaRefusals_data();
    void deltaRefusals();

private:
    // Every file a test writes or reads lives in m_dir and is named relative to it.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Writes the images as old.bin and new.bin.
    void writeImages(const QByteArray &oldImage, const QByteArray &newImage);
    // The damage fixture's package, beside its images old.bin and new.bin, as damage.diff.
    QByteArray damageFixture();

    // Shared by all slots and rows; init empties it of files before each one.
    QTemporaryDir m_dir;
};

// QtTest calls init before each test function and before each data row. Deleting every file here
// keeps one row's package or manifest from satisfying the next row's checks, and lets exitCodes
// demand that only the two images remain.
void TestCli::init()
{
    QVERIFY(m_dir.isValid());
    for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files)) {
        QFile::remove(path(name));
    }
}

void TestCli::writeImages(const QByteArray &oldImage, const QByteArray &newImage)
{
    testfiles::write(path(QStringLiteral("old.bin")), oldImage);
    testfiles::write(path(QStringLiteral("new.bin")), newImage);
}

void TestCli::diffWritesTheRunsPackage_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");

    // The changes at 5, 70000, 140000 and 299999 touch the first block and the very last byte, so
    // at every block size the first block is carried.
    const QByteArray base = testfiles::pseudoRandom(300000, 11);
    const QByteArray scattered = withBytesChanged(base, {5, 70000, 140000, 299999});
    QTest::newRow("same length, scattered changes") << base << scattered;
    QTest::newRow("growth") << base << scattered + testfiles::pseudoRandom(150000, 12);
    QTest::newRow("shrink") << base << scattered.left(200001);
    // Valid header words in the changed image let the carried first block keep bytes 372 to 383,
    // so this row must not warn.
    QTest::newRow("valid header words, first block changed")
        << base << testfiles::withHeaderWords(scattered, 300000, 0x12345678, ~0x12345678u);
    // Both images are shorter than 384 bytes, so the new one holds no header words at all.
    QTest::newRow("new image shorter than the header words") << QByteArray(380, 'a') << QByteArray(300, 'b');
}

void TestCli::diffWritesTheRunsPackage()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    writeImages(oldImage, newImage);
    // Each of the three block sizes is run twice: through DiffRun in process and through the
    // command line, with the same images and sizes.
    for (const QString &sizeText : {QStringLiteral("128K"), QStringLiteral("64K"), QStringLiteral("4K")}) {
        // The window's way: the new image as intake saw it, then the run.
        const Result<ImageFacts> facts = scanImage(path(QStringLiteral("new.bin")));
        QVERIFY2(facts.ok(), qPrintable(facts.message()));
        DiffRequest request;
        request.newPath = path(QStringLiteral("new.bin"));
        request.oldPath = path(QStringLiteral("old.bin"));
        request.packagePath = path(QStringLiteral("window.diff"));
        request.blockSize = *blockSizeForText(sizeText);
        // The chosen image is filled from the scan's facts, the way the window passes them into a
        // run.
        request.chosenNewImage =
            ChosenImage{facts.value().length, facts.value().crc, facts.value().uiCrc, facts.value().stamp};
        RecordingObserver observer;
        // The DiffRun exists only inside the lambda, so it is destroyed before the command-line
        // run writes its package.
        const Result<DiffOutcome> outcome = [&] {
            DiffRun run(request, observer);
            return run.execute();
        }();
        QVERIFY2(outcome.ok(), qPrintable(outcome.message()));

        const QString cliPackage = path(QStringLiteral("cli.diff"));
        const CliRun cli = runCli({QStringLiteral("diff"), QStringLiteral("--new"), request.newPath,
                                   QStringLiteral("--old"), request.oldPath, QStringLiteral("--output"),
                                   cliPackage, QStringLiteral("--block-size"), sizeText});
        // Exit 6 is the command line's code for a result whose bytes 372 to 383 stay blank; it
        // must follow the in-process outcome's headerWordsNotCarried flag.
        QCOMPARE(cli.exitCode, outcome.value().headerWordsNotCarried ? 6 : 0);
        // stdout is the package path on its first line, then exactly the lines the observer
        // recorded from the in-process run, in the same order.
        QCOMPARE(cli.outLines(), QStringList{cliPackage} + observer.lines);
        // stderr is no terminal here, so there is no progress on it; at most
        // the warning that the result differs from the new image at 372 to 383.
        QCOMPARE(cli.err.isEmpty(), !outcome.value().headerWordsNotCarried);
        const QByteArray package = testfiles::read(cliPackage);
        // The two packages must be identical byte for byte, and the reference check must find
        // nothing wrong with the package for these images.
        QCOMPARE(package, testfiles::read(request.packagePath));
        QCOMPARE(reference::packageProblem(package, oldImage, newImage), QString());
    }
}

void TestCli::nothingToPackage()
{
    const QByteArray image = testfiles::pseudoRandom(50000, 3);
    // The old image is the new one plus a tail, so every byte of the new image already matches and
    // there is nothing to package.
    writeImages(image + "tail the new image does not have", image);
    const CliRun run = runCli(
        {QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
         QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
         path(QStringLiteral("p.diff")), QStringLiteral("--manifest"), path(QStringLiteral("p.json"))});
    // Exit 1 means nothing to package. Neither the package, the manifest nor the p.difftmp file
    // beside them may be left behind.
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("nothing to package"));
    QVERIFY(!QFile::exists(path(QStringLiteral("p.diff"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("p.json"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("p.difftmp"))));
}

void TestCli::verifyAndApplyRoundTrip_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");
    QTest::addColumn<QString>("blockSize");
    // The package carries the record at offset 0 and cannot tell bytes 372 to
    // 383, where the new image holds other bytes than 0xFF: the device holds
    // 0xFF there.
    QTest::addColumn<bool>("blankedOnDevice");

    const QByteArray base = testfiles::pseudoRandom(200000, 21);
    // What Cortex-M firmware holds at 372 to 383: vector table entries (odd
    // Thumb handler addresses), or Thumb code right after a shorter table
    // (push {r4, lr}; mov r4, r0; bl; mov r0, r4; pop {r4, pc}).
    const auto vectors = [](const QByteArray &image) {
        return testfiles::withHeaderWords(image, 0x08000A41, 0x08000A41, 0x08001C2D);
    };
    const auto code = [](const QByteArray &image) {
        return testfiles::withHeaderWords(image, 0x4604B510, 0xF812F000, 0xBD104620);
    };
    // At 64K the changes at 70000 and 199999 miss the first block, so it is not carried and
    // nothing is blanked.
    QTest::newRow("first block not carried")
        << base << withBytesChanged(base, {70000, 199999}) << "64K" << false;
    // Byte 3 changes the first block, but the header words are valid, so the device keeps them as
    // written.
    QTest::newRow("first block carried, valid header words restored")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), 200000, 0xA5A5F00D, ~0xA5A5F00Du)
        << "4K" << false;
    // Header words of all ones are what the device holds after blanking anyway, so the result
    // still equals the new image.
    QTest::newRow("first block carried, header words 0xFF in the new image")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), ~0u, ~0u, ~0u) << "128K" << false;
    // Pseudo-random bytes at 372 to 383 are not valid header words, so the row expects the device
    // to hold 0xFF there.
    QTest::newRow("first block carried, invalid header words")
        << base << withBytesChanged(base, {3, 150000}) << "4K" << true;
    QTest::newRow("first block carried, vector table at 372")
        << vectors(base) << vectors(withBytesChanged(base, {40})) << "4K" << true;
    QTest::newRow("first block carried, Thumb code at 372")
        << code(base) << code(withBytesChanged(base, {100000})) << "128K" << true;
    // Only bytes 372 to 383 differ, so the first block is carried for them alone and they are
    // exactly the bytes left blank.
    QTest::newRow("only the code at 372 to 383 changed") << vectors(base) << code(base) << "64K" << true;
    // 380 bytes hold only the first 8 of the 12 header bytes; the row still expects those bytes
    // blanked on the device.
    QTest::newRow("new image shorter than 384 bytes, code at 372")
        << base.left(380) << code(base.left(384)).left(380) << "4K" << true;
    // The old image ends at 70000, inside the second 64K block; the first block still matches, so
    // nothing at 372 is carried.
    QTest::newRow("growth past the old image")
        << base.left(70000) << withBytesChanged(base, {100000}) << "64K" << false;
    // The new image is cut to 123457 bytes, ending inside a 4K block, while its first block stays
    // unchanged.
    QTest::newRow("shrink, old image cut")
        << base << withBytesChanged(base.left(123457), {100000}) << "4K" << false;
}

void TestCli::verifyAndApplyRoundTrip()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    QFETCH(QString, blockSize);
    QFETCH(bool, blankedOnDevice);
    writeImages(oldImage, newImage);
    const QString oldPath = path(QStringLiteral("old.bin"));
    const QString newPath = path(QStringLiteral("new.bin"));
    const QString packagePath = path(QStringLiteral("p.diff"));
    const QString manifestPath = path(QStringLiteral("p.json"));
    // deviceImage is what apply must write and what the manifest must describe:
    // withHeaderWordsBlank blanks bytes 372 to 383 only when the row expects it.
    const QByteArray deviceImage = withHeaderWordsBlank(newImage, blankedOnDevice);
    // Its own exit code, and a warning that --quiet never hides.
    const int blankedExit = blankedOnDevice ? 6 : 0;
    const QByteArray notCarried =
        "equals " + newPath.toLocal8Bit()
        + " except bytes 372 to 383, which the package does not carry and which stay 0xFF on the device";
    // warns demands exactly one stderr line carrying the warning prefix, the not-carried sentence
    // with this run's path, and both explanations of when blanking matters.
    const auto warns = [&notCarried](const CliRun &run) {
        return run.errLines().size() == 1 && run.err.startsWith("brenvik-cli: warning: ")
               && run.err.contains(notCarried) && run.err.contains("vector table or in code")
               && run.err.contains("suits only images whose bytes 372 to 383 hold valid header words");
    };

    // --quiet empties stdout entirely, yet a blanked result still puts its warning on stderr.
    const CliRun diff =
        runCli({QStringLiteral("diff"), QStringLiteral("--quiet"), QStringLiteral("--new"), newPath,
                QStringLiteral("--old"), oldPath, QStringLiteral("--output"), packagePath,
                QStringLiteral("--block-size"), blockSize, QStringLiteral("--manifest"), manifestPath});
    QCOMPARE(diff.exitCode, blankedExit);
    QCOMPARE(diff.out, QByteArray());
    QCOMPARE(warns(diff), blankedOnDevice);
    QCOMPARE(diff.err.isEmpty(), !blankedOnDevice);

    // The manifest describes the image the device will hold.
    const QJsonObject manifest = QJsonDocument::fromJson(testfiles::read(manifestPath)).object();
    const QJsonObject onDevice = manifest.value(QStringLiteral("deviceImage")).toObject();
    QCOMPARE(onDevice.value(QStringLiteral("length")).toInt(), deviceImage.size());
    // The manifest's CRC and SHA-256 describe deviceImage, not the new image, so for blanked rows
    // they differ from the new file's digests and equalsNew is false.
    QCOMPARE(onDevice.value(QStringLiteral("crc")).toString(), hex8(reference::crc(deviceImage)));
    QCOMPARE(onDevice.value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(deviceImage, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(onDevice.value(QStringLiteral("equalsNew")).toBool(), !blankedOnDevice);
    QCOMPARE(manifest.value(QStringLiteral("oldImage")).toObject().value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(oldImage, QCryptographicHash::Sha256).toHex()));

    const QStringList verify = {QStringLiteral("verify"), packagePath, QStringLiteral("--old"), oldPath};
    const CliRun withNew =
        runCli(verify + QStringList{QStringLiteral("--quiet"), QStringLiteral("--new"), newPath});
    QCOMPARE(withNew.exitCode, blankedExit);
    QCOMPARE(warns(withNew), blankedOnDevice);
    // Without --quiet the same not-carried sentence is also printed on stdout.
    QCOMPARE(runCli(verify + QStringList{QStringLiteral("--new"), newPath}).out.contains(notCarried),
             blankedOnDevice);

    // Without NEW the result cannot be checked where bytes 372 to 383 are blanked.
    const int unconfirmedExit = blankedOnDevice ? 5 : 0;
    // With only the old image, verify has nothing to compare the blanked bytes against, so it
    // exits 5 with an unconfirmed line rather than an error.
    const CliRun withoutNew = runCli(verify);
    QCOMPARE(withoutNew.exitCode, unconfirmedExit);
    QCOMPARE(withoutNew.err.startsWith("brenvik-cli: unconfirmed: "), blankedOnDevice);

    const QString outputPath = path(QStringLiteral("applied.bin"));
    // apply still writes the device image when unconfirmed; exit 5 only reports that bytes 372 to
    // 383 could not be checked.
    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("--old"), oldPath,
                                 QStringLiteral("--output"), outputPath});
    QCOMPARE(apply.exitCode, unconfirmedExit);
    QCOMPARE(apply.err.startsWith("brenvik-cli: unconfirmed: "), blankedOnDevice);
    QCOMPARE(testfiles::read(outputPath), deviceImage);
    // After verify and apply have read it, the package must still pass the reference check.
    QCOMPARE(reference::packageProblem(testfiles::read(packagePath), oldImage, newImage), QString());
}

void TestCli::wrongOldImageIsRefused()
{
    // At 4K blocks the first block is not carried, so the result's CRC can be checked.
    const QByteArray base = testfiles::pseudoRandom(100000, 31);
    writeImages(base, withBytesChanged(base, {50000}));
    const QString packagePath = path(QStringLiteral("p.diff"));
    QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                     QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                     packagePath, QStringLiteral("--block-size"), QStringLiteral("4K")})
                 .exitCode,
             0);
    const QString otherOld = path(QStringLiteral("other.bin"));
    // The other old image differs at 20000, a byte in a block the package does not carry, so only
    // the result's CRC can reveal it.
    testfiles::write(otherOld, withBytesChanged(base, {20000}));
    const QString outputPath = path(QStringLiteral("applied.bin"));
    // The output path already holds content, which a refused apply must leave as it is.
    testfiles::write(outputPath, "earlier content");

    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("--old"), otherOld,
                                 QStringLiteral("--output"), outputPath});
    // Exit 4 with one error line naming file_crc: the result's CRC check caught the wrong old
    // image.
    QCOMPARE(apply.exitCode, 4);
    QCOMPARE(apply.errLines().size(), 1);
    QVERIFY2(apply.err.startsWith("brenvik-cli: error: ") && apply.err.contains("file_crc"),
             apply.err.constData());
    // The earlier content is still there, so the refused apply did not replace the output file.
    QCOMPARE(testfiles::read(outputPath), QByteArray("earlier content"));

    const CliRun verify = runCli({QStringLiteral("verify"), packagePath, QStringLiteral("--old"), otherOld,
                                  QStringLiteral("--new"), path(QStringLiteral("new.bin"))});
    QCOMPARE(verify.exitCode, 4);
    // The first difference, with its offset and both bytes.
    QVERIFY2(verify.err.contains("image offset 20000"), verify.err.constData());
}

QByteArray TestCli::damageFixture()
{
    // packagemaker builds the fixture in m_dir, writing old.bin and new.bin there, and returns the
    // package bytes, which are then saved as damage.diff.
    const QByteArray package = packagemaker::damageFixture(m_dir.path());
    testfiles::write(path(QStringLiteral("damage.diff")), package);
    return package;
}

void TestCli::inspectShowsThePackage()
{
    const QByteArray package = damageFixture();
    QVERIFY(!package.isEmpty());
    const QString packagePath = path(QStringLiteral("damage.diff"));
    // diff runs again at 4K over the fixture's images and writes damage.diff anew, giving the log
    // lines that inspect's output must contain.
    const CliRun diffAgain =
        runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                packagePath, QStringLiteral("--block-size"), QStringLiteral("4K")});
    const QStringList log = diffAgain.outLines();

    const CliRun text = runCli({QStringLiteral("inspect"), packagePath});
    QCOMPARE(text.exitCode, 0);
    const QStringList lines = text.outLines();
    // The header as the window logs it.
    for (const QString &headerLine : log.mid(log.size() - 7)) {
        QVERIFY2(lines.contains(headerLine), qPrintable(headerLine));
    }
    // One table row per record: offset, length and CRC as the record's log line has them.
    for (const QString &recordLine : log.filter(QRegExp(QStringLiteral("^diff[012]:")))) {
        const QStringList fields = recordLine.mid(6).split(QLatin1Char(','));
        QVERIFY2(lines.contains(QStringLiteral("  ") + fields.join(QStringLiteral("  "))),
                 qPrintable(recordLine));
    }
    QVERIFY(!text.out.contains("failed"));

    const QJsonObject report =
        jsonOf(runCli({QStringLiteral("inspect"), packagePath, QStringLiteral("--json")}));
    QCOMPARE(report.value(QStringLiteral("valid")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("blockSize")).toInt(), 4096);
    QCOMPARE(report.value(QStringLiteral("fileLength")).toInt(), package.size());
    const QJsonObject header = report.value(QStringLiteral("header")).toObject();
    // The fixture spans six 4K blocks plus 100 bytes, 24676 bytes. Its three records carry two
    // full blocks and the 100-byte tail, 8292 bytes, a share of about 0.336.
    QCOMPARE(header.value(QStringLiteral("diffNum")).toInt(), 3);
    QCOMPARE(header.value(QStringLiteral("nFileLen")).toInt(), 6 * 4096 + 100);
    // The JSON CRC is 0x plus eight upper-case digits: arg gives lower case, toUpper turns the
    // prefix into 0X, and replace restores 0x, so 26 would read 0x0000001A.
    QCOMPARE(
        header.value(QStringLiteral("fileCrc")).toString(),
        QStringLiteral("0x%1")
            .arg(reference::crc(testfiles::read(path(QStringLiteral("new.bin")))), 8, 16, QLatin1Char('0'))
            .toUpper()
            .replace(QStringLiteral("0X"), QStringLiteral("0x")));
    const QJsonArray records = report.value(QStringLiteral("records")).toArray();
    QCOMPARE(records.size(), 3);
    // The first record starts at 4096, so block 0 of the fixture is not carried.
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("offset")).toInt(), 4096);
    QCOMPARE(records.at(2).toObject().value(QStringLiteral("length")).toInt(), 100);
    QCOMPARE(report.value(QStringLiteral("carriedBytes")).toInt(), 2 * 4096 + 100);
    QCOMPARE(report.value(QStringLiteral("carriedShare")).toDouble(),
             (2 * 4096 + 100) / double(6 * 4096 + 100));
    // Every check inspect reports must have the verdict passed.
    for (const QJsonValue &check : report.value(QStringLiteral("checks")).toArray()) {
        QCOMPARE(check.toObject().value(QStringLiteral("verdict")).toString(), QStringLiteral("passed"));
    }
}

void TestCli::imageShowsTheWindowsFields_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("hasHeaderWords");
    QTest::addColumn<quint32>("uiCrc");

    const QByteArray plain = testfiles::pseudoRandom(4000, 51);
    QTest::newRow("valid header words")
        << testfiles::withHeaderWords(plain, 4000, 0xDEADBEEF, ~0xDEADBEEFu) << true << 0xDEADBEEFu;
    // A declared length of 4001 against a 4000-byte file: headerWords is still reported, but uiCrc
    // falls back to the CRC of the whole file.
    const QByteArray wrongLength = testfiles::withHeaderWords(plain, 4001, 0xDEADBEEF, ~0xDEADBEEFu);
    QTest::newRow("declared length differs") << wrongLength << true << reference::crc(wrongLength);
    // 383 bytes hold no header words, so there is no headerWords object and uiCrc is the
    // whole-file CRC.
    QTest::newRow("383 bytes, no header words")
        << plain.left(383) << false << reference::crc(plain.left(383));
}

void TestCli::imageShowsTheWindowsFields()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, hasHeaderWords);
    QFETCH(quint32, uiCrc);
    const QString imagePath = path(QStringLiteral("image.bin"));
    testfiles::write(imagePath, image);
    // hex pads to eight upper-case digits after 0x; a 4000-byte image must show the line
    // length:4000 (0x00000FA0).
    const auto hex = [](quint32 value) {
        return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
    };

    const CliRun text = runCli({QStringLiteral("image"), imagePath});
    QCOMPARE(text.exitCode, 0);
    // Lengths in decimal and hexadecimal; the window's line labelled as that of a new image.
    QVERIFY(
        text.outLines().contains(QStringLiteral("length:%1 (%2)").arg(image.size()).arg(hex(image.size()))));
    QVERIFY(text.outLines().contains(QStringLiteral("crc:") + hex(reference::crc(image))));
    // The last line repeats the window's log line for a new image, with the file CRC and the uiCrc
    // chosen as the scan chooses it.
    QCOMPARE(text.outLines().last(), QStringLiteral("window_log_as_new_image:New File CRC:")
                                         + hex(reference::crc(image)) + QStringLiteral(",UI CRC:")
                                         + hex(uiCrc));

    const QJsonObject json = jsonOf(runCli({QStringLiteral("image"), imagePath, QStringLiteral("--json")}));
    QCOMPARE(json.value(QStringLiteral("length")).toInt(), image.size());
    QCOMPARE(json.value(QStringLiteral("crc")).toString(), hex(reference::crc(image)));
    QCOMPARE(json.value(QStringLiteral("uiCrc")).toString(), hex(uiCrc));
    // headerWords is an object whenever the image has 384 bytes or more, whether or not the words
    // are valid.
    QCOMPARE(json.value(QStringLiteral("headerWords")).isObject(), hasHeaderWords);
}

void TestCli::sizesMatchDiffRuns_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");

    const QByteArray base = testfiles::pseudoRandom(400000, 61);
    // 262143 = 4 * 65536 - 1 is the last byte of a 64K block and of a 128K block, so an edit sits
    // right at a block's end; byte 3 changes the first block.
    const QByteArray scattered = withBytesChanged(base, {3, 66000, 140000, 262143, 399999});
    QTest::newRow("same length") << base << scattered;
    QTest::newRow("growth, old image ends inside a block") << base.left(200000) << scattered;
    QTest::newRow("shrink with a tail") << base << scattered.left(300001);
    // Against an empty old image every block of the new image must be carried.
    QTest::newRow("empty old image") << QByteArray() << scattered.left(10000);
    // Identical images give nothing to package, so both sizes and diff exit 1.
    QTest::newRow("identical") << base << base;
}

void TestCli::sizesMatchDiffRuns()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    writeImages(oldImage, newImage);
    const CliRun sizes =
        runCli({QStringLiteral("sizes"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                QStringLiteral("--old"), path(QStringLiteral("old.bin"))});
    // There is nothing to package exactly when the new image is a prefix of the old one, the case
    // nothingToPackage checks.
    const bool nothing = oldImage.left(newImage.size()) == newImage;
    QCOMPARE(sizes.exitCode, nothing ? 1 : 0);
    // A row per block size, then, where there is something to package, the
    // delta kind in place and for two slots.
    const QStringList rows = sizes.outLines().mid(1);
    // With nothing to package only the three block-size rows are listed; otherwise the two delta
    // rows follow.
    QCOMPARE(rows.size(), nothing ? 3 : 5);
    bool noSmallerThanImage = false;
    for (const QString &row : rows) {
        // Four columns: the size label, the second column (a number, or - for delta), the package
        // length and its share of the new image. Example: 12345 bytes for a 400000-byte image is
        // 3.08625 percent, shown as 3.1%.
        const QStringList columns = row.simplified().split(QLatin1Char(' '));
        QCOMPARE(columns.size(), 4);
        const int packageLength = columns.at(2).toInt();
        QCOMPARE(columns.at(3),
                 QString::number(100.0 * packageLength / newImage.size(), 'f', 1) + QLatin1Char('%'));
        const bool delta = columns.at(0).startsWith(QLatin1String("delta"));
        // Only block-kind rows count towards the whole-image warning, and only where a package
        // exists that is at least as long as the new image.
        noSmallerThanImage =
            noSmallerThanImage || (!delta && packageLength > 0 && packageLength >= newImage.size());
        // Each row's package gets its own file named after its label, such as p64K.diff or
        // pdelta-2slot.diff.
        const QString packagePath = path(QStringLiteral("p%1.diff").arg(columns.at(0)));
        QStringList arguments = {QStringLiteral("diff"),
                                 QStringLiteral("--new"),
                                 path(QStringLiteral("new.bin")),
                                 QStringLiteral("--old"),
                                 path(QStringLiteral("old.bin")),
                                 QStringLiteral("--output"),
                                 packagePath};
        if (delta) {
            arguments << QStringLiteral("--kind") << QStringLiteral("delta");
            // delta-2slot maps to --two-slot; the other delta row is the in-place mode.
            if (columns.at(0) == QLatin1String("delta-2slot")) {
                arguments << QStringLiteral("--two-slot");
            }
        } else {
            arguments << QStringLiteral("--block-size") << columns.at(0);
        }
        const CliRun diff = runCli(arguments);
        const QByteArray package = testfiles::read(packagePath);
        // 6: a package whose bytes 372 to 383 a device holds as 0xFF.
        QVERIFY2(nothing ? diff.exitCode == 1 : diff.exitCode == 0 || diff.exitCode == 6,
                 diff.err.constData());
        // For the block kind the second column must equal the big-endian word at byte 12 of the
        // package diff wrote, and 0 for an empty package.
        QCOMPARE(columns.at(1), delta ? QStringLiteral("-")
                                      : QString::number(package.isEmpty() ? 0u : bigEndianAt(package, 12)));
        // sizes must predict the exact length of the package diff then writes.
        QCOMPARE(columns.at(2).toInt(), package.size());
    }
    // Where sending the whole image would cost no more, sizes says so.
    QCOMPARE(sizes.err.contains("no smaller than the new image"), noSmallerThanImage);
}

void TestCli::manifestDescribesThePackage()
{
    // The old image is longer: the manifest describes it whole, also the bytes
    // past the new image's length that no pass compares.
    const QByteArray oldImage = testfiles::pseudoRandom(150000, 71);
    // The new image is the old one cut to 140000 bytes with two changes. At 64K blocks, 70000
    // falls in block 1 and 139000 in block 2, hence recordCount 2.
    const QByteArray newImage = withBytesChanged(oldImage.left(140000), {70000, 139000});
    writeImages(oldImage, newImage);
    const QString packagePath = path(QStringLiteral("p.diff"));
    const QString manifestPath = path(QStringLiteral("p.json"));
    QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                     QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                     packagePath, QStringLiteral("--block-size"), QStringLiteral("64K"),
                     QStringLiteral("--manifest"), manifestPath})
                 .exitCode,
             0);
    const QByteArray package = testfiles::read(packagePath);
    const QJsonObject manifest = QJsonDocument::fromJson(testfiles::read(manifestPath)).object();
    const auto sha256 = [](const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    const auto crcText = [](const QByteArray &bytes) {
        return QStringLiteral("0x")
               + QStringLiteral("%1").arg(reference::crc(bytes), 8, 16, QLatin1Char('0')).toUpper();
    };
    // QJsonObject keeps its keys sorted, so this list is in alphabetic order and the comparison
    // also rejects any extra or missing key.
    QCOMPARE(manifest.keys(),
             QString::fromLatin1("blockSize deltaMode deviceImage eraseUnit kind newImage oldImage "
                                 "package recordCount schemaVersion segmentCount tool toolVersion")
                 .split(QLatin1Char(' ')));
    QCOMPARE(manifest.value(QStringLiteral("kind")).toString(), QStringLiteral("blocks"));
    QCOMPARE(manifest.value(QStringLiteral("blockSize")).toInt(), 65536);
    QCOMPARE(manifest.value(QStringLiteral("recordCount")).toInt(), 2);
    QCOMPARE(manifest.value(QStringLiteral("schemaVersion")).toInt(), 1);
    QCOMPARE(manifest.value(QStringLiteral("toolVersion")).toString(), QStringLiteral(BRENVIK_VERSION));
    const struct {
        const char *key;
        QByteArray bytes;
    } files[] = {{"newImage", newImage}, {"oldImage", oldImage}};
    // Each image digest gives length, CRC text and SHA-256 of the full file; for oldImage that
    // includes its last 10000 bytes.
    for (const auto &file : files) {
        const QJsonObject digest = manifest.value(QLatin1String(file.key)).toObject();
        QCOMPARE(digest.value(QStringLiteral("length")).toInt(), file.bytes.size());
        QCOMPARE(digest.value(QStringLiteral("crc")).toString(), crcText(file.bytes));
        QCOMPARE(digest.value(QStringLiteral("sha256")).toString(), sha256(file.bytes));
    }
    const QJsonObject packageDigest = manifest.value(QStringLiteral("package")).toObject();
    QCOMPARE(packageDigest.value(QStringLiteral("length")).toInt(), package.size());
    QCOMPARE(packageDigest.value(QStringLiteral("sha256")).toString(), sha256(package));
}

void TestCli::sameInputsGiveTheSameBytes()
{
    const QByteArray oldImage = testfiles::pseudoRandom(90000, 81);
    // Changes at bytes 0 and 89999 put edits at both ends; the block size is left at its default.
    writeImages(oldImage, withBytesChanged(oldImage, {0, 89999}));
    QByteArray outputs[2];
    for (int round = 0; round < 2; ++round) {
        const QString packagePath = path(QStringLiteral("p%1.diff").arg(round));
        const QString manifestPath = path(QStringLiteral("p%1.json").arg(round));
        // The one block is carried, with bytes 372 to 383 blanked: exit 6.
        QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                         QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                         packagePath, QStringLiteral("--manifest"), manifestPath})
                     .exitCode,
                 6);
        // Package and manifest are joined so one comparison covers both. They match although the
        // paths p0.diff and p1.diff differ, so neither output can contain its own file name.
        outputs[round] = testfiles::read(packagePath) + testfiles::read(manifestPath);
    }
    QVERIFY(!outputs[0].isEmpty());
    QCOMPARE(outputs[1], outputs[0]);
}

void TestCli::blockSizeSpellings_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::addColumn<QString>("label");
    QTest::newRow("lower-case k") << "64k"
                                  << "64K";
    QTest::newRow("bytes, 4096") << "4096"
                                 << "4K";
    QTest::newRow("bytes, 131072") << "131072"
                                   << "128K";
}

void TestCli::blockSizeSpellings()
{
    QFETCH(QString, spelling);
    QFETCH(QString, label);
    const QByteArray base = testfiles::pseudoRandom(300000, 111);
    // withValidHeaderWords keeps the carried first block from being blanked, so every spelling
    // exits 0.
    writeImages(base, testfiles::withValidHeaderWords(withBytesChanged(base, {1000, 140000})));
    QByteArray packages[2];
    // Round 0 uses the spelling and round 1 the label; identical packages show that both mean the
    // same block size.
    for (int round = 0; round < 2; ++round) {
        const QString packagePath = path(QStringLiteral("p%1.diff").arg(round));
        QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                         QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                         packagePath, QStringLiteral("--block-size"), round == 0 ? spelling : label})
                     .exitCode,
                 0);
        packages[round] = testfiles::read(packagePath);
    }
    QVERIFY(!packages[0].isEmpty());
    QCOMPARE(packages[0], packages[1]);
}

void TestCli::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorPart");

    const QString newPath = m_dir.filePath(QStringLiteral("new.bin"));
    const QString oldPath = m_dir.filePath(QStringLiteral("old.bin"));
    const QString packagePath = m_dir.filePath(QStringLiteral("p.diff"));
    const QString missing = m_dir.filePath(QStringLiteral("missing.bin"));
    const QStringList diff = {QStringLiteral("diff"), QStringLiteral("--new"), newPath,
                              QStringLiteral("--old"), oldPath};
    // Exit 2 covers every argument mistake, from a missing command to an output naming the old
    // image.
    QTest::newRow("no command") << QStringList() << 2 << "no command";
    QTest::newRow("unknown command") << QStringList{QStringLiteral("patch")} << 2
                                     << "unknown command \"patch\" (see brenvik-cli --help)";
    // A near miss of a known command gets a suggestion; patch gets only the pointer to --help.
    QTest::newRow("unknown command, a slip")
        << QStringList{QStringLiteral("verfy")} << 2 << "unknown command \"verfy\"; did you mean verify?";
    QTest::newRow("diff without --output") << diff << 2 << "diff needs --output FILE";
    QTest::newRow("diff without --new") << QStringList{QStringLiteral("diff"), QStringLiteral("--old"),
                                                       oldPath, QStringLiteral("--output"), packagePath}
                                        << 2 << "diff needs --new FILE";
    QTest::newRow("unknown block size")
        << diff
               + QStringList{QStringLiteral("--output"), packagePath, QStringLiteral("--block-size"),
                             QStringLiteral("32K")}
        << 2 << "--block-size must be 128K, 64K or 4K";
    QTest::newRow("unknown option")
        << diff + QStringList{QStringLiteral("--output"), packagePath, QStringLiteral("--outptu")} << 2
        << "unknown option --outptu; did you mean --output? (see brenvik-cli diff --help)";
    QTest::newRow("repeated option") << diff
                                            + QStringList{QStringLiteral("--output"), packagePath,
                                                          QStringLiteral("--output"),
                                                          path(QStringLiteral("q.diff"))}
                                     << 2 << "--output is given 2 times";
    QTest::newRow("repeated flag") << QStringList{QStringLiteral("inspect"), packagePath,
                                                  QStringLiteral("--json"), QStringLiteral("--json")}
                                   << 2 << "--json is given 2 times";
    QTest::newRow("empty value") << QStringList{QStringLiteral("verify"), packagePath,
                                                QStringLiteral("--old"),  oldPath,
                                                QStringLiteral("--new"),  QString()}
                                 << 2 << "--new needs a FILE, not an empty text";
    QTest::newRow("empty package") << QStringList{QStringLiteral("inspect"), QString()} << 2
                                   << "inspect needs a PKG, not an empty text";
    QTest::newRow("--version with more") << QStringList{QStringLiteral("--version"), QStringLiteral("diff")}
                                         << 2 << "--version takes no other argument";
    // An output path naming the old image is refused as an argument error, exit 2, not as a file
    // error.
    QTest::newRow("package over the old image") << diff + QStringList{QStringLiteral("--output"), oldPath}
                                                << 2 << "names the same file as the old image";
    QTest::newRow("verify without a package")
        << QStringList{QStringLiteral("verify"), QStringLiteral("--old"), oldPath} << 2
        << "verify needs exactly one PKG";
    QTest::newRow("inspect with two packages") << QStringList{QStringLiteral("inspect"), packagePath, oldPath}
                                               << 2 << "inspect needs exactly one PKG";
    QTest::newRow("apply over the old image")
        << QStringList{QStringLiteral("apply"),    packagePath, QStringLiteral("--old"), oldPath,
                       QStringLiteral("--output"), oldPath}
        << 2 << "names the same file as the old image";
    // Exit 3 is for files that cannot be read or written, and the message names the path.
    QTest::newRow("missing new image") << QStringList{QStringLiteral("diff"),
                                                      QStringLiteral("--new"),
                                                      missing,
                                                      QStringLiteral("--old"),
                                                      oldPath,
                                                      QStringLiteral("--output"),
                                                      packagePath}
                                       << 3 << missing;
    QTest::newRow("missing old image") << QStringList{QStringLiteral("diff"),
                                                      QStringLiteral("--new"),
                                                      newPath,
                                                      QStringLiteral("--old"),
                                                      missing,
                                                      QStringLiteral("--output"),
                                                      packagePath}
                                       << 3 << missing;
    // A folder that does not exist makes the package unwritable.
    const QString unwritable = m_dir.filePath(QStringLiteral("no-such-folder/p.diff"));
    QTest::newRow("package cannot be written")
        << diff + QStringList{QStringLiteral("--output"), unwritable} << 3 << unwritable;
    QTest::newRow("missing package") << QStringList{QStringLiteral("inspect"), missing} << 3 << missing;
    QTest::newRow("missing image") << QStringList{QStringLiteral("image"), missing} << 3 << missing;
    // old.bin can be read but is no package, so verify exits 4.
    QTest::newRow("not a package") << QStringList{QStringLiteral("verify"), oldPath, QStringLiteral("--old"),
                                                  oldPath}
                                   << 4 << "Invalid package";
}

void TestCli::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, errorPart);
    const QByteArray oldImage = testfiles::pseudoRandom(20000, 91);
    writeImages(oldImage, withBytesChanged(oldImage, {9000}));
    const CliRun run = runCli(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Every failure prints exactly one stderr line, starting with brenvik-cli: error:.
    QCOMPARE(run.errLines().size(), 1);
    QVERIFY2(run.err.startsWith("brenvik-cli: error: "), run.err.constData());
    QVERIFY2(run.err.contains(errorPart.toLocal8Bit()), run.err.constData());
    // A command that fails leaves no file behind.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin")}));
}

void TestCli::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("usage");
    // The exit codes the help lists: only those the command can return.
    QTest::addColumn<QStringList>("exitCodes");

    // codes splits a space-separated list, so 128+N stays one entry.
    const auto codes = [](const char *list) { return QString::fromLatin1(list).split(QLatin1Char(' ')); };
    // The program's help lists 0 1 2 3 4 5 6 8 128+N, exactly the union of the codes the six
    // commands list below.
    QTest::newRow("program") << QStringList{QStringLiteral("--help")} << "Usage: brenvik-cli COMMAND"
                             << codes("0 1 2 3 4 5 6 8 128+N");
    const struct {
        const char *command;
        const char *exitCodes;
    } commandCodes[] = {
        {"diff", "0 1 2 3 6 8 128+N"}, {"verify", "0 2 3 4 5 6"}, {"apply", "0 2 3 4 5 8 128+N"},
        {"inspect", "0 2 3 4"},        {"image", "0 2 3"},        {"sizes", "0 1 2 3"}};
    for (const auto &entry : commandCodes) {
        QTest::addRow("%s", entry.command)
            << QStringList{QLatin1String(entry.command), QStringLiteral("--help")}
            << QStringLiteral("Usage: brenvik-cli %1 [options]").arg(QLatin1String(entry.command))
            << codes(entry.exitCodes);
    }
}

void TestCli::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, usage);
    QFETCH(QStringList, exitCodes);
    const CliRun help = runCli(arguments);
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(help.out.startsWith(usage.toLocal8Bit()), help.out.constData());
    const QString text = QString::fromLocal8Bit(help.out);
    // An entry is a line of two spaces, a code, more spaces and then text. The search starts at
    // Exit codes:, so earlier lines of the help cannot add entries.
    const QRegularExpression codeLine(QStringLiteral("^  (\\d+|128\\+N) +\\S"),
                                      QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto match = codeLine.globalMatch(text.mid(text.indexOf(QStringLiteral("Exit codes:"))));
         match.hasNext();) {
        listed.append(match.next().captured(1));
    }
    // The help must list exactly these codes, in this order.
    QCOMPARE(listed, exitCodes);
    QCOMPARE(help.err, QByteArray());

    // Checked for every row: the exact output is the program name, BRENVIK_VERSION and a newline.
    const CliRun version = runCli({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("brenvik-cli " BRENVIK_VERSION "\n"));
}

void TestCli::quietLeavesOnlyErrors()
{
    const QByteArray base = testfiles::pseudoRandom(20000, 101);
    writeImages(base, withBytesChanged(base, {5}));
    const QString packagePath = path(QStringLiteral("p.diff"));
    const CliRun diff = runCli({QStringLiteral("diff"), QStringLiteral("--quiet"), QStringLiteral("--new"),
                                path(QStringLiteral("new.bin")), QStringLiteral("--old"),
                                path(QStringLiteral("old.bin")), QStringLiteral("--output"), packagePath});
    // The device would hold 0xFF at 372 to 383: not a success, and said under --quiet too.
    QCOMPARE(diff.exitCode, 6);
    QCOMPARE(diff.out, QByteArray());
    QCOMPARE(diff.errLines().size(), 1);
    QVERIFY2(diff.err.startsWith("brenvik-cli: warning: "), diff.err.constData());
    QVERIFY(QFile::exists(packagePath));

    // Its header words cannot be confirmed: not a success, and said under --quiet too.
    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("-q"),
                                 QStringLiteral("--old"), path(QStringLiteral("old.bin")),
                                 QStringLiteral("--output"), path(QStringLiteral("applied.bin"))});
    QCOMPARE(apply.exitCode, 5);
    QCOMPARE(apply.out, QByteArray());
    QCOMPARE(apply.errLines().size(), 1);
    QVERIFY2(apply.err.startsWith("brenvik-cli: unconfirmed: "), apply.err.constData());

    // An image given to inspect is no package: exit 4, nothing on stdout and one error line on
    // stderr despite --quiet.
    const CliRun failing =
        runCli({QStringLiteral("inspect"), QStringLiteral("--quiet"), path(QStringLiteral("old.bin"))});
    QCOMPARE(failing.exitCode, 4);
    QCOMPARE(failing.out, QByteArray());
    QCOMPARE(failing.errLines().size(), 1);
}

namespace {

// Adds the JSON type of every field of object, at any depth, to types by the
// field's name; a name seen with two types (null aside) is a problem.
void collectFieldTypes(const QJsonObject &object, const QString &where,
                       QHash<QString, QJsonValue::Type> &types, QStringList &problems)
{
    for (auto field = object.begin(); field != object.end(); ++field) {
        const QJsonValue value = field.value();
        // Null fields are neither recorded nor compared, so a field may be null in one report and
        // typed in another.
        if (!value.isNull()) {
            const auto known = types.constFind(field.key());
            // Names are matched alone, not by their path, so a key must keep one type at any depth
            // in any report.
            if (known != types.constEnd() && known.value() != value.type()) {
                problems.append(QStringLiteral("%1: \"%2\"").arg(where, field.key()));
            }
            // The latest type is stored even after a clash, so later reports are compared with it.
            types.insert(field.key(), value.type());
        }
        if (value.isObject()) {
            collectFieldTypes(value.toObject(), where, types, problems);
        }
        // toArray gives an empty array for a value that is no array, and toObject an empty object
        // for an element that is no object, so only arrays of objects are walked.
        for (const QJsonValue &element : value.toArray()) {
            collectFieldTypes(element.toObject(), where, types, problems);
        }
    }
}

} // namespace

void TestCli::jsonReportsShareOneSchema()
{
    const QByteArray base = testfiles::pseudoRandom(70000, 121);
    writeImages(base, withBytesChanged(base, {5, 50000}));
    const QString newPath = path(QStringLiteral("new.bin"));
    const QString oldPath = path(QStringLiteral("old.bin"));
    const QString packagePath = path(QStringLiteral("p.diff"));
    const QString manifestPath = path(QStringLiteral("p.json"));
    const QString secretPath = path(QStringLiteral("k.sec"));
    const QString publicPath = path(QStringLiteral("k.pub"));
    const QString signaturePath = path(QStringLiteral("p.sig"));
    const QString json = QStringLiteral("--json");
    const QStringList images = {QStringLiteral("--new"), newPath, QStringLiteral("--old"), oldPath};
    // The runs go in order: the first diff writes p.diff and p.json, and the first keygen writes
    // the keys that the signed diff, sign and verify runs use after it.
    const struct {
        QStringList arguments;
        int exitCode;
    } runs[] = {
        {QStringList{QStringLiteral("diff"), json} + images
             + QStringList{QStringLiteral("--output"), packagePath, QStringLiteral("--manifest"),
                           manifestPath},
         6},
        {{QStringLiteral("diff"), json, QStringLiteral("--new"), newPath, QStringLiteral("--old"), newPath,
          QStringLiteral("--output"), path(QStringLiteral("q.diff"))},
         1},
        {{QStringLiteral("diff"), json, QStringLiteral("--new"), newPath}, 2},
        {{QStringLiteral("keygen"), json, QStringLiteral("--secret"), secretPath, QStringLiteral("--public"),
          publicPath, QStringLiteral("--c-header"), path(QStringLiteral("k.h"))},
         0},
        {{QStringLiteral("keygen"), json, QStringLiteral("--secret"), secretPath, QStringLiteral("--public"),
          path(QStringLiteral("k2.pub"))},
         2},
        {QStringList{QStringLiteral("diff"), json} + images
             + QStringList{QStringLiteral("--output"), path(QStringLiteral("signed.diff")),
                           QStringLiteral("--sign"), secretPath, QStringLiteral("--version"),
                           QStringLiteral("3")},
         6},
        {{QStringLiteral("sign"), json, packagePath, QStringLiteral("--secret"), secretPath,
          QStringLiteral("--version"), QStringLiteral("4"), QStringLiteral("--old"), oldPath,
          QStringLiteral("--output"), signaturePath},
         0},
        {{QStringLiteral("verify"), json, packagePath, QStringLiteral("--old"), oldPath,
          QStringLiteral("--public"), publicPath, QStringLiteral("--signature"), signaturePath},
         5},
        {{QStringLiteral("verify"), json, packagePath, QStringLiteral("--old"), oldPath,
          QStringLiteral("--public"), publicPath, QStringLiteral("--signature"), signaturePath,
          QStringLiteral("--min-version"), QStringLiteral("9")},
         4},
        {{QStringLiteral("verify"), json, packagePath, QStringLiteral("--old"), oldPath}, 5},
        {QStringList{QStringLiteral("verify"), json, packagePath} + images, 6},
        {{QStringLiteral("verify"), json, newPath, QStringLiteral("--old"), oldPath}, 4},
        {{QStringLiteral("apply"), json, packagePath, QStringLiteral("--old"), oldPath,
          QStringLiteral("--output"), path(QStringLiteral("applied.bin"))},
         5},
        {{QStringLiteral("inspect"), json, packagePath}, 0},
        {{QStringLiteral("inspect"), json, oldPath}, 4},
        {{QStringLiteral("image"), json, newPath}, 0},
        {{QStringLiteral("image"), json, path(QStringLiteral("missing.bin"))}, 3},
        {QStringList{QStringLiteral("sizes"), json} + images, 0},
    };
    QHash<QString, QJsonValue::Type> types;
    QStringList problems;
    for (const auto &run : runs) {
        const CliRun done = runCli(run.arguments);
        // where names a report in problem lines by its first three arguments, such as diff --json
        // --new.
        const QString where = run.arguments.mid(0, 3).join(QLatin1Char(' '));
        QCOMPARE(done.exitCode, run.exitCode);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(done.out, &parseError);
        QVERIFY2(document.isObject(), qPrintable(where + QStringLiteral(": ") + parseError.errorString()));
        const QJsonObject report = document.object();
        // Every report carries schemaVersion 1, the command named by its first argument and its
        // own exit code, whatever the outcome.
        QCOMPARE(report.value(QStringLiteral("schemaVersion")).toInt(), 1);
        QCOMPARE(report.value(QStringLiteral("command")).toString(), run.arguments.first());
        QCOMPARE(report.value(QStringLiteral("exitCode")).toInt(), run.exitCode);
        // A failure's one error line is also the report's error; a warning is in warnings.
        const bool failed = run.exitCode >= 2 && run.exitCode <= 4;
        QCOMPARE(report.value(QStringLiteral("error")).isString(), failed);
        if (failed) {
            QVERIFY(done.err.contains(report.value(QStringLiteral("error")).toString().toLocal8Bit()));
        }
        // Warnings are present exactly for codes 5 and 6, the unconfirmed and blanked results; a
        // missing warnings field reads as an empty array.
        QCOMPARE(report.value(QStringLiteral("warnings")).toArray().isEmpty(), run.exitCode < 5);
        collectFieldTypes(report, where, types, problems);
    }
    // The manifest is added to the same type map, so a field it shares with the reports must have
    // the same JSON type.
    collectFieldTypes(QJsonDocument::fromJson(testfiles::read(manifestPath)).object(),
                      QStringLiteral("manifest"), types, problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral(", "))));
}

void TestCli::deltaPackagesRoundTrip_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("mode");
    QTest::newRow("in place") << QStringList() << "inPlace";
    // 131072 is a power of two, unlike the 1000 that deltaRefusals rejects, and the mode stays
    // inPlace.
    QTest::newRow("in place, 128K erase units")
        << QStringList{QStringLiteral("--erase-unit"), QStringLiteral("131072")} << "inPlace";
    QTest::newRow("two slots") << QStringList{QStringLiteral("--two-slot")} << "twoSlots";
}

void TestCli::deltaPackagesRoundTrip()
{
    QFETCH(QStringList, options);
    QFETCH(QString, mode);
    // A function inserted near the start moves everything after it; bytes 372
    // to 383 hold code, which the delta kind carries like every other byte.
    const QByteArray oldImage = testfiles::pseudoRandom(300000, 131);
    QByteArray newImage = oldImage;
    // 3000 bytes inserted at offset 200 shift every later byte of the 300000-byte old image,
    // giving a 303000-byte new image.
    newImage.insert(200, testfiles::pseudoRandom(3000, 132));
    writeImages(oldImage, newImage);
    const QString packagePath = path(QStringLiteral("p.pkg"));
    const QString manifestPath = path(QStringLiteral("p.json"));
    const CliRun diff =
        runCli(QStringList{QStringLiteral("diff"), QStringLiteral("--kind"), QStringLiteral("delta"),
                           QStringLiteral("--new"), path(QStringLiteral("new.bin")), QStringLiteral("--old"),
                           path(QStringLiteral("old.bin")), QStringLiteral("--output"), packagePath,
                           QStringLiteral("--manifest"), manifestPath}
               + options);
    // Exit 0 and an empty stderr: the delta kind carries bytes 372 to 383 like any others, so
    // there is no exit 6 warning even though they changed.
    QCOMPARE(diff.exitCode, 0);
    QCOMPARE(diff.err, QByteArray());
    QVERIFY2(diff.out.startsWith(packagePath.toLocal8Bit() + ": delta package of "), diff.out.constData());
    // The package must stay under one tenth of the new image, 30300 bytes, despite the shift.
    QVERIFY(testfiles::read(packagePath).size() < newImage.size() / 10);

    const QJsonObject manifest = QJsonDocument::fromJson(testfiles::read(manifestPath)).object();
    QCOMPARE(manifest.value(QStringLiteral("kind")).toString(), QStringLiteral("delta"));
    QCOMPARE(manifest.value(QStringLiteral("deltaMode")).toString(), mode);
    QVERIFY(
        manifest.value(QStringLiteral("deviceImage")).toObject().value(QStringLiteral("equalsNew")).toBool());

    const CliRun verify =
        runCli({QStringLiteral("verify"), packagePath, QStringLiteral("--old"),
                path(QStringLiteral("old.bin")), QStringLiteral("--new"), path(QStringLiteral("new.bin"))});
    QCOMPARE(verify.exitCode, 0);
    const QString applied = path(QStringLiteral("applied.bin"));
    QCOMPARE(runCli({QStringLiteral("apply"), packagePath, QStringLiteral("--old"),
                     path(QStringLiteral("old.bin")), QStringLiteral("--output"), applied})
                 .exitCode,
             0);
    // The applied file equals the new image exactly, bytes 372 to 383 included.
    QCOMPARE(testfiles::read(applied), newImage);

    const QJsonObject report =
        jsonOf(runCli({QStringLiteral("inspect"), packagePath, QStringLiteral("--json")}));
    QCOMPARE(report.value(QStringLiteral("kind")).toString(), QStringLiteral("delta"));
    QCOMPARE(report.value(QStringLiteral("valid")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("header")).toObject().value(QStringLiteral("mode")).toString(),
             mode);
    for (const QJsonValue &check : report.value(QStringLiteral("checks")).toArray()) {
        QCOMPARE(check.toObject().value(QStringLiteral("verdict")).toString(), QStringLiteral("passed"));
    }
}

void TestCli::deltaRefusals_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorPart");
    // Each script runs in m_dir and calls the program as "$0"; deltaRefusals writes old.bin and
    // new.bin before it runs.
    const QString diff = QStringLiteral("\"$0\" diff --kind delta --old old.bin --output p.pkg ");
    QTest::newRow("identical images") << diff + QStringLiteral("--new old.bin") << 1 << "nothing to package";
    // ": >empty.bin" creates an empty file before the diff is run.
    QTest::newRow("empty new image") << QStringLiteral(": >empty.bin; ") + diff
                                            + QStringLiteral("--new empty.bin")
                                     << 2 << "is empty";
    QTest::newRow("image over the delta kind's limit")
        << QStringLiteral("truncate -s 134217729 huge.bin; ") + diff + QStringLiteral("--new huge.bin") << 2
        << "takes images of up to 134217728 bytes";
    QTest::newRow("erase unit not a power of two") << diff + QStringLiteral("--new new.bin --erase-unit 1000")
                                                   << 2 << "--erase-unit must be a power of two";
    QTest::newRow("two slots for the block kind")
        << QStringLiteral("\"$0\" diff --two-slot --new new.bin --old old.bin --output p.pkg") << 2
        << "are for --kind delta";
    QTest::newRow("block size for the delta kind") << diff + QStringLiteral("--new new.bin --block-size 4K")
                                                   << 2 << "--block-size is for the block kind";
    // With &&, a failed diff would end the script with the diff's own code, so exit 4 can only
    // come from verify. dd writes the single byte 0x55 at offset 200 of p.pkg without changing its
    // length.
    QTest::newRow("a damaged segment")
        << diff
               + QStringLiteral("--new new.bin && printf '\\x55' | dd of=p.pkg bs=1 seek=200 conv=notrunc "
                                "status=none && \"$0\" verify p.pkg --old old.bin")
        << 4 << "damaged in transit";
    // other.bin is the first 30000 bytes of new.bin, matching neither image the package expects.
    QTest::newRow("another old image")
        << diff
               + QStringLiteral(
                   "--new new.bin && head -c 30000 new.bin >other.bin && \"$0\" verify p.pkg --old "
                   "other.bin")
        << 4 << "neither the old image this package was made for";
    // Applying to the new image, which already holds the package's result, is refused.
    QTest::newRow("the new image as the old one")
        << diff + QStringLiteral("--new new.bin && \"$0\" apply p.pkg --old new.bin --output out.bin") << 4
        << "already holds the package's work";
}

void TestCli::deltaRefusals()
{
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    QFETCH(QString, errorPart);
    const QByteArray oldImage = testfiles::pseudoRandom(40000, 141);
    QByteArray newImage = oldImage;
    // Eight bytes inserted at offset 100 make the images differ, so the rows that first run a
    // plain diff have a package to work on.
    newImage.insert(100, "inserted");
    writeImages(oldImage, newImage);
    // The script's exit code is its last command's, and its stderr is what the row checks.
    const CliRun run = clirun::runScript(script, m_dir.path());
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(errorPart.toLocal8Bit()), run.err.constData());
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
