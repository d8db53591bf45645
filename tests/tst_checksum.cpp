// The system's CRC, its text form, image header words and image intake.

#include "image/crc.h"
#include "image/headerwords.h"
#include "image/hextext.h"
#include "image/imagescan.h"
#include "support/imagefiles.h"
#include "support/referencecheck.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace brenvik;

// Each test calls the checksum and intake functions directly. Rows that write files share m_dir
// and reuse names such as image.bin, so each row overwrites the file the previous row left.
class TestChecksum : public QObject
{
    Q_OBJECT

private slots:
    void checkValues_data();
    void checkValues();
    void agreesWithBitwiseReference();
    void agreesWithReferenceAroundFoldSizes_data();
    void agreesWithReferenceAroundFoldSizes();
    void fileCrcAcrossChunkBoundaries_data();
    void fileCrcAcrossChunkBoundaries();
    void fileCrcOfNothing();
    void hexTextForms_data();
    void hexTextForms();
    void uiCrcDecision_data();
    void uiCrcDecision();
    void scanRefusesTooLongImage();
    void scanStoppedByItsProgress();

private:
    // Created with the test object and removed with it by default, so every file written here, the
    // sparse oversized file included, stays inside one temporary directory for the whole run.
    QTemporaryDir m_dir;
};

void TestChecksum::checkValues_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("crc");
    // An empty buffer and a thousand zero bytes both give 0. The register starts at 0 and zero
    // bytes keep it there, so an empty file's CRC of 0 below is a real value as well as the
    // failure value.
    QTest::newRow("no bytes") << QByteArray() << 0x00000000u;
    QTest::newRow("zero bytes") << QByteArray(1000, '\0') << 0x00000000u;
    QTest::newRow("0x01") << QByteArray(1, '\x01') << 0x77073096u;
    QTest::newRow("123456789") << QByteArray("123456789") << 0x2DFD2D88u;
    QTest::newRow("four 0xFF") << QByteArray(4, '\xFF') << 0xDEBB20E3u;
}

void TestChecksum::checkValues()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, crc);
    // crc32Buffer takes its length as quint32; every row here is far shorter than that type can
    // hold, so the cast keeps the whole length.
    QCOMPARE(crc32Buffer(bytes.constData(), static_cast<quint32>(bytes.size())), crc);
}

void TestChecksum::agreesWithBitwiseReference()
{
    // 100003 = 6250 * 16 + 3, so after the last whole 16-byte lane three bytes remain for the
    // byte-wise tail, and the folds and the tail are both compared with the bitwise reference.
    const QByteArray bytes = testfiles::pseudoRandom(100003, 11);
    QCOMPARE(crc32Buffer(bytes.constData(), static_cast<quint32>(bytes.size())), reference::crc(bytes));
    // Continuing the register over pieces gives the CRC of the whole.
    quint32 continued = crc32Update(0, bytes.constData(), 777);
    // 777 = 48 * 16 + 9, so the second call starts nine bytes into a lane, away from any fold
    // boundary, and must pick up the register the first call left rather than start again from 0.
    continued = crc32Update(continued, bytes.constData() + 777, static_cast<std::size_t>(bytes.size() - 777));
    QCOMPARE(continued, reference::crc(bytes));
}

void TestChecksum::agreesWithReferenceAroundFoldSizes_data()
{
    // The fast path folds 64 bytes per step and 16 per lane, and leaves the
    // last length % 16 bytes to a byte-wise method; every seam must agree, from
    // any alignment and when continuing a register that is not 0.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<int>("prefixLength");
    // Each length sits at or one byte around a multiple of 16 or 64. For 81, one 64-byte step and
    // one 16-byte lane are folded and one byte is left to the byte-wise method; 65536 + 48 also
    // crosses a large power of two.
    for (const int length : {1,   15,  16,  17,  63,  64,  65,   79,   80,   81,
                             127, 128, 129, 143, 191, 192, 4095, 4096, 4097, 65536 + 48}) {
        // The alignment moves the first data byte away from the start of the buffer's storage, so
        // a fast path reading whole lanes is tried from several starting offsets.
        for (const int alignment : {0, 1, 7, 15}) {
            QTest::addRow("%d bytes at +%d", length, alignment) << length << alignment << 0;
        }
    }
    // Rows with a prefix start the register at the prefix's CRC rather than 0. Here the buffer has
    // 3 + 5 + 200 = 208 bytes: bytes 3 to 7 are the prefix and bytes 8 to 207 the data.
    QTest::newRow("200 bytes after 5") << 200 << 3 << 5;
    QTest::newRow("64 bytes after 64") << 64 << 0 << 64;
    QTest::newRow("4096 bytes after 4096") << 4096 << 0 << 4096;
}

void TestChecksum::agreesWithReferenceAroundFoldSizes()
{
    QFETCH(int, length);
    QFETCH(int, alignment);
    QFETCH(int, prefixLength);
    // Seeding the generator with the length gives each length its own content. The buffer holds
    // the alignment pad, then the prefix, then the data, in that order.
    const QByteArray padded =
        testfiles::pseudoRandom(alignment + prefixLength + length, static_cast<quint32>(length));
    const QByteArray prefix = padded.mid(alignment, prefixLength);
    const char *bytes = padded.constData() + alignment + prefixLength;
    // Continuing from the prefix's reference CRC over the data must equal the reference CRC of
    // prefix and data together, that is of everything past the pad.
    QCOMPARE(crc32Update(reference::crc(prefix), bytes, static_cast<std::size_t>(length)),
             reference::crc(padded.mid(alignment)));
}

void TestChecksum::fileCrcAcrossChunkBoundaries_data()
{
    QTest::addColumn<qint64>("length");
    // The row names count 32000000 bytes as one chunk. The lengths sit at that size, one byte past
    // it and at twice it, so a file read loop's seam and a final one-byte read are both exercised.
    QTest::newRow("exactly one chunk") << qint64(32000000);
    QTest::newRow("one chunk and one byte") << qint64(32000001);
    QTest::newRow("two chunks") << qint64(64000000);
}

void TestChecksum::fileCrcAcrossChunkBoundaries()
{
    QFETCH(qint64, length);
    QVERIFY(m_dir.isValid());
    const QByteArray bytes = testfiles::pseudoRandom(length, static_cast<quint32>(length));
    const QString path = m_dir.filePath(QStringLiteral("large.bin"));
    testfiles::write(path, bytes);
    // The in-memory CRC is the expected value for fileCrc32 and for the scan alike, so all three
    // ways of computing it must agree on files this large.
    const quint32 whole = crc32Buffer(bytes.constData(), static_cast<quint32>(bytes.size()));
    QCOMPARE(fileCrc32(path), whole);
    const Result<ImageFacts> facts = scanImage(path);
    QVERIFY2(facts.ok(), qPrintable(facts.message()));
    QCOMPARE(facts.value().crc, whole);
    QCOMPARE(facts.value().length, length);
}

void TestChecksum::fileCrcOfNothing()
{
    // An empty path, a missing file and an empty file all yield 0, so fileCrc32 cannot tell a
    // failure from an empty file; checksumFile is the call whose Result reports the missing file
    // as a failure.
    QCOMPARE(fileCrc32(QString()), 0u);
    QCOMPARE(fileCrc32(m_dir.filePath(QStringLiteral("missing.bin"))), 0u);
    const QString empty = m_dir.filePath(QStringLiteral("empty.bin"));
    testfiles::write(empty, QByteArray());
    QCOMPARE(fileCrc32(empty), 0u);
    QVERIFY(!checksumFile(m_dir.filePath(QStringLiteral("missing.bin"))).ok());
}

void TestChecksum::hexTextForms_data()
{
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("text");
    // hexText always gives 0x followed by eight upper-case digits, padded with zeros: 26 becomes
    // 0x0000001A.
    QTest::newRow("zero") << 0u << QStringLiteral("0x00000000");
    QTest::newRow("26") << 26u << QStringLiteral("0x0000001A");
    QTest::newRow("all ones") << 0xFFFFFFFFu << QStringLiteral("0xFFFFFFFF");
    // -1 cast to quint32 is all ones, so it prints exactly like 0xFFFFFFFF.
    QTest::newRow("signed -1") << static_cast<quint32>(-1) << QStringLiteral("0xFFFFFFFF");
    QTest::newRow("eight digits") << 0xABCDEF12u << QStringLiteral("0xABCDEF12");
}

void TestChecksum::hexTextForms()
{
    QFETCH(quint32, value);
    QFETCH(QString, text);
    QCOMPARE(hexText(value), text);
}

void TestChecksum::uiCrcDecision_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("declaredTaken");
    // uiCrc takes the declared word only when the length word equals the file's length and the
    // third word is its complement. Each of the next two rows breaks just one of these, and either
    // alone sends uiCrc back to the whole-image CRC.
    const quint32 declared = 0x12345678;
    const QByteArray body = testfiles::pseudoRandom(1000, 5);
    QTest::newRow("valid header words")
        << testfiles::withHeaderWords(body, 1000, declared, ~declared) << true;
    QTest::newRow("only the length right")
        << testfiles::withHeaderWords(body, 1000, declared, declared) << false;
    QTest::newRow("only the complement right")
        << testfiles::withHeaderWords(body, 999, declared, ~declared) << false;
    // The header words end at byte 383, so 384 bytes is the smallest image that holds them, and at
    // 383 bytes the scan falls back to the whole-image CRC.
    QTest::newRow("exactly 384 bytes, valid")
        << testfiles::withHeaderWords(body.left(384), 384, declared, ~declared) << true;
    QTest::newRow("383 bytes has no header words") << body.left(383) << false;
    QTest::newRow("empty image") << QByteArray() << false;
}

void TestChecksum::uiCrcDecision()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, declaredTaken);
    const QString path = m_dir.filePath(QStringLiteral("image.bin"));
    testfiles::write(path, image);
    const Result<ImageFacts> facts = scanImage(path);
    QVERIFY2(facts.ok(), qPrintable(facts.message()));
    QCOMPARE(facts.value().crc, reference::crc(image));
    // crc is always the CRC of the whole file; uiCrc is either the declared 0x12345678 or that
    // same whole-file CRC, never any other value.
    QCOMPARE(facts.value().uiCrc, declaredTaken ? 0x12345678u : reference::crc(image));
}

void TestChecksum::scanRefusesTooLongImage()
{
    const QString path = m_dir.filePath(QStringLiteral("huge.bin"));
    // resize grows the file without writing its bytes, so the test does not have to produce an
    // image larger than the limit byte by byte.
    QFile sparse(path);
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    QVERIFY(sparse.resize(maxImageLength + 1));
    sparse.close();
    const Result<ImageFacts> facts = scanImage(path);
    QVERIFY(!facts.ok());
    // The refusal's message carries the path, so a caller can show it as it is.
    QVERIFY(facts.message().contains(path));
    QVERIFY(facts.message().contains(QStringLiteral("2147483648")));
    // checkImageLength accepts maxImageLength itself, while the scan refused a file one byte
    // longer, so the limit admits its own value.
    QVERIFY(checkImageLength(path, maxImageLength).ok());
    // Removed here so the oversized file does not stay in m_dir for the tests that follow.
    QFile::remove(path);
}

void TestChecksum::scanStoppedByItsProgress()
{
    const QString path = m_dir.filePath(QStringLiteral("image.bin"));
    // Three full chunks and 5 more bytes need four reads, so stopping after the second leaves
    // reads still to come.
    testfiles::write(path, testfiles::pseudoRandom(3 * ioChunkSize + 5, 41));
    QList<qint64> seen;
    // The callback gets the bytes done so far and the file's length after each chunk; returning
    // true stops the scan. A wrong total would stop it at the first call and leave only one entry
    // in seen.
    const Result<ImageFacts> facts = scanImage(path, [&seen](qint64 done, qint64 total) {
        seen.append(done);
        return done >= 2 * ioChunkSize || total != 3 * ioChunkSize + 5;
    });
    QVERIFY(!facts.ok());
    QCOMPARE(facts.status().kind(), FailureKind::stopped);
    QVERIFY(facts.message().contains(path));
    // Exactly two calls: after the first chunk the callback returned false and the scan went on;
    // after the second it returned true and no further progress was reported.
    QCOMPARE(seen, (QList<qint64>{ioChunkSize, 2 * ioChunkSize}));
}

QTEST_GUILESS_MAIN(TestChecksum)
#include "tst_checksum.moc"
