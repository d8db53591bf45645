// "diff output" through the real window, save dialog and message boxes: the
// package and the log of a run, checked against the format's definition.

#include "blocks/packageapply.h"
#include "blocks/packagereader.h"
#include "files/imagereader.h"
#include "mainwindow/statusprogress.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/referencecheck.h"
#include "support/windowdriver.h"
#include "support/windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

using dialogs::DialogScript;
using dialogs::Seen;
using packagebytes::bigEndianAt;
using packagebytes::hex8;
using packagebytes::withBytesChanged;
using windowtest::logLines;

namespace {

// Equal lengths count as no growth, so a new image exactly as long as the old one takes the
// nFileLen<=oFileLen branch.
bool isGrowth(const QByteArray &oldImage, const QByteArray &newImage)
{
    return newImage.size() > oldImage.size();
}

// The offsets of the blocks a package must carry: those that differ from the
// old image's block at the same place, and in the growth branch every block
// after the old image's last whole block.
QList<quint32> expectedOffsets(const QByteArray &oldImage, const QByteArray &newImage, int blockSize)
{
    const bool growth = isGrowth(oldImage, newImage);
    // Past comparedEnd every block is listed without comparing. For old 100000, new 160000 and 64K
    // blocks, comparedEnd is 65536, so blocks 65536 and 131072 are always carried. Without growth
    // the whole new image is compared, and mid() never runs past the old image because it is at
    // least as long.
    const int comparedEnd = growth ? oldImage.size() / blockSize * blockSize : newImage.size();
    QList<quint32> offsets;
    for (int offset = 0; offset < newImage.size(); offset += blockSize) {
        // The last block may be short: 20000 bytes in 4K blocks gives a final block at 16384 of
        // 3616 bytes.
        const int length = std::min(blockSize, newImage.size() - offset);
        // With an empty old image, comparedEnd is 0 and every block of the new image is expected.
        if (offset >= comparedEnd || oldImage.mid(offset, length) != newImage.mid(offset, length)) {
            offsets.append(static_cast<quint32>(offset));
        }
    }
    return offsets;
}

// The log a run must show for this package: the package path, the branch, one
// line per record read from the package, and the header fields.
QStringList expectedLog(const QString &packagePath, const QByteArray &oldImage, const QByteArray &newImage,
                        int blockSize, const QByteArray &package)
{
    const bool growth = isGrowth(oldImage, newImage);
    // The package path chosen in the save dialog is always the first log line.
    QStringList log(packagePath);
    if (growth) {
        log.append(QStringLiteral("nFileLen>oFileLen"));
    } else {
        log.append(QStringLiteral("nFileLen<=oFileLen"));
        // l0 is the count of whole blocks and l1 the tail: 20000 bytes in 4K blocks gives 4,3616,
        // and 8192 bytes gives 2,0.
        log.append(
            QStringLiteral("l0,l1:%1,%2").arg(newImage.size() / blockSize).arg(newImage.size() % blockSize));
    }
    // commonEnd is the end of the old image's last whole block: 100000 with 64K blocks gives
    // 65536.
    const quint32 commonEnd = static_cast<quint32>(oldImage.size() / blockSize * blockSize);
    // Records start after a 32-byte header, and each has a 16-byte head followed by its data. The
    // walk stops once fewer than 16 bytes remain, so an empty package gives no record lines.
    for (int position = 32; position + 16 <= package.size();) {
        const quint32 offset = bigEndianAt(package, position);
        const quint32 length = bigEndianAt(package, position + 4);
        const bool wholeBlock = length == static_cast<quint32>(blockSize);
        // With growth, kind is 0 below commonEnd, 1 for a whole block beyond it and 2 for a short
        // one. Old 100000 and new 160000 in 64K blocks gives kinds 0, 1, 2 for offsets 0, 65536,
        // 131072. Without growth, kind is 0 for a whole block and 1 for the short tail.
        const int kind = growth ? (offset < commonEnd ? 0 : (wholeBlock ? 1 : 2)) : (wholeBlock ? 0 : 1);
        log.append(QStringLiteral("diff%1:%2,%3,%4")
                       .arg(kind)
                       .arg(hex8(offset), hex8(length), hex8(bigEndianAt(package, position + 8))));
        // Skipping the head and the data lands on the next record. The length word is trusted, so
        // a bad length ends the walk early.
        position += 16 + static_cast<int>(length);
    }
    // The header lines come only when there is a whole header, which is why an empty package logs
    // just the path and branch lines. The word at offset 0 is not logged.
    if (package.size() >= 32) {
        log.append(QStringLiteral("diff_block_len:%1").arg(bigEndianAt(package, 4)));
        log.append(QStringLiteral("diff_block_crc:") + hex8(bigEndianAt(package, 8)));
        log.append(QStringLiteral("diff_num:%1").arg(bigEndianAt(package, 12)));
        log.append(QStringLiteral("nFileLen:%1").arg(bigEndianAt(package, 16)));
        log.append(QStringLiteral("file_crc:") + hex8(bigEndianAt(package, 20)));
        log.append(QStringLiteral("ui_crc:") + hex8(bigEndianAt(package, 24)));
        log.append(QStringLiteral("diff_para_crc:") + hex8(bigEndianAt(package, 28)));
    }
    return log;
}

// The CRC the new image declares in valid header words (its own length, and a
// CRC with its complement), else its own CRC: the package's ui_crc.
quint32 declaredOrComputedCrc(const QByteArray &image)
{
    // An image shorter than 384 bytes cannot hold the words at 372 to 383, so its own CRC is used.
    if (image.size() < 384) {
        return reference::crc(image);
    }
    const auto word = [&image](int position) {
        // Header words in the image are little-endian, while the package's words are read
        // big-endian through bigEndianAt.
        return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(image.constData()) + position);
    };
    // Both conditions must hold: the word at 372 equals the image length, and the word at 380 is
    // the bitwise complement of the word at 376.
    const bool valid = word(372) == static_cast<quint32>(image.size()) && word(380) == ~word(376);
    return valid ? word(376) : reference::crc(image);
}

// The offsets and lengths of the records of a package, in order.
QList<QPair<quint32, quint32>> recordPlaces(const QByteArray &package)
{
    // This is the same walk as in expectedLog, keeping only the offset and length of each record.
    QList<QPair<quint32, quint32>> places;
    for (int position = 32; position + 16 <= package.size();) {
        const quint32 length = bigEndianAt(package, position + 4);
        places.append({bigEndianAt(package, position), length});
        position += 16 + static_cast<int>(length);
    }
    return places;
}

// The bytes this process has read through system calls so far, or -1 where
// the system does not say.
qint64 bytesReadSoFar()
{
    // This Linux file lists per-process I/O counters; where it cannot be opened, the caller skips
    // its check.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            // The field rchar counts bytes returned by read-like calls, including those served
            // from the page cache; mid(6) drops the "rchar:" prefix.
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

} // namespace

// The fixture supplies the window, the working folder and helpers to write files, choose the
// images, run the diff and list the folder.
class TestDiffRunWindow : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void packageWritten_data();
    void packageWritten();
    void earlierFilesAtThePackagePath_data();
    void earlierFilesAtThePackagePath();
    void identicalImagesGiveNoPackage();
    void cancelledSaveDialog();
    void statusBarSummary_data();
    void statusBarSummary();
    void progressDuringRun();
    void runReadsEachImageOnce();

private:
    // Runs the diff into packagePath, confirming the replacement of an earlier
    // file when asked and closing the final message; script holds what came up.
    void runDiffInto(const QString &packagePath, bool replacing, DialogScript &script);
};

void TestDiffRunWindow::initTestCase()
{
    // The working folder is entered once for the whole case, and each test function then gets a
    // fresh window.
    enterWorkingFolder();
}

void TestDiffRunWindow::init()
{
    setUpWindow();
}

void TestDiffRunWindow::cleanup()
{
    tearDownWindow();
}

void TestDiffRunWindow::runDiffInto(const QString &packagePath, bool replacing, DialogScript &script)
{
    // The script entries are queued in the order the dialogs come up: the save dialog, then the
    // Yes to replace an earlier file, then the final message.
    script.acceptFile(packagePath);
    if (replacing) {
        script.clickMessage(QMessageBox::Yes);
    }
    script.clickMessage();
    runDiff(script);
}

void TestDiffRunWindow::packageWritten_data()
{
    // The combo index picks the block size, as the rows pair them: 0 with 128K, 1 with 64K and 2
    // with 4K.
    QTest::addColumn<int>("comboIndex");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");
    // A device that applies the package holds 0xFF at bytes 372 to 383, where
    // the new image holds other bytes: the window warns before its last message.
    QTest::addColumn<bool>("blankedOnDevice");

    // For the first row, changes at 5000, 12300 and 19999 fall in the 4K blocks at 4096, 12288 and
    // the short tail at 16384, giving three records.
    const QByteArray image = testfiles::pseudoRandom(300000, 11);
    QTest::newRow("4K, same length, two blocks and the tail changed")
        << 2 << 4096 << image.left(20000) << withBytesChanged(image.left(20000), {5000, 12300, 19999})
        << false;
    QTest::newRow("64K, new image longer, first block changed")
        << 1 << 65536 << image.left(100000) << withBytesChanged(image.left(160000), {10}) << true;
    QTest::newRow("64K, first block changed, valid header words")
        << 1 << 65536 << image << testfiles::withValidHeaderWords(withBytesChanged(image, {10})) << false;
    QTest::newRow("4K, first block changed, 0xFF at 372 to 383")
        << 2 << 4096 << image << testfiles::withHeaderWords(withBytesChanged(image, {10}), ~0u, ~0u, ~0u)
        << false;
    QTest::newRow("128K, only the image header words changed")
        << 0 << 131072 << image << withBytesChanged(image, {380}) << true;
    QTest::newRow("128K, new image shorter, its tail changed")
        << 0 << 131072 << image << withBytesChanged(image.left(200000), {150000}) << false;
    // An empty old image puts the run in the growth branch with comparedEnd 0, so all three 4K
    // blocks of the 10000 bytes are carried, the last being 1808 bytes long.
    QTest::newRow("4K, empty old image") << 2 << 4096 << QByteArray() << image.left(10000) << true;
}

void TestDiffRunWindow::packageWritten()
{
    QFETCH(int, comboIndex);
    QFETCH(int, blockSize);
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    QFETCH(bool, blankedOnDevice);
    const QString oldPath = writeFile(QStringLiteral("old.bin"), oldImage);
    const QString newPath = writeFile(QStringLiteral("new.bin"), newImage);
    const QString packagePath = path(QStringLiteral("update.diff"));
    chooseImages(newPath, oldPath);
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(comboIndex);

    DialogScript script;
    // The extra click answers the warning about bytes 372 to 383, which comes between the save
    // dialog and the final message.
    script.acceptFile(packagePath);
    if (blankedOnDevice) {
        script.clickMessage();
    }
    script.clickMessage();
    runDiff(script);

    const Seen &saveDialog = script.seen().first();
    QCOMPARE(saveDialog.title, QStringLiteral("Save bin files"));
    // The dialog suggests brenvik.diff in the current folder, and the script answers with
    // packagePath instead.
    QCOMPARE(saveDialog.text, QStringLiteral("brenvik.diff"));
    QCOMPARE(saveDialog.directory, QDir::currentPath());
    QCOMPARE(saveDialog.nameFilters, QStringList(QStringLiteral("file(*.diff)")));
    QCOMPARE(script.seen().last().title, QStringLiteral("Message"));
    QCOMPARE(script.messageTexts().last(), QStringLiteral("Combine over"));
    // The count is the save dialog, the optional warning and the final message, with nothing else
    // in between.
    QCOMPARE(script.seen().size(), blankedOnDevice ? 3 : 2);
    if (blankedOnDevice) {
        const Seen &warning = script.seen().at(1);
        QCOMPARE(warning.title, QStringLiteral("Warning"));
        QCOMPARE(warning.icon, QMessageBox::Warning);
        QCOMPARE(warning.buttonCount, 1);
        QVERIFY2(
            warning.text.startsWith(QStringLiteral("The package is written, but a device that applies it "
                                                   "will hold 0xFF at bytes 372 to 383")),
            qPrintable(warning.text));
    }

    const QByteArray package = testfiles::read(packagePath);
    // An empty string from the reference check means it found no problem with the package against
    // both images.
    QCOMPARE(reference::packageProblem(package, oldImage, newImage), QString());
    // As a second check, the package is applied through the project's own block code to the files
    // on disk.
    const auto verified = brenvik::verifyPackageFiles(packagePath, oldPath, newPath);
    QVERIFY2(verified.ok(), qPrintable(verified.message()));
    // Header word 24 is the one the log shows as ui_crc.
    QCOMPARE(bigEndianAt(package, 24), declaredOrComputedCrc(newImage));
    QCOMPARE(logLines(*m_window), expectedLog(packagePath, oldImage, newImage, blockSize, package));

    const QList<QPair<quint32, quint32>> places = recordPlaces(package);
    QList<quint32> offsets;
    for (const auto &place : places) {
        offsets.append(place.first);
        // Each record carries a whole block, or only what is left of the new image at its offset.
        QCOMPARE(place.second,
                 static_cast<quint32>(std::min<qint64>(blockSize, newImage.size() - place.first)));
    }
    QCOMPARE(offsets, expectedOffsets(oldImage, newImage, blockSize));
    // Only these three files may remain; no temporary file from the run is left in the folder.
    QCOMPARE(folderEntries(), QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin"),
                                           QStringLiteral("update.diff")}));
    // Running the diff must leave both input images unchanged.
    QCOMPARE(testfiles::read(oldPath), oldImage);
    QCOMPARE(testfiles::read(newPath), newImage);
}

void TestDiffRunWindow::earlierFilesAtThePackagePath_data()
{
    QTest::addColumn<bool>("leftoverTemporaryFile");
    QTest::addColumn<bool>("earlierPackage");
    // A leftover name+"tmp" file must be left alone, and an earlier package must be replaced after
    // a Yes.
    QTest::newRow("a file named like the package plus tmp") << true << false;
    QTest::newRow("earlier package") << false << true;
    QTest::newRow("both") << true << true;
}

void TestDiffRunWindow::earlierFilesAtThePackagePath()
{
    QFETCH(bool, leftoverTemporaryFile);
    QFETCH(bool, earlierPackage);
    const QByteArray oldImage = testfiles::pseudoRandom(40000, 21);
    // With one byte changed at 30000, the only 4K block that differs starts at 28672 (7 × 4096),
    // so exactly one whole record is expected.
    const QByteArray newImage = withBytesChanged(oldImage, {30000});
    const QString oldPath = writeFile(QStringLiteral("old.bin"), oldImage);
    const QString newPath = writeFile(QStringLiteral("new.bin"), newImage);
    const QString packagePath = path(QStringLiteral("update.diff"));
    // Whole records of another image: none of them may reach the new package.
    const QByteArray earlier = testfiles::pseudoRandom(4112 * 3, 22);
    if (leftoverTemporaryFile) {
        writeFile(QStringLiteral("update.difftmp"), earlier);
    }
    if (earlierPackage) {
        // An existing file at the package path makes the window ask to replace it, which
        // runDiffInto answers with Yes.
        writeFile(QStringLiteral("update.diff"), earlier);
    }
    chooseImages(newPath, oldPath);
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);

    DialogScript script;
    runDiffInto(packagePath, earlierPackage, script);

    QCOMPARE(script.messageTexts().last(), QStringLiteral("Combine over"));
    const QByteArray package = testfiles::read(packagePath);
    QCOMPARE(reference::packageProblem(package, oldImage, newImage), QString());
    // None of the earlier file's bytes may survive, so the package holds just this one record.
    QCOMPARE(recordPlaces(package), (QList<QPair<quint32, quint32>>{{28672, 4096}}));
    QCOMPARE(logLines(*m_window), expectedLog(packagePath, oldImage, newImage, 4096, package));
    // A file the run did not create is neither read nor touched.
    QStringList expectedEntries = {QStringLiteral("new.bin"), QStringLiteral("old.bin"),
                                   QStringLiteral("update.diff")};
    if (leftoverTemporaryFile) {
        // The leftover keeps its bytes and stays in the folder next to the new package.
        QCOMPARE(testfiles::read(path(QStringLiteral("update.difftmp"))), earlier);
        expectedEntries.append(QStringLiteral("update.difftmp"));
    }
    QCOMPARE(folderEntries(), expectedEntries);
}

void TestDiffRunWindow::identicalImagesGiveNoPackage()
{
    const QByteArray image = testfiles::pseudoRandom(8192, 31);
    const QString oldPath = writeFile(QStringLiteral("old.bin"), image);
    const QString newPath = writeFile(QStringLiteral("new.bin"), image);
    const QString packagePath = path(QStringLiteral("update.diff"));
    chooseImages(newPath, oldPath);
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);

    DialogScript script;
    script.acceptFile(packagePath);
    script.clickMessage();
    runDiff(script);

    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("Combine over")));
    // Identical 8192-byte images in 4K blocks log only the path, the branch and 2,0, with no
    // record or header lines.
    QCOMPARE(logLines(*m_window),
             QStringList({packagePath, QStringLiteral("nFileLen<=oFileLen"), QStringLiteral("l0,l1:2,0")}));
    // The choice created the package file; with nothing to ship it stays empty.
    QVERIFY(QFileInfo::exists(packagePath));
    // The chosen file exists but has zero bytes.
    QCOMPARE(QFileInfo(packagePath).size(), 0);
    QCOMPARE(folderEntries(), QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin"),
                                           QStringLiteral("update.diff")}));
}

void TestDiffRunWindow::cancelledSaveDialog()
{
    const QString oldPath = writeFile(QStringLiteral("old.bin"), testfiles::pseudoRandom(9000, 41));
    const QString newPath = writeFile(QStringLiteral("new.bin"), testfiles::pseudoRandom(9000, 42));
    writeFile(QStringLiteral("update.difftmp"), QByteArray("leftover"));
    chooseImages(newPath, oldPath);
    const QStringList logBefore = logLines(*m_window);
    const QStringList folderBefore = folderEntries();

    DialogScript script;
    // Cancelling the save dialog leads to the single "Illegal file name:" message.
    script.cancelFile();
    script.clickMessage();
    runDiff(script);

    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("Illegal file name:")));
    QCOMPARE(script.seen().last().title, QStringLiteral("Message"));
    // A cancelled run adds no log lines, creates no file and leaves the leftover temporary file
    // untouched.
    QCOMPARE(logLines(*m_window), logBefore);
    QCOMPARE(folderEntries(), folderBefore);
    QCOMPARE(testfiles::read(path(QStringLiteral("update.difftmp"))), QByteArray("leftover"));
    // The suggested name is not used in place of the cancelled choice.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("brenvik.diff"))));
}

void TestDiffRunWindow::statusBarSummary_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("expected");

    // Every figure is recomputed from the package by the test; "T" is the time.
    QTest::newRow("package written") << "records"
                                     << "3 records, package 11888 bytes, 59.0% of the new image carried, 4K "
                                        "blocks, T s.";
    QTest::newRow("nothing differs")
        << "identical"
        << "Nothing to package: the images agree over the new image's length, so "
           "the package file is empty. 4K blocks, T s.";
    QTest::newRow("nothing differs, earlier package kept")
        << "identical over an earlier package"
        << "Nothing to package: the images agree over the new image's length, so \"PACKAGE\" was left as it "
           "was. 4K blocks, T s.";
    QTest::newRow("run failed") << "new image changed"
                                << "The run failed after T s (the message says why); no package was written.";
}

void TestDiffRunWindow::statusBarSummary()
{
    QFETCH(QString, outcome);
    QFETCH(QString, expected);
    const QByteArray oldImage = testfiles::pseudoRandom(20000, 51);
    // Only the records row changes the new image; the other rows run on identical images.
    const QByteArray newImage =
        outcome == QLatin1String("records") ? withBytesChanged(oldImage, {5000, 12300, 19999}) : oldImage;
    const QString oldPath = writeFile(QStringLiteral("old.bin"), oldImage);
    const QString newPath = writeFile(QStringLiteral("new.bin"), newImage);
    const QString packagePath = path(QStringLiteral("update.diff"));
    const bool earlierPackage = outcome == QLatin1String("identical over an earlier package");
    if (earlierPackage) {
        // An earlier file at the path makes the identical row keep it as it was instead of
        // emptying it.
        writeFile(QStringLiteral("update.diff"), QByteArray("earlier"));
    }
    chooseImages(newPath, oldPath);
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);
    // new.bin is rewritten after it was chosen, one byte differing and six bytes longer, which the
    // row expects to make the run fail.
    if (outcome == QLatin1String("new image changed")) {
        writeFile(QStringLiteral("new.bin"), withBytesChanged(newImage, {1}) + QByteArray("longer"));
    }

    DialogScript script;
    runDiffInto(packagePath, earlierPackage, script);

    const QString summary = m_window->statusBar()->currentMessage();
    // Times are shown with one decimal, such as "0.3 s", and are masked as "T s" before comparing.
    const QRegularExpression time(QStringLiteral("\\b\\d+\\.\\d s"));
    QVERIFY2(time.match(summary).hasMatch(), qPrintable(summary));
    QCOMPARE(QString(summary).replace(time, QStringLiteral("T s")),
             QString(expected).replace(QStringLiteral("PACKAGE"), packagePath));
    if (outcome == QLatin1String("records")) {
        // The figures of the row, from the package itself.
        const QByteArray package = testfiles::read(packagePath);
        quint32 carried = 0;
        for (const auto &place : recordPlaces(package)) {
            carried += place.second;
        }
        // The row's figures are recomputed from the package so the expected text cannot drift from
        // the format.
        QCOMPARE(recordPlaces(package).size(), 3);
        QCOMPARE(package.size(), 11888);
        QCOMPARE(QString::number(100.0 * carried / newImage.size(), 'f', 1), QStringLiteral("59.0"));
    }
    // The progress widget must be hidden once the run has ended, whatever the outcome.
    QVERIFY(!windowtest::child<QWidget>(*m_window, "statusProgress")->isVisible());
}

void TestDiffRunWindow::progressDuringRun()
{
    // 4096 blocks of 4K, every 64th changed.
    const QByteArray oldImage = testfiles::pseudoRandom(16 << 20, 61);
    QByteArray newImage = oldImage;
    for (int position = 0; position < newImage.size(); position += 64 * 4096) {
        newImage[position + 7] = static_cast<char>(~newImage.at(position + 7));
    }
    newImage = testfiles::withValidHeaderWords(newImage);
    chooseImages(writeFile(QStringLiteral("new.bin"), newImage),
                 writeFile(QStringLiteral("old.bin"), oldImage));
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);
    auto *progressText = windowtest::child<QLabel>(*m_window, "statusProgressText");
    QVERIFY(progressText);

    // Notes every text the progress shows. Until it shows, a few turns take
    // longer than the progress waits before it shows, as on a slow disk.
    QStringList shown;
    int slowTurns = 0;
    QTimer watch;
    // A zero-interval timer fires on each turn of the event loop during the run. It does nothing
    // while pushButton_7 is enabled or a modal dialog is up.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (windowtest::child<QPushButton>(*m_window, "pushButton_7")->isEnabled()
            || QApplication::activeModalWidget()) {
            return;
        }
        if (!progressText->isVisible() && slowTurns < 3) {
            ++slowTurns;
            // Blocking the GUI thread past the progress's update interval makes enough time pass
            // for the progress to appear, at most three times.
            QThread::msleep(StatusProgress::updateIntervalMs + 50);
        }
        // Only changes of the text are noted, so the number of entries counts the visible updates.
        if (progressText->isVisible() && (shown.isEmpty() || shown.last() != progressText->text())) {
            shown.append(progressText->text());
        }
    });
    watch.start(0);
    DialogScript script;
    script.acceptFile(path(QStringLiteral("update.diff")));
    script.clickMessage();
    runDiff(script);
    watch.stop();

    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("Combine over")));
    QVERIFY(!shown.isEmpty());
    // Counts that only grow, and far fewer updates than blocks.
    const QRegularExpression counted(QStringLiteral("^block (\\d+) of 4096$"));
    int lastCount = 0;
    for (const QString &text : shown) {
        const QRegularExpressionMatch match = counted.match(text);
        if (match.hasMatch()) {
            // Block counts must strictly grow between shown texts; texts that do not match the
            // pattern are ignored.
            QVERIFY2(match.captured(1).toInt() > lastCount, qPrintable(shown.join(QLatin1Char('|'))));
            lastCount = match.captured(1).toInt();
        }
    }
    QVERIFY2(lastCount > 0, qPrintable(shown.join(QLatin1Char('|'))));
    // Fewer than 100 texts for 4096 blocks shows that updates are throttled rather than made per
    // block.
    QVERIFY2(shown.size() < 100, qPrintable(QString::number(shown.size())));
    QVERIFY(!progressText->isVisible());
    QVERIFY2(m_window->statusBar()->currentMessage().startsWith(QStringLiteral("64 records, package ")),
             qPrintable(m_window->statusBar()->currentMessage()));
}

void TestDiffRunWindow::runReadsEachImageOnce()
{
    // Every 4K block changed: the pane gets its lines in many edits during the
    // run, and none of them may make the run read its images again.
    const QByteArray oldImage = testfiles::pseudoRandom(8 << 20, 67);
    QByteArray newImage = oldImage;
    for (int position = 0; position < newImage.size(); position += 4096) {
        newImage[position + 9] = static_cast<char>(~newImage.at(position + 9));
    }
    newImage = testfiles::withValidHeaderWords(newImage);
    chooseImages(writeFile(QStringLiteral("new.bin"), newImage),
                 writeFile(QStringLiteral("old.bin"), oldImage));
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);
    // Without /proc/self/io the read count cannot be measured, so the test is skipped.
    if (bytesReadSoFar() < 0) {
        QSKIP("The system does not count the bytes a process reads.");
    }
    // The run puts the package path in the pane once the save dialog has
    // closed, and hands the pane its last lines after reading the package back.
    qint64 readAtStart = -1;
    qint64 readAtEnd = -1;
    int edits = 0;
    auto *pane = windowtest::child<QTextEdit>(*m_window, "textEdit");
    connect(pane, &QTextEdit::textChanged, this, [&] {
        const qint64 read = bytesReadSoFar();
        // The first pane edit fixes the baseline, and each later edit moves the end, so only the
        // reads between the first and last edits are counted.
        readAtStart = readAtStart < 0 ? read : readAtStart;
        readAtEnd = read;
        ++edits;
    });
    DialogScript script;
    script.acceptFile(path(QStringLiteral("update.diff")));
    script.clickMessage();
    runDiff(script);

    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("Combine over")));
    QVERIFY2(edits > 4, qPrintable(QString::number(edits)));
    const qint64 packageLength = QFileInfo(path(QStringLiteral("update.diff"))).size();
    // The least the run can read is each image once plus the package read back once.
    const qint64 leastRead = oldImage.size() + newImage.size() + packageLength;
    // An event that Qt delivers on its own (a deferred deletion, say) may cost
    // the run one read-ahead of each image; the pane's many edits may not.
    const qint64 oneStrayEvent = 2 * brenvik::ioChunkSize;
    QVERIFY2(readAtEnd - readAtStart <= leastRead + oneStrayEvent,
             qPrintable(QStringLiteral("read %1 bytes, the images and the package hold %2")
                            .arg(readAtEnd - readAtStart)
                            .arg(leastRead)));
}

// QTEST_MAIN builds the QApplication the window needs and runs each private slot in order.
QTEST_MAIN(TestDiffRunWindow)
#include "tst_diffrun_window.moc"
