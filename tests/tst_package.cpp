// The diff run of the core: the worked examples to the byte, and a table of
// image pairs whose packages are checked by the independent reference.

#include "blocks/diffrun.h"
#include "blocks/packageapply.h"
#include "blocks/packagereader.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/packagemaker.h"
#include "support/recordingobserver.h"
#include "support/referencecheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

#include <functional>

using namespace brenvik;

namespace {

// Counts observer calls made from a thread other than the one that constructed it; logLine and
// blockDone are still passed on to RecordingObserver, stillWorking is only checked.
class ThreadCheckingObserver : public RecordingObserver
{
public:
    void logLine(const QString &line) override
    {
        check();
        RecordingObserver::logLine(line);
    }
    void blockDone() override
    {
        check();
        RecordingObserver::blockDone();
    }
    void stillWorking() override { check(); }

    int callsFromOtherThreads = 0;

private:
    // Adds 1 for each call made on a thread other than m_thread.
    void check() { callsFromOtherThreads += QThread::currentThread() != m_thread; }
    // Set at construction, which in the test is on the thread that then calls execute.
    QThread *m_thread = QThread::currentThread();
};

// Runs code outside the run after a chosen whole block, as the window's event
// loop may, and then tells the run that the images may have changed.
class ChangingObserver : public RecordingObserver
{
public:
    ChangingObserver(int afterBlocks, std::function<void()> change)
        : m_afterBlocks(afterBlocks), m_change(std::move(change))
    {
    }
    void blockDone() override
    {
        RecordingObserver::blockDone();
        // True only for the call whose block count equals m_afterBlocks, so imagesMayHaveChanged
        // reports a change once, right after that block, and false again from the next block on.
        m_changed = blocks == m_afterBlocks;
        if (m_changed) {
            m_change();
        }
    }
    bool imagesMayHaveChanged() override { return m_changed; }

private:
    int m_afterBlocks;
    std::function<void()> m_change;
    bool m_changed = false;
};

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void workedExampleOneBlockChanged();
    void workedExampleBlanking();
    void workedExampleGrowth_data();
    void workedExampleGrowth();
    void imagePairs_data();
    void imagePairs();
    void headerCarriesDeclaredCrc();
    void runRefusesPathsThatNameAnImage();
    void filesOfOthersAreNeverTouched();
    void imageCutBetweenBlocksEndsTheRunThere_data();
    void observerHearsOnlyFromTheRunsThread();
    void readBackCatchesWhatStorageChanged_data();
    void readBackCatchesWhatStorageChanged();
    void imageCutBetweenBlocksEndsTheRunThere();
    void manifestDescribesTheBytesTheRunRead();

private:
    // Everything a case checks after one run: the outcome, the observer's log lines and block
    // count, and the package file's bytes, empty when no package was written.
    struct RunResult {
        Result<DiffOutcome> outcome;
        QStringList log;
        int blocks;
        QByteArray package;
    };
    RunResult run(const QByteArray &oldImage, const QByteArray &newImage, qint64 blockSize);
    // Writes old.bin and new.bin; the request to package them into update.diff.
    DiffRequest writeImages(const QByteArray &oldImage, const QByteArray &newImage, qint64 blockSize);

    QTemporaryDir m_dir;
};

void TestPackage::init()
{
    QVERIFY(m_dir.isValid());
    // Removes plain files only, which is all that run() and writeImages leave.
    for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files)) {
        QFile::remove(m_dir.filePath(name));
    }
}

DiffRequest TestPackage::writeImages(const QByteArray &oldImage, const QByteArray &newImage, qint64 blockSize)
{
    return packagemaker::writeImages(m_dir.path(), oldImage, newImage, blockSize);
}

TestPackage::RunResult TestPackage::run(const QByteArray &oldImage, const QByteArray &newImage,
                                        qint64 blockSize)
{
    const DiffRequest request = writeImages(oldImage, newImage, blockSize);
    RecordingObserver observer;
    // The DiffRun lives only inside this lambda, so it is destroyed before the directory is listed
    // and the check below also covers what its destruction leaves.
    Result<DiffOutcome> outcome = [&] {
        DiffRun diffRun(request, observer);
        return diffRun.execute();
    }();
    // The package's temporary file never outlasts the run.
    const QStringList entries = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // QVERIFY2 returns from the enclosing function on failure, and run() must return a RunResult;
    // the void lambda gives the check a function it can return from.
    [&] {
        // Any name besides the two images and the package, such as a leftover temporary file,
        // fails the check and is printed.
        QVERIFY2(QSet<QString>(entries.begin(), entries.end())
                     .subtract({QStringLiteral("old.bin"), QStringLiteral("new.bin"),
                                QStringLiteral("update.diff")})
                     .isEmpty(),
                 qPrintable(entries.join(QLatin1Char(' '))));
    }();
    return {outcome, observer.lines, observer.blocks, testfiles::read(request.packagePath)};
}

void TestPackage::workedExampleOneBlockChanged()
{
    const QByteArray oldImage(8192, '\0');
    QByteArray newImage = oldImage;
    // Byte 5000 lies in block 1 (4096..8191), at 904 within it, so exactly one record, at offset
    // 0x1000, is expected.
    newImage[5000] = 0x01;
    const RunResult result = run(oldImage, newImage, 4096);
    QVERIFY2(result.outcome.ok(), qPrintable(result.outcome.message()));
    // diff_block_len 4112 is one record of 16 bytes plus its 4096 data bytes; nFileLen 8192 is the
    // new image's length.
    QCOMPARE(result.log,
             QStringList({QStringLiteral("nFileLen<=oFileLen"), QStringLiteral("l0,l1:2,0"),
                          QStringLiteral("diff0:0x00001000,0x00001000,0x53DEB236"),
                          QStringLiteral("diff_block_len:4112"), QStringLiteral("diff_block_crc:0x1C47401E"),
                          QStringLiteral("diff_num:1"), QStringLiteral("nFileLen:8192"),
                          QStringLiteral("file_crc:0x53DEB236"), QStringLiteral("ui_crc:0x53DEB236"),
                          QStringLiteral("diff_para_crc:0xDF213CC9")}));
    QCOMPARE(result.blocks, 2);
    // 4144 = 32 header bytes + 16 record bytes + 4096 data bytes.
    QCOMPARE(result.package.size(), 4144);
    // The header: four magic bytes, then big-endian words for diff_block_len (0x1010 = 4112),
    // diff_block_crc, diff_num (1), nFileLen (0x2000 = 8192), file_crc, ui_crc and diff_para_crc,
    // in the order of the log lines.
    QCOMPARE(result.package.left(32), QByteArray("BRNV")
                                          + fromHex("000010101C47401E0000000100002000"
                                                    "53DEB23653DEB236DF213CC9"));
    // The record: offset 0x1000, length 0x1000, then two CRC words.
    QCOMPARE(result.package.mid(32, 16), fromHex("0000100000001000"
                                                 "53DEB236AC214DC9"));
    QByteArray expectedData(4096, '\0');
    // The data is the new image's block 1, with the changed byte at 5000 - 4096 = 904.
    expectedData[904] = 0x01;
    QCOMPARE(result.package.mid(48), expectedData);
}

void TestPackage::workedExampleBlanking()
{
    const QByteArray oldImage(8192, '\0');
    QByteArray newImage = oldImage;
    // Here the change is in block 0, so the record's offset is 0.
    newImage[0] = 0x01;
    const RunResult result = run(oldImage, newImage, 4096);
    QVERIFY2(result.outcome.ok(), qPrintable(result.outcome.message()));
    QCOMPARE(result.log.at(2), QStringLiteral("diff0:0x00000000,0x00001000,0xF593B889"));
    QCOMPARE(result.package.mid(32, 16), fromHex("0000000000001000"
                                                 "F593B8890A6C4776"));
    QByteArray expectedData(4096, '\0');
    expectedData[0] = 0x01;
    // Block 0's data in the package differs from the new image: bytes 372 to 383 are 0xFF rather
    // than the image's zeros, and the reference check below still accepts the package against both
    // images.
    expectedData.replace(372, 12, QByteArray(12, '\xFF'));
    QCOMPARE(result.package.mid(48), expectedData);
    QCOMPARE(reference::packageProblem(result.package, oldImage, newImage), QString());
}

void TestPackage::workedExampleGrowth_data()
{
    QTest::addColumn<bool>("commonBlocksDiffer");
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("areaLength");
    // Old image 9000 bytes (two whole blocks and an 808-byte tail); new image 13000 bytes whose
    // first 8192 equal the old image's, then 4808 new bytes. Four records: 4 * 16 + 3 * 4096 + 712
    // = 13064.
    QTest::newRow("both common blocks differ") << true << 4 << 13064;
    // With both common blocks equal only the grown part is packaged: 2 * 16 + 4096 + 712 = 4840.
    QTest::newRow("both common blocks equal") << false << 2 << 4840;
}

void TestPackage::workedExampleGrowth()
{
    QFETCH(bool, commonBlocksDiffer);
    QFETCH(int, records);
    QFETCH(int, areaLength);
    const QByteArray oldImage = testfiles::pseudoRandom(9000, 1);
    QByteArray newImage = oldImage.left(8192) + testfiles::pseudoRandom(13000 - 8192, 2);
    // Flipping one byte in each of blocks 0 and 1 makes both common blocks differ.
    if (commonBlocksDiffer) {
        newImage[10] = static_cast<char>(newImage[10] ^ 0x5A);
        newImage[4096 + 10] = static_cast<char>(newImage[4096 + 10] ^ 0x5A);
    }
    const RunResult result = run(oldImage, newImage, 4096);
    QVERIFY2(result.outcome.ok(), qPrintable(result.outcome.message()));
    // The new image is longer, so the run takes the growth branch.
    QCOMPARE(result.log.first(), QStringLiteral("nFileLen>oFileLen"));
    QCOMPARE(result.outcome.value().diffNum, records);
    QCOMPARE(result.outcome.value().header->diffBlockLen, static_cast<quint32>(areaLength));
    QVERIFY(result.log.at(records - 1).startsWith(QStringLiteral("diff1:0x00002000,0x00001000,")));
    // The grown part ends the records: the whole block at 0x2000 and the tail at 0x3000, 13000 -
    // 12288 = 712 = 0x2C8 bytes long.
    QVERIFY(result.log.at(records).startsWith(QStringLiteral("diff2:0x00003000,0x000002C8,")));
    // 13000 / 4096 gives 3 whole blocks; the tail is not counted.
    QCOMPARE(result.blocks, 3);
    QCOMPARE(reference::packageProblem(result.package, oldImage, newImage), QString());
}

void TestPackage::imagePairs_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("records");

    const QByteArray base = testfiles::pseudoRandom(300000, 7);
    QByteArray scattered = base;
    // Positions 5, 70000, 140000 and 299999 fall in blocks 0, 0, 1 and 2 at 131072 bytes per block
    // but in four different blocks at 65536 and 4096, hence changedBlocks.
    for (int position : {5, 70000, 140000, 299999}) {
        scattered[position] = static_cast<char>(~scattered[position]);
    }
    for (qint64 blockSize : {131072, 65536, 4096}) {
        const QByteArray size = QByteArray::number(blockSize);
        const int changedBlocks = blockSize == 131072 ? 3 : 4;
        QTest::newRow("same length, tail, " + size) << base << scattered << blockSize << changedBlocks;
        const QByteArray grown = scattered + testfiles::pseudoRandom(2 * blockSize, 9);
        // One record per block, whole or tail, from the end of the old image's last whole block,
        // plus the changed whole common blocks; the change at 299999 lies past those for every
        // size, hence changedBlocks - 1. For 4096: 73 old blocks end at 299008, (308192 - 299008 +
        // 4095) / 4096 = 3, plus 3, gives 6.
        const int grownRecords =
            static_cast<int>((grown.size() - (base.size() / blockSize) * blockSize + blockSize - 1)
                             / blockSize)
            + (changedBlocks - 1);
        QTest::newRow("growth with tail, " + size) << base << grown << blockSize << grownRecords;
        // Exactly two whole blocks with one byte changed in the second: one record and no tail.
        const QByteArray whole = base.left(static_cast<int>(blockSize * 2));
        QByteArray wholeChanged = whole;
        wholeChanged[static_cast<int>(blockSize) + 1] = 'x';
        QTest::newRow("whole blocks, no tail, " + size) << whole << wholeChanged << blockSize << 1;
        QTest::newRow("identical, " + size) << base << base << blockSize << 0;
    }
    QTest::newRow("new image shorter than one block")
        << QByteArray(380, 'a') << QByteArray(380, 'b') << qint64(4096) << 1;
    // 10000 bytes at 4096 per block: two whole blocks and a 1808-byte tail, three records against
    // an empty old image.
    QTest::newRow("empty old image, 10000-byte new image")
        << QByteArray() << testfiles::pseudoRandom(10000, 3) << qint64(4096) << 3;
    QByteArray headerWordsOnly = base;
    headerWordsOnly[380] = static_cast<char>(headerWordsOnly[380] ^ 1);
    QTest::newRow("change only inside bytes 372 to 383") << base << headerWordsOnly << qint64(4096) << 1;
    // The new image is the old image's first 250000 bytes, so nothing differs and no package is
    // expected.
    QTest::newRow("old image longer, agrees over the new length")
        << base << base.left(250000) << qint64(65536) << 0;
    // The changes at 5, 70000 and 140000 lie in blocks 0, 1 and 2 of the 200000-byte new image;
    // the one at 299999 is cut off, so 3 records.
    QTest::newRow("old image longer, blocks differ") << base << scattered.left(200000) << qint64(65536) << 3;
}

void TestPackage::imagePairs()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    QFETCH(qint64, blockSize);
    QFETCH(int, records);
    const RunResult result = run(oldImage, newImage, blockSize);
    QVERIFY2(result.outcome.ok(), qPrintable(result.outcome.message()));
    QCOMPARE(result.outcome.value().diffNum, records);
    // Every whole block of the new image is one turn, in either branch.
    QCOMPARE(result.blocks, static_cast<int>(newImage.size() / blockSize));
    if (records == 0) {
        // With no records no package file is written at all, and the outcome carries no header.
        QVERIFY(result.package.isEmpty());
        QVERIFY(!result.outcome.value().header);
        return;
    }
    QCOMPARE(reference::packageProblem(result.package, oldImage, newImage), QString());
    // One log line per record, in the order of the records.
    const QStringList recordLines = result.log.filter(QRegExp(QStringLiteral("^diff[012]:")));
    QCOMPARE(recordLines.size(), records);
    // verifyPackageFiles, run on the files on disk, must also accept the package; an empty message
    // means it found no problem.
    QCOMPARE(verifyPackageFiles(m_dir.filePath(QStringLiteral("update.diff")),
                                m_dir.filePath(QStringLiteral("old.bin")),
                                m_dir.filePath(QStringLiteral("new.bin")))
                 .message(),
             QString());
}

void TestPackage::headerCarriesDeclaredCrc()
{
    const QByteArray oldImage(4096, '\0');
    // The new image is built with 0xCAFEF00D and its complement; the header's uiCrc must carry
    // that declared value, while fileCrc is the CRC of the whole new image.
    const QByteArray newImage =
        testfiles::withHeaderWords(QByteArray(4096, '\x11'), 4096, 0xCAFEF00D, ~0xCAFEF00Du);
    const RunResult result = run(oldImage, newImage, 4096);
    QVERIFY2(result.outcome.ok(), qPrintable(result.outcome.message()));
    const PackageHeader header = *result.outcome.value().header;
    QCOMPARE(header.uiCrc, 0xCAFEF00Du);
    QCOMPARE(header.fileCrc, reference::crc(newImage));
    QCOMPARE(reference::packageProblem(result.package, oldImage, newImage), QString());
}

void TestPackage::runRefusesPathsThatNameAnImage()
{
    const QByteArray oldImage(4096, '\0');
    const QByteArray newImage(4096, '\1');
    testfiles::write(m_dir.filePath(QStringLiteral("old.bin")), oldImage);
    testfiles::write(m_dir.filePath(QStringLiteral("new.bin")), newImage);
    // Spelled differently from old.bin, but once sub exists it resolves to old.bin; the run must
    // compare the files named, not the strings.
    const QString spelledOtherwise = m_dir.path() + QStringLiteral("/./sub/../old.bin");
    // sub has to exist for the ".." to resolve through it.
    QDir(m_dir.path()).mkdir(QStringLiteral("sub"));
    DiffRequest request;
    request.oldPath = m_dir.filePath(QStringLiteral("old.bin"));
    request.newPath = m_dir.filePath(QStringLiteral("new.bin"));
    request.packagePath = spelledOtherwise;
    RecordingObserver observer;
    {
        DiffRun diffRun(request, observer);
        const Result<DiffOutcome> outcome = diffRun.execute();
        QVERIFY(!outcome.ok());
        QVERIFY2(outcome.message().contains(QStringLiteral("names the same file as the old image")),
                 qPrintable(outcome.message()));
        QCOMPARE(outcome.status().kind(), FailureKind::badRequest);
    }
    // A manifest is never written over the package either, even before either exists.
    request.packagePath = m_dir.filePath(QStringLiteral("update.diff"));
    // Manifest and package are one path spelled two ways; neither file exists yet, and the run
    // still refuses.
    request.manifestPath = m_dir.path() + QStringLiteral("/sub/../update.diff");
    {
        DiffRun diffRun(request, observer);
        const Result<DiffOutcome> outcome = diffRun.execute();
        QVERIFY2(outcome.message().contains(QStringLiteral("names the same file as the package")),
                 qPrintable(outcome.message()));
    }
    QCOMPARE(testfiles::read(m_dir.filePath(QStringLiteral("old.bin"))), oldImage);
    QCOMPARE(testfiles::read(m_dir.filePath(QStringLiteral("new.bin"))), newImage);
    // Neither refusal changed the images or created a package, manifest or temporary file.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files),
             QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin")}));
    // The observer heard nothing, so both refusals came before any work was logged.
    QVERIFY(observer.lines.isEmpty());
}

void TestPackage::filesOfOthersAreNeverTouched()
{
    // Files beside the package that look like temporary files are someone
    // else's: the run neither reads, removes nor replaces them.
    const QStringList others = {QStringLiteral("update.difftmp"), QStringLiteral("update.diff.tmp"),
                                QStringLiteral("update.diff.brenvik-00000000.tmp")};
    const QByteArray theirs(5000, 'z');
    const QByteArray oldImage(8192, '\0');
    QByteArray newImage = oldImage;
    newImage[5000] = 0x01;
    const DiffRequest request = writeImages(oldImage, newImage, 4096);
    // The third name fits the pattern update.diff.brenvik-*.tmp by which
    // readBackCatchesWhatStorageChanged finds the run's own temporary file, so the run must not
    // take an existing file of that form as its own.
    for (const QString &name : others) {
        testfiles::write(m_dir.filePath(name), theirs);
        QFile::setPermissions(m_dir.filePath(name), QFile::ReadOwner);
    }
    RecordingObserver observer;
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    QVERIFY2(outcome.ok(), qPrintable(outcome.message()));
    QCOMPARE(reference::packageProblem(testfiles::read(request.packagePath), oldImage, newImage), QString());
    for (const QString &name : others) {
        QCOMPARE(testfiles::read(m_dir.filePath(name)), theirs);
    }
    // The two images, the package and the three files of others: the run's temporary file is gone
    // and nothing of theirs was removed.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3 + others.size());
}

void TestPackage::imageCutBetweenBlocksEndsTheRunThere_data()
{
    QTest::addColumn<QString>("imageName");
    QTest::newRow("new image") << QStringLiteral("new.bin");
    QTest::newRow("old image") << QStringLiteral("old.bin");
}

void TestPackage::imageCutBetweenBlocksEndsTheRunThere()
{
    // The run reads ahead; an image cut between two blocks by code the run's
    // observer runs must still fail at the first block it no longer holds.
    QFETCH(QString, imageName);
    const int blockSize = 4096;
    const QByteArray oldImage = testfiles::pseudoRandom(64 * blockSize, 41);
    QByteArray newImage = oldImage;
    // The only change is at block 40, which the run never reaches.
    newImage[40 * blockSize] = static_cast<char>(~newImage[40 * blockSize]);
    const DiffRequest request = writeImages(oldImage, newImage, blockSize);
    const QString imagePath = m_dir.filePath(imageName);
    // After 20 blocks the image is cut to 30 whole blocks plus 7 bytes, while the run may already
    // hold bytes read ahead past block 30.
    ChangingObserver observer(20, [&] { QVERIFY(QFile::resize(imagePath, 30 * blockSize + 7)); });
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.message().contains(imagePath)
                 && outcome.message().contains(QLatin1String("ended early")),
             qPrintable(outcome.message()));
    // The message gives the offset 30 * 4096 = 122880, where the image stops holding whole blocks.
    QVERIFY2(outcome.message().contains(QString::number(30 * blockSize)), qPrintable(outcome.message()));
    // Exactly 30 blocks finish: blocks 0 to 29 are still whole, block 30 is not.
    QCOMPARE(observer.blocks, 30);
    // A failed run leaves no package behind.
    QVERIFY(!QFile::exists(request.packagePath));
}

void TestPackage::observerHearsOnlyFromTheRunsThread()
{
    // The package is written and read back on a thread of its own; the window's
    // observer must still be called only from the thread that runs the diff.
    const QByteArray oldImage = testfiles::pseudoRandom(16 << 20, 43);
    const QByteArray newImage = testfiles::pseudoRandom(16 << 20, 44);
    const DiffRequest request = writeImages(oldImage, newImage, 4096);
    ThreadCheckingObserver observer;
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    QVERIFY2(outcome.ok(), qPrintable(outcome.message()));
    QCOMPARE(observer.callsFromOtherThreads, 0);
    // 16 MiB of unrelated bytes at 4096 per block give 4096 differing blocks, so 4096 record lines
    // besides the 2 plan lines and the 7 header lines.
    QCOMPARE(observer.lines.size(), 2 + 4096 + 7); // plan, records, header fields
    QCOMPARE(reference::packageProblem(testfiles::read(request.packagePath), oldImage, newImage), QString());
}

void TestPackage::readBackCatchesWhatStorageChanged_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<QString>("messagePart");
    // Offsets in the package: 12 is in diff_num, 32 + 5 in the first record's
    // length, 32 + 16 + 100 in its data.
    QTest::newRow("header field") << qint64(12) << "header CRC";
    QTest::newRow("record length") << qint64(32 + 5) << "record area CRC";
    QTest::newRow("record data") << qint64(32 + 16 + 100) << "record area CRC";
    // A negative position means cutting the last byte off the file instead of changing one.
    QTest::newRow("file cut short") << qint64(-1) << "announces";
}

void TestPackage::readBackCatchesWhatStorageChanged()
{
    QFETCH(qint64, position);
    QFETCH(QString, messagePart);
    const QByteArray oldImage = testfiles::pseudoRandom(5 * 4096, 45);
    const QByteArray newImage = testfiles::pseudoRandom(5 * 4096, 46);
    const DiffRequest request = writeImages(oldImage, newImage, 4096);
    // An earlier package that must survive the failed read-back unchanged.
    testfiles::write(request.packagePath, "an earlier package");

    // Between the sync and the read-back, the package on storage changes.
    class ChangingStorage : public RecordingObserver
    {
    public:
        std::function<void()> change;
        void stageStarted(RunStage stage) override
        {
            // Changes the file once the run has synced it, as reading back begins.
            if (stage == RunStage::readingBack) {
                change();
            }
        }
    } observer;
    observer.change = [&] {
        const QStringList temporary =
            QDir(m_dir.path()).entryList({QStringLiteral("update.diff.brenvik-*.tmp")});
        QCOMPARE(temporary.size(), 1);
        QFile package(m_dir.filePath(temporary.first()));
        QVERIFY(package.open(QIODevice::ReadWrite));
        if (position < 0) {
            QVERIFY(package.resize(package.size() - 1));
            return;
        }
        QVERIFY(package.seek(position));
        char byte = 0;
        QVERIFY(package.getChar(&byte));
        QVERIFY(package.seek(position));
        // Flips bit 4 of the chosen byte, so the byte on storage differs from what was written.
        QVERIFY(package.putChar(static_cast<char>(byte ^ 0x10)));
    };
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    QVERIFY(!outcome.ok());
    // The failure must name the package path and the check that caught it: the header CRC for a
    // header field, the record area CRC for a record byte.
    QVERIFY2(outcome.message().contains(QStringLiteral("read back from storage is not what was written"))
                 && outcome.message().contains(request.packagePath)
                 && outcome.message().contains(messagePart),
             qPrintable(outcome.message()));
    QCOMPARE(testfiles::read(request.packagePath), QByteArray("an earlier package"));
    QCOMPARE(
        QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin"), QStringLiteral("update.diff")}));
}

namespace {

// Replaces a file by another, as a second process would, once the run has
// begun a stage.
class ReplacingObserver : public RecordingObserver
{
public:
    ReplacingObserver(RunStage stage, std::function<void()> replace)
        : m_stage(stage), m_replace(std::move(replace))
    {
    }
    void stageStarted(RunStage stage) override
    {
        if (stage == m_stage && m_replace) {
            // std::exchange empties m_replace before calling it, so the replacement runs only the
            // first time the stage starts.
            std::exchange(m_replace, nullptr)();
        }
    }

private:
    RunStage m_stage;
    std::function<void()> m_replace;
};

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

void TestPackage::manifestDescribesTheBytesTheRunRead()
{
    // The old image is longer than the new one, so the manifest's digest of it
    // needs bytes no pass compared: read through the run's own handle, they are
    // the file the run packaged even when another replaces it meanwhile.
    const QByteArray oldImage = testfiles::pseudoRandom(300000, 91);
    // 300000-byte old and 200000-byte new image at 65536 per block: the last 100000 old bytes lie
    // in no compared block, yet belong in the manifest's digest.
    const QByteArray newImage = packagebytes::withBytesChanged(oldImage.left(200000), {100000});
    DiffRequest request = writeImages(oldImage, newImage, 65536);
    request.manifestPath = m_dir.filePath(QStringLiteral("update.json"));
    const QString replacement = m_dir.filePath(QStringLiteral("replacement.bin"));
    // The replacement differs from the old image, so a digest of it would not match
    // sha256Hex(oldImage).
    testfiles::write(replacement, packagebytes::withBytesChanged(oldImage, {10, 250000}));
    // Runs when reading back begins, after the passes over the images.
    ReplacingObserver observer(RunStage::readingBack, [&] {
        // As mv does: the old image's name now holds another file.
        QCOMPARE(std::rename(QFile::encodeName(replacement).constData(),
                             QFile::encodeName(request.oldPath).constData()),
                 0);
    });
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    QVERIFY2(outcome.ok(), qPrintable(outcome.message()));

    const QJsonObject manifest = QJsonDocument::fromJson(testfiles::read(request.manifestPath)).object();
    const QJsonObject oldDigest = manifest.value(QStringLiteral("oldImage")).toObject();
    // Digest and length must be those of the original old image, read through the run's handle,
    // not of the file now under its name.
    QCOMPARE(oldDigest.value(QStringLiteral("sha256")).toString(), sha256Hex(oldImage));
    QCOMPARE(oldDigest.value(QStringLiteral("length")).toInt(), oldImage.size());
    QCOMPARE(manifest.value(QStringLiteral("newImage")).toObject().value(QStringLiteral("sha256")).toString(),
             sha256Hex(newImage));
    QCOMPARE(reference::packageProblem(testfiles::read(request.packagePath), oldImage, newImage), QString());
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
