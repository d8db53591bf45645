// brenvik-cli, run as a program: its packages are the core run's to the byte,
// its checks catch every kind of damage, and its exit codes, messages and
// manifest are what scripts rely on.

#include "image/imagescan.h"
#include "packager/diffrun.h"
#include "support/imagefiles.h"
#include "support/referencecheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace brenvik;

namespace {

struct CliRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    QStringList outLines() const
    {
        return QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList errLines() const
    {
        return QString::fromLocal8Bit(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

CliRun runCli(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(BRENVIK_CLI_PATH), arguments);
    CliRun run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        run.err = "brenvik-cli did not finish normally: " + process.errorString().toLocal8Bit();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Collects what a core run reports, as the window's log does.
class RecordingObserver : public RunObserver
{
public:
    void logLine(const QString &line) override { lines.append(line); }
    void blockDone() override {}
    bool stopRequested() override { return false; }

    QStringList lines;
};

quint32 bigEndianAt(const QByteArray &bytes, int position)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uchar>(bytes.at(position + i));
    }
    return value;
}

void putBigEndian(QByteArray &bytes, int position, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[position + i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

// Makes a damaged package consistent again where the damage is not meant to
// show: the record area's CRC, then the header's.
void resealArea(QByteArray &package)
{
    putBigEndian(package, 8, reference::crc(package.mid(32)));
}

void resealHeader(QByteArray &package)
{
    putBigEndian(package, 28, reference::crc(package.left(28)));
}

QByteArray flipped(QByteArray bytes, int position)
{
    bytes[position] = static_cast<char>(bytes.at(position) ^ 0xFF);
    return bytes;
}

// A package built here from the format alone, for layouts the diff never writes.
QByteArray packageOf(const QVector<QPair<quint32, QByteArray>> &records, quint32 newLength)
{
    QByteArray area;
    for (const auto &record : records) {
        QByteArray header(16, '\0');
        putBigEndian(header, 0, record.first);
        putBigEndian(header, 4, static_cast<quint32>(record.second.size()));
        putBigEndian(header, 8, reference::crc(record.second));
        putBigEndian(header, 12, ~reference::crc(record.second));
        area += header + record.second;
    }
    QByteArray package = QByteArray("BRNV") + QByteArray(28, '\0') + area;
    putBigEndian(package, 4, static_cast<quint32>(area.size()));
    putBigEndian(package, 12, static_cast<quint32>(records.size()));
    putBigEndian(package, 16, newLength);
    resealArea(package);
    resealHeader(package);
    return package;
}

QByteArray withBytesChanged(QByteArray bytes, const QVector<int> &positions)
{
    for (const int position : positions) {
        bytes[position] = static_cast<char>(~bytes.at(position));
    }
    return bytes;
}

QJsonObject jsonOf(const CliRun &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

using Damage = std::function<QByteArray(const QByteArray &)>;

} // namespace

Q_DECLARE_METATYPE(Damage)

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
    void damageIsCaught_data();
    void damageIsCaught();
    void headerFieldsOnlyTheImagesCanRefute_data();
    void headerFieldsOnlyTheImagesCanRefute();
    void inspectShowsThePackage();
    void imageShowsTheWindowsFields_data();
    void imageShowsTheWindowsFields();
    void sizesMatchDiffRuns_data();
    void sizesMatchDiffRuns();
    void manifestDescribesThePackage();
    void sameInputsGiveTheSameBytes();
    void exitCodes_data();
    void exitCodes();
    void helpAndVersion_data();
    void helpAndVersion();
    void quietLeavesOnlyErrors();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Writes the images as old.bin and new.bin.
    void writeImages(const QByteArray &oldImage, const QByteArray &newImage);
    // The package of old.bin and new.bin made by the CLI at 4K blocks, as damage.diff.
    QByteArray damageFixture();

    QTemporaryDir m_dir;
};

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

    const QByteArray base = testfiles::pseudoRandom(300000, 11);
    const QByteArray scattered = withBytesChanged(base, {5, 70000, 140000, 299999});
    QTest::newRow("same length, scattered changes") << base << scattered;
    QTest::newRow("growth") << base << scattered + testfiles::pseudoRandom(150000, 12);
    QTest::newRow("shrink") << base << scattered.left(200001);
    QTest::newRow("valid header words, first block changed")
        << base << testfiles::withHeaderWords(scattered, 300000, 0x12345678, ~0x12345678u);
    QTest::newRow("new image shorter than the header words") << QByteArray(380, 'a') << QByteArray(300, 'b');
}

void TestCli::diffWritesTheRunsPackage()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    writeImages(oldImage, newImage);
    for (const QString &sizeText : {QStringLiteral("128K"), QStringLiteral("64K"), QStringLiteral("4K")}) {
        // The window's way: the new image as intake saw it, then the run.
        const Result<ImageFacts> facts = scanImage(path(QStringLiteral("new.bin")));
        QVERIFY2(facts.ok(), qPrintable(facts.message()));
        DiffRequest request;
        request.newPath = path(QStringLiteral("new.bin"));
        request.oldPath = path(QStringLiteral("old.bin"));
        request.packagePath = path(QStringLiteral("window.diff"));
        request.blockSize = *blockSizeForText(sizeText);
        request.chosenNewImage =
            ChosenImage{facts.value().length, facts.value().crc, facts.value().uiCrc, facts.value().stamp};
        RecordingObserver observer;
        const Result<DiffOutcome> outcome = [&] {
            DiffRun run(request, observer);
            return run.execute();
        }();
        QVERIFY2(outcome.ok(), qPrintable(outcome.message()));

        const QString cliPackage = path(QStringLiteral("cli.diff"));
        const CliRun cli = runCli({QStringLiteral("diff"), QStringLiteral("--new"), request.newPath,
                                   QStringLiteral("--old"), request.oldPath, QStringLiteral("--output"),
                                   cliPackage, QStringLiteral("--block-size"), sizeText});
        QCOMPARE(cli.exitCode, 0);
        QCOMPARE(cli.outLines(), QStringList{cliPackage} + observer.lines);
        // stderr is no terminal here, so there is no progress on it.
        QCOMPARE(cli.err, QByteArray());
        const QByteArray package = testfiles::read(cliPackage);
        QCOMPARE(package, testfiles::read(request.packagePath));
        QCOMPARE(reference::packageProblem(package, oldImage, newImage), QString());
    }
}

void TestCli::nothingToPackage()
{
    const QByteArray image = testfiles::pseudoRandom(50000, 3);
    writeImages(image + "tail the new image does not have", image);
    const CliRun run = runCli(
        {QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
         QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
         path(QStringLiteral("p.diff")), QStringLiteral("--manifest"), path(QStringLiteral("p.json"))});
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
    // Bytes 372 to 383 of the applied image when the package cannot tell them.
    QTest::addColumn<bool>("headerWordsUnconfirmed");

    const QByteArray base = testfiles::pseudoRandom(200000, 21);
    QTest::newRow("first block not carried")
        << base << withBytesChanged(base, {70000, 199999}) << "64K" << false;
    QTest::newRow("first block carried, valid header words restored")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), 200000, 0xA5A5F00D, ~0xA5A5F00Du)
        << "4K" << false;
    QTest::newRow("first block carried, header words 0xFF in the new image")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), ~0u, ~0u, ~0u) << "128K" << false;
    QTest::newRow("first block carried, invalid header words")
        << base << withBytesChanged(base, {3, 150000}) << "4K" << true;
    QTest::newRow("growth past the old image")
        << base.left(70000) << withBytesChanged(base, {100000}) << "64K" << false;
    QTest::newRow("shrink, old image cut")
        << base << withBytesChanged(base.left(123457), {100000}) << "4K" << false;
}

void TestCli::verifyAndApplyRoundTrip()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    QFETCH(QString, blockSize);
    QFETCH(bool, headerWordsUnconfirmed);
    writeImages(oldImage, newImage);
    const QString oldPath = path(QStringLiteral("old.bin"));
    const QString packagePath = path(QStringLiteral("p.diff"));
    QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                     QStringLiteral("--old"), oldPath, QStringLiteral("--output"), packagePath,
                     QStringLiteral("--block-size"), blockSize})
                 .exitCode,
             0);

    const CliRun withNew = runCli({QStringLiteral("verify"), packagePath, QStringLiteral("--old"), oldPath,
                                   QStringLiteral("--new"), path(QStringLiteral("new.bin"))});
    QCOMPARE(withNew.exitCode, 0);
    QCOMPARE(withNew.err, QByteArray());
    const CliRun withoutNew =
        runCli({QStringLiteral("verify"), packagePath, QStringLiteral("--old"), oldPath});
    QCOMPARE(withoutNew.exitCode, 0);
    QCOMPARE(withoutNew.err.contains("cannot be confirmed"), headerWordsUnconfirmed);

    const QString outputPath = path(QStringLiteral("applied.bin"));
    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("--old"), oldPath,
                                 QStringLiteral("--output"), outputPath});
    QCOMPARE(apply.exitCode, 0);
    QCOMPARE(apply.err.contains("cannot be confirmed"), headerWordsUnconfirmed);
    QByteArray expected = newImage;
    if (headerWordsUnconfirmed) {
        expected.replace(372, 12, QByteArray(12, '\xFF'));
    }
    QCOMPARE(testfiles::read(outputPath), expected);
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
    testfiles::write(otherOld, withBytesChanged(base, {20000}));
    const QString outputPath = path(QStringLiteral("applied.bin"));
    testfiles::write(outputPath, "earlier content");

    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("--old"), otherOld,
                                 QStringLiteral("--output"), outputPath});
    QCOMPARE(apply.exitCode, 4);
    QCOMPARE(apply.errLines().size(), 1);
    QVERIFY2(apply.err.startsWith("brenvik-cli: error: ") && apply.err.contains("file_crc"),
             apply.err.constData());
    QCOMPARE(testfiles::read(outputPath), QByteArray("earlier content"));

    const CliRun verify = runCli({QStringLiteral("verify"), packagePath, QStringLiteral("--old"), otherOld,
                                  QStringLiteral("--new"), path(QStringLiteral("new.bin"))});
    QCOMPARE(verify.exitCode, 4);
    // The first difference, with its offset and both bytes.
    QVERIFY2(verify.err.contains("image offset 20000"), verify.err.constData());
}

QByteArray TestCli::damageFixture()
{
    // Three records at 4K blocks: two whole blocks and the tail; block 0 is not carried.
    const QByteArray oldImage = testfiles::pseudoRandom(6 * 4096 + 100, 41);
    writeImages(oldImage, withBytesChanged(oldImage, {4096 + 7, 3 * 4096 + 9, 6 * 4096 + 50}));
    const CliRun run =
        runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                path(QStringLiteral("damage.diff")), QStringLiteral("--block-size"), QStringLiteral("4K")});
    return run.exitCode == 0 ? testfiles::read(path(QStringLiteral("damage.diff"))) : QByteArray();
}

void TestCli::damageIsCaught_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("failedCheck");
    QTest::addColumn<QString>("messagePart");

    const auto flip = [](int position) {
        return Damage([position](const QByteArray &package) { return flipped(package, position); });
    };
    const QStringList fields = {QStringLiteral("diff_block_len"), QStringLiteral("diff_block_crc"),
                                QStringLiteral("diff_num"),       QStringLiteral("nFileLen"),
                                QStringLiteral("file_crc"),       QStringLiteral("ui_crc"),
                                QStringLiteral("diff_para_crc")};
    QTest::newRow("flipped byte in magic") << flip(2) << "magic"
                                           << "bytes 0 to 3";
    for (int field = 0; field < fields.size(); ++field) {
        QTest::addRow("flipped byte in %s", qPrintable(fields.at(field)))
            << flip(4 + 4 * field + 3) << "header_crc"
            << "header CRC at offset 28";
    }
    QTest::newRow("wrong magic") << Damage([](QByteArray package) { return package.replace(0, 4, "BRNW"); })
                                 << "magic"
                                 << "should be \"BRNV\"";
    QTest::newRow("flipped byte in a record's offset") << flip(32 + 3) << "block_size"
                                                       << "record 1 at offset 32";
    QTest::newRow("flipped byte in a record's length") << flip(32 + 7) << "record_crc"
                                                       << "record 1 at offset 32";
    QTest::newRow("flipped byte in a record's CRC") << flip(32 + 9) << "record_crc"
                                                    << "record 1 at offset 32";
    QTest::newRow("flipped byte in a record's complement") << flip(32 + 14) << "record_crc"
                                                           << "complement";
    QTest::newRow("flipped byte in record data") << flip(32 + 16 + 4096 + 16 + 100) << "record_crc"
                                                 << "record 2 at offset 4144";
    QTest::newRow("truncated") << Damage([](const QByteArray &package) { return package.chopped(1); })
                               << "package_length"
                               << "bytes long";
    QTest::newRow("trailing garbage")
        << Damage([](const QByteArray &package) { return package + "x"; }) << "package_length"
        << "bytes long";
    QTest::newRow("shorter than a header")
        << Damage([](const QByteArray &package) { return package.left(20); }) << "header_complete"
        << "needs 32 bytes";
    QTest::newRow("offsets out of order") << Damage([](QByteArray package) {
        const int second = 32 + 4112;
        const QByteArray first = package.mid(32, 4112);
        package.replace(32, 4112, package.mid(second, 4112));
        package.replace(second, 4112, first);
        resealArea(package);
        resealHeader(package);
        return package;
    }) << "offsets_increasing"
                                          << "offsets must increase";
    QTest::newRow("count that disagrees") << Damage([](QByteArray package) {
        putBigEndian(package, 12, bigEndianAt(package, 12) + 1);
        resealHeader(package);
        return package;
    }) << "record_count"
                                          << "announces 4 records, but the record area holds 3";
    QTest::newRow("no record announced") << Damage([](QByteArray package) {
        putBigEndian(package, 12, 0);
        resealHeader(package);
        return package;
    }) << "records_announced"
                                         << "no record";
    QTest::newRow("record past the new image") << Damage([](QByteArray package) {
        putBigEndian(package, 16, bigEndianAt(package, 16) - 1);
        resealHeader(package);
        return package;
    }) << "offsets_inside_image"
                                               << "past the new image's length";
    QTest::newRow("record area CRC") << Damage([](QByteArray package) {
        putBigEndian(package, 8, bigEndianAt(package, 8) ^ 1);
        resealHeader(package);
        return package;
    }) << "record_area_crc"
                                     << "record area CRC at offset 8";
    QTest::newRow("two block sizes") << Damage([](const QByteArray &) {
        return packageOf({{0, QByteArray(4096, 'a')}, {65536, QByteArray(65536, 'b')}}, 131072);
    }) << "block_size"
                                     << "block size is 4096";
    QTest::newRow("block of no block size") << Damage([](const QByteArray &) {
        return packageOf({{0, QByteArray(8192, 'a')}, {8192, QByteArray(8192, 'b')}}, 16384);
    }) << "block_size"
                                            << "131072, 65536 or 4096";
}

void TestCli::damageIsCaught()
{
    QFETCH(Damage, damage);
    QFETCH(QString, failedCheck);
    QFETCH(QString, messagePart);
    const QByteArray package = damageFixture();
    QVERIFY(!package.isEmpty());
    const QString damaged = path(QStringLiteral("damaged.diff"));
    testfiles::write(damaged, damage(package));

    const CliRun inspect = runCli({QStringLiteral("inspect"), damaged, QStringLiteral("--json")});
    QCOMPARE(inspect.exitCode, 4);
    const QJsonObject report = jsonOf(inspect);
    QCOMPARE(report.value(QStringLiteral("valid")).toBool(true), false);
    QStringList failed;
    for (const QJsonValue &check : report.value(QStringLiteral("checks")).toArray()) {
        if (check.toObject().value(QStringLiteral("verdict")).toString() == QLatin1String("failed")) {
            failed.append(check.toObject().value(QStringLiteral("name")).toString());
        }
    }
    QCOMPARE(failed, QStringList{failedCheck});
    QCOMPARE(inspect.errLines().size(), 1);

    const QString outputPath = path(QStringLiteral("applied.bin"));
    for (const QStringList &arguments :
         {QStringList{QStringLiteral("verify"), damaged, QStringLiteral("--old"),
                      path(QStringLiteral("old.bin")), QStringLiteral("--new"),
                      path(QStringLiteral("new.bin"))},
          QStringList{QStringLiteral("verify"), damaged, QStringLiteral("--old"),
                      path(QStringLiteral("old.bin"))},
          QStringList{QStringLiteral("apply"), damaged, QStringLiteral("--old"),
                      path(QStringLiteral("old.bin")), QStringLiteral("--output"), outputPath}}) {
        const CliRun run = runCli(arguments);
        QCOMPARE(run.exitCode, 4);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(
            run.err.startsWith("brenvik-cli: error: Invalid package \"" + damaged.toLocal8Bit() + "\": "),
            run.err.constData());
        QVERIFY2(run.err.contains(messagePart.toLocal8Bit()), run.err.constData());
    }
    QVERIFY(!QFile::exists(outputPath));
}

void TestCli::headerFieldsOnlyTheImagesCanRefute_data()
{
    QTest::addColumn<int>("fieldOffset");
    QTest::addColumn<QString>("messagePart");
    QTest::newRow("file_crc") << 20 << "CRC";
    QTest::newRow("ui_crc") << 24 << "ui_crc";
}

void TestCli::headerFieldsOnlyTheImagesCanRefute()
{
    QFETCH(int, fieldOffset);
    QFETCH(QString, messagePart);
    QByteArray package = damageFixture();
    QVERIFY(!package.isEmpty());
    putBigEndian(package, fieldOffset, bigEndianAt(package, fieldOffset) ^ 0x100);
    resealHeader(package);
    const QString damaged = path(QStringLiteral("damaged.diff"));
    testfiles::write(damaged, package);

    // Sound as a package: only the images can tell.
    QCOMPARE(runCli({QStringLiteral("inspect"), damaged}).exitCode, 0);
    const CliRun verify =
        runCli({QStringLiteral("verify"), damaged, QStringLiteral("--old"), path(QStringLiteral("old.bin")),
                QStringLiteral("--new"), path(QStringLiteral("new.bin"))});
    QCOMPARE(verify.exitCode, 4);
    QVERIFY2(verify.err.contains(messagePart.toLocal8Bit()), verify.err.constData());
}

void TestCli::inspectShowsThePackage()
{
    const QByteArray package = damageFixture();
    QVERIFY(!package.isEmpty());
    const QString packagePath = path(QStringLiteral("damage.diff"));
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
    QCOMPARE(header.value(QStringLiteral("diffNum")).toInt(), 3);
    QCOMPARE(header.value(QStringLiteral("nFileLen")).toInt(), 6 * 4096 + 100);
    QCOMPARE(
        header.value(QStringLiteral("fileCrc")).toString(),
        QStringLiteral("0x%1")
            .arg(reference::crc(testfiles::read(path(QStringLiteral("new.bin")))), 8, 16, QLatin1Char('0'))
            .toUpper()
            .replace(QStringLiteral("0X"), QStringLiteral("0x")));
    const QJsonArray records = report.value(QStringLiteral("records")).toArray();
    QCOMPARE(records.size(), 3);
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("offset")).toInt(), 4096);
    QCOMPARE(records.at(2).toObject().value(QStringLiteral("length")).toInt(), 100);
    QCOMPARE(report.value(QStringLiteral("carriedBytes")).toInt(), 2 * 4096 + 100);
    QCOMPARE(report.value(QStringLiteral("carriedShare")).toDouble(),
             (2 * 4096 + 100) / double(6 * 4096 + 100));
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
    const QByteArray wrongLength = testfiles::withHeaderWords(plain, 4001, 0xDEADBEEF, ~0xDEADBEEFu);
    QTest::newRow("declared length differs") << wrongLength << true << reference::crc(wrongLength);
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
    const auto hex = [](quint32 value) {
        return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
    };

    const CliRun text = runCli({QStringLiteral("image"), imagePath});
    QCOMPARE(text.exitCode, 0);
    QVERIFY(text.outLines().contains(QStringLiteral("length:%1").arg(image.size())));
    QVERIFY(text.outLines().contains(QStringLiteral("crc:") + hex(reference::crc(image))));
    QCOMPARE(text.outLines().last(), QStringLiteral("New File CRC:") + hex(reference::crc(image))
                                         + QStringLiteral(",UI CRC:") + hex(uiCrc));

    const QJsonObject json = jsonOf(runCli({QStringLiteral("image"), imagePath, QStringLiteral("--json")}));
    QCOMPARE(json.value(QStringLiteral("length")).toInt(), image.size());
    QCOMPARE(json.value(QStringLiteral("crc")).toString(), hex(reference::crc(image)));
    QCOMPARE(json.value(QStringLiteral("uiCrc")).toString(), hex(uiCrc));
    QCOMPARE(json.value(QStringLiteral("headerWords")).isObject(), hasHeaderWords);
}

void TestCli::sizesMatchDiffRuns_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");

    const QByteArray base = testfiles::pseudoRandom(400000, 61);
    const QByteArray scattered = withBytesChanged(base, {3, 66000, 140000, 262143, 399999});
    QTest::newRow("same length") << base << scattered;
    QTest::newRow("growth, old image ends inside a block") << base.left(200000) << scattered;
    QTest::newRow("shrink with a tail") << base << scattered.left(300001);
    QTest::newRow("empty old image") << QByteArray() << scattered.left(10000);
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
    const bool nothing = oldImage.left(newImage.size()) == newImage;
    QCOMPARE(sizes.exitCode, nothing ? 1 : 0);
    const QStringList rows = sizes.outLines().mid(1);
    QCOMPARE(rows.size(), 3);
    for (const QString &row : rows) {
        const QStringList columns = row.simplified().split(QLatin1Char(' '));
        QCOMPARE(columns.size(), 3);
        const QString packagePath = path(QStringLiteral("p%1.diff").arg(columns.at(0)));
        const CliRun diff =
            runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                    QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                    packagePath, QStringLiteral("--block-size"), columns.at(0)});
        const QByteArray package = testfiles::read(packagePath);
        QCOMPARE(diff.exitCode, nothing ? 1 : 0);
        QCOMPARE(columns.at(1).toUInt(), package.isEmpty() ? 0u : bigEndianAt(package, 12));
        QCOMPARE(columns.at(2).toInt(), package.size());
    }
}

void TestCli::manifestDescribesThePackage()
{
    const QByteArray oldImage = testfiles::pseudoRandom(150000, 71);
    const QByteArray newImage = withBytesChanged(oldImage, {1000, 149000});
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
    QCOMPARE(manifest.keys(),
             QString::fromLatin1("blockSize newImage oldImage package records tool toolVersion")
                 .split(QLatin1Char(' ')));
    QCOMPARE(manifest.value(QStringLiteral("blockSize")).toInt(), 65536);
    QCOMPARE(manifest.value(QStringLiteral("records")).toInt(), 2);
    QCOMPARE(manifest.value(QStringLiteral("toolVersion")).toString(), QStringLiteral(BRENVIK_VERSION));
    const struct {
        const char *key;
        QByteArray bytes;
    } files[] = {{"newImage", newImage}, {"oldImage", oldImage}};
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
    writeImages(oldImage, withBytesChanged(oldImage, {0, 89999}));
    QByteArray outputs[2];
    for (int round = 0; round < 2; ++round) {
        const QString packagePath = path(QStringLiteral("p%1.diff").arg(round));
        const QString manifestPath = path(QStringLiteral("p%1.json").arg(round));
        QCOMPARE(runCli({QStringLiteral("diff"), QStringLiteral("--new"), path(QStringLiteral("new.bin")),
                         QStringLiteral("--old"), path(QStringLiteral("old.bin")), QStringLiteral("--output"),
                         packagePath, QStringLiteral("--manifest"), manifestPath})
                     .exitCode,
                 0);
        outputs[round] = testfiles::read(packagePath) + testfiles::read(manifestPath);
    }
    QVERIFY(!outputs[0].isEmpty());
    QCOMPARE(outputs[1], outputs[0]);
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
    QTest::newRow("no command") << QStringList() << 2 << "no command";
    QTest::newRow("unknown command") << QStringList{QStringLiteral("patch")} << 2
                                     << "unknown command \"patch\"";
    QTest::newRow("diff without --output") << diff << 2 << "diff needs --output FILE";
    QTest::newRow("diff without --new") << QStringList{QStringLiteral("diff"), QStringLiteral("--old"),
                                                       oldPath, QStringLiteral("--output"), packagePath}
                                        << 2 << "diff needs --new FILE";
    QTest::newRow("unknown block size")
        << diff
               + QStringList{QStringLiteral("--output"), packagePath, QStringLiteral("--block-size"),
                             QStringLiteral("32K")}
        << 2 << "--block-size must be 128K, 64K or 4K";
    QTest::newRow("unknown option") << diff
                                           + QStringList{QStringLiteral("--output"), packagePath,
                                                         QStringLiteral("--fast")}
                                    << 2 << "fast";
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
    const QString unwritable = m_dir.filePath(QStringLiteral("no-such-folder/p.diff"));
    QTest::newRow("package cannot be written")
        << diff + QStringList{QStringLiteral("--output"), unwritable} << 3 << unwritable;
    QTest::newRow("missing package") << QStringList{QStringLiteral("inspect"), missing} << 3 << missing;
    QTest::newRow("missing image") << QStringList{QStringLiteral("image"), missing} << 3 << missing;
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

    QTest::newRow("program") << QStringList{QStringLiteral("--help")} << "Usage: brenvik-cli COMMAND";
    for (const char *command : {"diff", "verify", "apply", "inspect", "image", "sizes"}) {
        QTest::addRow("%s", command)
            << QStringList{QLatin1String(command), QStringLiteral("--help")}
            << QStringLiteral("Usage: brenvik-cli %1 [options]").arg(QLatin1String(command));
    }
}

void TestCli::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, usage);
    const CliRun help = runCli(arguments);
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(help.out.startsWith(usage.toLocal8Bit()), help.out.constData());
    // Every help lists the exit codes.
    QVERIFY(help.out.contains("4  invalid package, or failed verification"));
    QCOMPARE(help.err, QByteArray());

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
    QCOMPARE(diff.exitCode, 0);
    QCOMPARE(diff.out + diff.err, QByteArray());
    QVERIFY(QFile::exists(packagePath));

    // Its header words cannot be confirmed, which is a warning, not an error.
    const CliRun apply = runCli({QStringLiteral("apply"), packagePath, QStringLiteral("-q"),
                                 QStringLiteral("--old"), path(QStringLiteral("old.bin")),
                                 QStringLiteral("--output"), path(QStringLiteral("applied.bin"))});
    QCOMPARE(apply.exitCode, 0);
    QCOMPARE(apply.out + apply.err, QByteArray());

    const CliRun failing =
        runCli({QStringLiteral("inspect"), QStringLiteral("--quiet"), path(QStringLiteral("old.bin"))});
    QCOMPARE(failing.exitCode, 4);
    QCOMPARE(failing.out, QByteArray());
    QCOMPARE(failing.errLines().size(), 1);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
