// Block file access: measuring, reading blocks, appending bytes and files.

#include "files/blockfile.h"
#include "files/imagereader.h"
#include "files/samefile.h"
#include "image/crc.h"
#include "support/imagefiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QVector>

#include <vector>

using namespace brenvik;

// Each private slot is one test. They share m_dir, one temporary folder for the whole run.
class TestBlockFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void fileSizeOfNothing();
    void readBlockSteps();
    void readBlockPastTheEnd();
    void appendKeepsOrderAndCreates();
    void appendIntoMissingFolderFails();
    void appendFileToFileChunks_data();
    void appendFileToFileChunks();
    void appendFileToFileWithoutSource();
    void sameFileSeesThroughSpelling();
    void imageReaderDeliversEveryPattern_data();
    void imageReaderDeliversEveryPattern();
    void imageReaderFailsOnTruncatedFile_data();
    void imageReaderFailsOnTruncatedFile();

private:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_dir;
};

void TestBlockFile::init()
{
    // Only files are removed, so the "sub" folder made by sameFileSeesThroughSpelling stays for
    // the tests after it.
    for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files)) {
        QFile::remove(m_dir.filePath(name));
    }
}

void TestBlockFile::fileSizeOfNothing()
{
    // An empty path and a missing file both measure 0.
    QCOMPARE(fileSize(QString()), qint64(0));
    QCOMPARE(fileSize(path("missing.bin")), qint64(0));
    testfiles::write(path("some.bin"), QByteArray(1234, 'x'));
    QCOMPARE(fileSize(path("some.bin")), qint64(1234));
}

void TestBlockFile::readBlockSteps()
{
    const QByteArray image = testfiles::pseudoRandom(10000, 3);
    testfiles::write(path("image.bin"), image);
    std::vector<uchar> block(4096, 0xAA);
    QCOMPARE(readBlock(path("image.bin"), 0, block.data(), 4096), 4096);
    QCOMPARE(readBlock(path("image.bin"), 4096, block.data(), 4096), 4096);
    // The second block is copied before the third read, so the check below shows that readBlock
    // writes only the bytes it returns.
    const std::vector<uchar> secondBlock = block;
    // 10000 - 8192 leaves 1808 bytes for the last block.
    QCOMPARE(readBlock(path("image.bin"), 8192, block.data(), 4096), 1808);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(block.data()), 1808), image.mid(8192));
    // Bytes past the count keep what the previous read left.
    QVERIFY(std::equal(block.begin() + 1808, block.end(), secondBlock.begin() + 1808));
}

void TestBlockFile::readBlockPastTheEnd()
{
    testfiles::write(path("image.bin"), QByteArray(100, 'a'));
    std::vector<uchar> block(4096, 0x55);
    // An offset equal to the file's size counts as past the end and reads nothing; the check below
    // shows that none of the three failed reads touched the buffer.
    QCOMPARE(readBlock(path("image.bin"), 100, block.data(), 4096), 0);
    QCOMPARE(readBlock(path("missing.bin"), 0, block.data(), 4096), 0);
    QCOMPARE(readBlock(QString(), 0, block.data(), 4096), 0);
    QVERIFY(std::all_of(block.begin(), block.end(), [](uchar byte) { return byte == 0x55; }));
}

void TestBlockFile::appendKeepsOrderAndCreates()
{
    // Appending zero bytes still creates the file.
    QCOMPARE(appendToFile("", 0, path("out.bin")), 0);
    QVERIFY(QFile::exists(path("out.bin")));
    QCOMPARE(appendToFile("abc", 3, path("out.bin")), 0);
    QCOMPARE(appendToFile("de", 2, path("out.bin")), 0);
    QCOMPARE(testfiles::read(path("out.bin")), QByteArray("abcde"));
}

void TestBlockFile::appendIntoMissingFolderFails()
{
    const QString inMissingFolder = m_dir.filePath(QStringLiteral("no/such/folder/out.bin"));
    // The folder is not created for the file, so the open fails and no file appears.
    QCOMPARE(appendToFile("abc", 3, inMissingFolder), appendOpenFailed);
    QVERIFY(!QFile::exists(inMissingFolder));
}

void TestBlockFile::appendFileToFileChunks_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("empty source") << qint64(0);
    // The rows sit at the chunk boundary: no bytes, exactly one chunk, and one byte that forces a
    // second chunk.
    QTest::newRow("exactly one chunk") << fileChunkSize;
    QTest::newRow("one chunk and one byte") << fileChunkSize + 1;
}

void TestBlockFile::appendFileToFileChunks()
{
    QFETCH(qint64, length);
    const QByteArray source = testfiles::pseudoRandom(length, 17);
    testfiles::write(path("source.bin"), source);
    testfiles::write(path("destination.bin"), QByteArray("head"));
    QCOMPARE(appendFileToFile(path("destination.bin"), path("source.bin")), 0);
    QCOMPARE(testfiles::read(path("destination.bin")), QByteArray("head") + source);
    // The source stays unchanged after it has been appended.
    QCOMPARE(testfiles::read(path("source.bin")), source);
}

void TestBlockFile::appendFileToFileWithoutSource()
{
    // An empty path or a missing source gives 0 and creates no destination, while an existing
    // empty source does create an empty destination.
    QCOMPARE(appendFileToFile(path("destination.bin"), QString()), 0);
    QCOMPARE(appendFileToFile(path("destination.bin"), path("missing.bin")), 0);
    QVERIFY(!QFile::exists(path("destination.bin")));
    testfiles::write(path("empty.bin"), QByteArray());
    QCOMPARE(appendFileToFile(path("destination.bin"), path("empty.bin")), 0);
    QVERIFY(QFile::exists(path("destination.bin")));
    QCOMPARE(fileSize(path("destination.bin")), qint64(0));
}

void TestBlockFile::sameFileSeesThroughSpelling()
{
    testfiles::write(path("image.bin"), QByteArray("x"));
    QDir(m_dir.path()).mkdir(QStringLiteral("sub"));
    // "sub/../" and, below, a link both name the same file; a file with the same contents under
    // another name does not count.
    QVERIFY(sameFile(path("image.bin"), m_dir.path() + QStringLiteral("/sub/../image.bin")));
    QVERIFY(QFile::link(path("image.bin"), path("link.bin")));
    QVERIFY(sameFile(path("image.bin"), path("link.bin")));
    testfiles::write(path("other.bin"), QByteArray("x"));
    QVERIFY(!sameFile(path("image.bin"), path("other.bin")));
    QVERIFY(!sameFile(path("image.bin"), path("missing.bin")));
}

// A read of an ImageReader: length bytes at offset.
struct Read {
    qint64 offset;
    qint64 length;
};
// Registering Read lets QVector<Read> be a test data column.
Q_DECLARE_METATYPE(Read)

namespace {

// Reads of length bytes, one after the other, from offset on, count times.
QVector<Read> readsOn(qint64 offset, qint64 length, int count)
{
    QVector<Read> reads;
    for (int i = 0; i < count; ++i) {
        // readsOn(0, 4096, 3) gives {0, 4096}, {4096, 4096} and {8192, 4096}.
        reads.append({offset + i * length, length});
    }
    return reads;
}

} // namespace

void TestBlockFile::imageReaderDeliversEveryPattern_data()
{
    // Reads that follow each other grow the read ahead up to its limit; a jump
    // or a large read must still deliver exactly the file's bytes.
    QTest::addColumn<QVector<Read>>("reads");
    const qint64 limit = ioChunkSize;
    // Both rows read 4 MiB in total: 1024 × 4096 bytes and 32 × 131072 bytes.
    QTest::newRow("4K blocks over the whole image") << readsOn(0, 4096, 1024);
    QTest::newRow("128K blocks over the whole image") << readsOn(0, 131072, 32);
    // Ten 4K blocks end at 4 × limit - 100, and the final read takes the last 100 bytes, up to the
    // image's end.
    QTest::newRow("blocks up to the last byte")
        << readsOn(4 * limit - 10 * 4096 - 100, 4096, 10) + QVector<Read>{{4 * limit - 100, 100}};
    QTest::newRow("jump back into what was read ahead")
        << readsOn(0, 4096, 64) + QVector<Read>{{4096, 4096}, {100000, 3000}, {8192, 4096}};
    QTest::newRow("jump forward past what was read ahead")
        << readsOn(0, 4096, 8) + readsOn(3 * limit, 4096, 8);
    // The reads follow each other: the third starts at 4096 + limit, the fourth at 4096 + limit +
    // limit + 1, which is 2 × limit + 4097.
    QTest::newRow("reads larger than the read ahead")
        << QVector<Read>{{0, 4096}, {4096, limit}, {4096 + limit, limit + 1}, {2 * limit + 4097, 4096}};
    // 700 reads of 4097 bytes from offset 1 end at 2,867,901; the last read takes the final 999
    // bytes.
    QTest::newRow("odd lengths across refills") << readsOn(1, 4097, 700) + readsOn(4 * limit - 999, 999, 1);
}

void TestBlockFile::imageReaderDeliversEveryPattern()
{
    QFETCH(QVector<Read>, reads);
    const QByteArray image = testfiles::pseudoRandom(4 * ioChunkSize, 29);
    testfiles::write(path("image.bin"), image);
    ImageReader reader(path("image.bin"), QStringLiteral("the image"));
    QVERIFY(reader.open().ok());
    for (const Read &read : reads) {
        // A fresh buffer for each read, so no bytes left by an earlier read can hide a missing
        // one.
        std::vector<uchar> block(static_cast<std::size_t>(read.length));
        const Status status = reader.read(read.offset, block.data(), read.length);
        QVERIFY2(status.ok(), qPrintable(status.message()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(block.data()), static_cast<int>(read.length)),
                 image.mid(static_cast<int>(read.offset), static_cast<int>(read.length)));
    }
}

void TestBlockFile::imageReaderFailsOnTruncatedFile_data()
{
    // The file is cut after 256 blocks of 4K were read; the next block then
    // needs bytes the file no longer has.
    QTest::addColumn<qint64>("cutAt");
    QTest::addColumn<bool>("discard");
    // After the first loop the offset is 256 × 4096. Cutting 100 bytes past it leaves the next
    // block short, so the first read after the cut must fail.
    QTest::newRow("cut inside what was read ahead, read ahead discarded") << qint64(256 * 4096 + 100) << true;
    QTest::newRow("cut at the next block, read ahead discarded") << qint64(256 * 4096) << true;
    QTest::newRow("cut past what was read ahead") << qint64(2 * ioChunkSize + 100) << false;
}

void TestBlockFile::imageReaderFailsOnTruncatedFile()
{
    QFETCH(qint64, cutAt);
    QFETCH(bool, discard);
    const qint64 blockSize = 4096;
    testfiles::write(path("image.bin"), testfiles::pseudoRandom(4 * ioChunkSize, 31));
    ImageReader reader(path("image.bin"), QStringLiteral("the image"));
    QVERIFY(reader.open().ok());
    std::vector<uchar> block(blockSize);
    qint64 offset = 0;
    for (; offset < 256 * blockSize; offset += blockSize) {
        QVERIFY(reader.read(offset, block.data(), blockSize).ok());
    }
    // The file is cut while the reader stays open on it.
    QVERIFY(QFile::resize(path("image.bin"), cutAt));
    if (discard) {
        reader.discardReadAhead();
    }
    Status status = Status::success();
    // The loop stops at the first failure or at the image's end. The increment runs once after the
    // failing read, which is why the check below subtracts one block from offset.
    for (; status.ok() && offset + blockSize <= 4 * ioChunkSize; offset += blockSize) {
        status = reader.read(offset, block.data(), blockSize);
    }
    QVERIFY(!status.ok());
    QVERIFY2(status.message().contains(QLatin1String("ended early")), qPrintable(status.message()));
    // It fails at the first block the file no longer holds whole.
    QCOMPARE(offset - blockSize, cutAt / blockSize * blockSize);
}

// Supplies a main that runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestBlockFile)
#include "tst_blockfile.moc"
