// Block file access: measuring, reading blocks, appending bytes and files.

#include "files/blockfile.h"
#include "files/samefile.h"
#include "image/crc.h"
#include "support/imagefiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

using namespace brenvik;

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

private:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_dir;
};

void TestBlockFile::init()
{
    for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files)) {
        QFile::remove(m_dir.filePath(name));
    }
}

void TestBlockFile::fileSizeOfNothing()
{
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
    const std::vector<uchar> secondBlock = block;
    QCOMPARE(readBlock(path("image.bin"), 8192, block.data(), 4096), 1808);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(block.data()), 1808), image.mid(8192));
    // Bytes past the count keep what the previous read left.
    QVERIFY(std::equal(block.begin() + 1808, block.end(), secondBlock.begin() + 1808));
}

void TestBlockFile::readBlockPastTheEnd()
{
    testfiles::write(path("image.bin"), QByteArray(100, 'a'));
    std::vector<uchar> block(4096, 0x55);
    QCOMPARE(readBlock(path("image.bin"), 100, block.data(), 4096), 0);
    QCOMPARE(readBlock(path("missing.bin"), 0, block.data(), 4096), 0);
    QCOMPARE(readBlock(QString(), 0, block.data(), 4096), 0);
    QVERIFY(std::all_of(block.begin(), block.end(), [](uchar byte) { return byte == 0x55; }));
}

void TestBlockFile::appendKeepsOrderAndCreates()
{
    QCOMPARE(appendToFile("", 0, path("out.bin")), 0);
    QVERIFY(QFile::exists(path("out.bin")));
    QCOMPARE(appendToFile("abc", 3, path("out.bin")), 0);
    QCOMPARE(appendToFile("de", 2, path("out.bin")), 0);
    QCOMPARE(testfiles::read(path("out.bin")), QByteArray("abcde"));
}

void TestBlockFile::appendIntoMissingFolderFails()
{
    const QString inMissingFolder = m_dir.filePath(QStringLiteral("no/such/folder/out.bin"));
    QCOMPARE(appendToFile("abc", 3, inMissingFolder), appendOpenFailed);
    QVERIFY(!QFile::exists(inMissingFolder));
}

void TestBlockFile::appendFileToFileChunks_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("empty source") << qint64(0);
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
    QCOMPARE(testfiles::read(path("source.bin")), source);
}

void TestBlockFile::appendFileToFileWithoutSource()
{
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
    QVERIFY(sameFile(path("image.bin"), m_dir.path() + QStringLiteral("/sub/../image.bin")));
    QVERIFY(QFile::link(path("image.bin"), path("link.bin")));
    QVERIFY(sameFile(path("image.bin"), path("link.bin")));
    testfiles::write(path("other.bin"), QByteArray("x"));
    QVERIFY(!sameFile(path("image.bin"), path("other.bin")));
    QVERIFY(!sameFile(path("image.bin"), path("missing.bin")));
}

QTEST_GUILESS_MAIN(TestBlockFile)
#include "tst_blockfile.moc"
