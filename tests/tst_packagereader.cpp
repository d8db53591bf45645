// The package reader and what is built on it, called in process: every rule of
// a valid package is one check with one name, the first failure named is the
// true cause, inspection and verification never disagree, and the verdict on
// bytes 372 to 383 is exactly what holds.

#include "blocks/packageapply.h"
#include "blocks/packageinspection.h"
#include "blocks/packagereader.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/packagemaker.h"
#include "support/referencecheck.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

using namespace brenvik;
using namespace packagebytes;

namespace {

using Damage = std::function<QByteArray(const QByteArray &)>;

// Returns a Damage that hands the single position to withBytesChanged and reseals nothing, so
// whatever CRC covers that byte is left stale; the rows below expect exactly that CRC's check to
// object.
Damage flip(int position)
{
    return [position](const QByteArray &package) { return withBytesChanged(package, {position}); };
}

// Sets a header field and reseals the header, so that only the field's rule can object.
Damage headerField(int position, const std::function<quint32(quint32)> &change)
{
    // The lambda takes the package by value, so the caller's fixture stays intact, and it captures
    // position and change by copy, so it outlives the call. For example, headerField(12, v + 1)
    // reads the big-endian word at offset 12, writes it back one higher, then reseals the header
    // so the header CRC still passes.
    return [=](QByteArray package) {
        putBigEndian(package, position, change(bigEndianAt(package, position)));
        resealHeader(package);
        return package;
    };
}

// Keeps every failed check's name in the order the inspection lists them; callers compare the
// result with a one-element list, so a second failing check would fail the test.
QStringList failedChecks(const PackageInspection &inspection)
{
    QStringList failed;
    for (const CheckOutcome &check : inspection.checks) {
        if (check.verdict == CheckVerdict::failed) {
            failed.append(packageCheckName(check.check));
        }
    }
    return failed;
}

} // namespace

// Registering these types lets QTest::addColumn and QFETCH carry them through the data-driven
// rows.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(brenvik::HeaderWordsOnDevice)
Q_DECLARE_METATYPE(brenvik::HeaderWordsOutcome)

class TestPackageReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void checksAreListedInTheReadersOrder();
    void damageIsNamedByItsTrueCause_data();
    void damageIsNamedByItsTrueCause();
    void headerFieldsOnlyTheImagesCanRefute_data();
    void headerFieldsOnlyTheImagesCanRefute();
    void headerWordsVerdicts_data();
    void headerWordsVerdicts();
    void unconfirmedOverAWrongOldImage();
    void firstRecordCarryingItsOwnBytes();
    void packageThatGrowsWhileReadIsRefused();

private:
    // Resolves a file name inside the temporary directory; the same names are reused from row to
    // row, so each row overwrites the previous row's files.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // One directory per test object, shared by every test function and row; init only checks that
    // it could be created.
    QTemporaryDir m_dir;
};

// QTest runs init before every test function, so an unusable temporary directory fails each
// function at its start.
void TestPackageReader::init()
{
    QVERIFY(m_dir.isValid());
}

// The damage rows depend on this fixed order of fourteen checks, because the reader names only the
// first check that fails.
void TestPackageReader::checksAreListedInTheReadersOrder()
{
    QStringList names;
    for (const PackageCheck check : packageChecks) {
        names.append(packageCheckName(check));
    }
    QCOMPARE(
        names.join(QLatin1Char(' ')),
        QStringLiteral("header_complete magic header_crc package_length record_area_crc records_announced "
                       "new_image_length ui_crc_header_words record_bounds offsets_increasing "
                       "offsets_inside_image record_crc block_size record_count"));
}

// Offsets below follow the fixture's layout: a 32-byte header, then records of a 16-byte record
// header and 4096 bytes of data, so each record takes 4112 bytes and the second record starts at
// 4144.
void TestPackageReader::damageIsNamedByItsTrueCause_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("failedCheck");
    QTest::addColumn<QString>("messagePart");

    // Header: its own CRC guards every field.
    QTest::newRow("shorter than a header")
        << Damage([](const QByteArray &p) { return p.left(20); }) << "header_complete"
        << "needs 32 bytes";
    // Byte 2 lies inside the magic at bytes 0 to 3; the row expects magic and not header_crc, so
    // the magic check runs first.
    QTest::newRow("flipped byte in magic") << flip(2) << "magic"
                                           << "bytes 0 to 3";
    // Resealing after the replacement keeps the header CRC correct, so only the magic rule can
    // object.
    QTest::newRow("wrong magic, resealed") << Damage([](QByteArray p) {
        p.replace(0, 4, "BRNW");
        resealHeader(p);
        return p;
    }) << "magic"
                                           << "should be \"BRNV\"";
    // The six fields are the big-endian words at offsets 4, 8, ... 24; 4 + 4 * field + 3 is the
    // last byte of each, for example 7 for the first field and 27 for the sixth, all under the
    // header CRC at 28.
    const char *fields[] = {"diff_block_len", "diff_block_crc", "diff_num", "nFileLen", "file_crc", "ui_crc"};
    for (int field = 0; field < 6; ++field) {
        QTest::addRow("flipped byte in %s", fields[field]) << flip(4 + 4 * field + 3) << "header_crc"
                                                           << "header CRC at offset 28";
    }
    // One byte fewer than the header's stated length is reported by package_length, just as the
    // appended byte below is.
    QTest::newRow("truncated") << Damage([](const QByteArray &p) { return p.chopped(1); }) << "package_length"
                               << "bytes long";
    QTest::newRow("a byte appended to the file")
        << Damage([](const QByteArray &p) { return p + "x"; }) << "package_length"
        << "bytes long";
    // Bytes damaged in transit are damage, whatever field they fall in.
    QTest::newRow("flipped byte in a record's offset") << flip(32 + 3) << "record_area_crc"
                                                       << "record area CRC mismatch: package damaged";
    // Bytes 35, 39 and 41 fall in the first record's header, and 4260 in the second record's data
    // (4144 + 16 + 100). The header stays intact in every case, so record_area_crc reports the
    // damage, not a field rule.
    QTest::newRow("flipped byte in a record's length") << flip(32 + 7) << "record_area_crc"
                                                       << "record area CRC mismatch: package damaged";
    QTest::newRow("flipped byte in a record's CRC") << flip(32 + 9) << "record_area_crc"
                                                    << "record area CRC mismatch: package damaged";
    QTest::newRow("flipped byte in record data") << flip(32 + 16 + 4096 + 16 + 100) << "record_area_crc"
                                                 << "record area CRC mismatch: package damaged";
    // The word at offset 8 holds the record area CRC; flipping its low bit and resealing the
    // header leaves only the area check to disagree.
    QTest::newRow("record area CRC field, resealed")
        << headerField(8, [](quint32 v) { return v ^ 1; }) << "record_area_crc"
        << "record area CRC mismatch";
    // A zero record count and a damaged area together still report record_area_crc, because that
    // check precedes records_announced.
    QTest::newRow("no record announced, and the area damaged") << Damage([](QByteArray p) {
        p = withBytesChanged(p, {100});
        putBigEndian(p, 12, 0);
        resealHeader(p);
        return p;
    }) << "record_area_crc"
                                                               << "package damaged";
    // Header fields that are wrong as written.
    QTest::newRow("no record announced") << headerField(12, [](quint32) { return 0u; }) << "records_announced"
                                         << "no record";
    // Offset 16 is the new image length; both 0 and the next row's 0x80000000 (2147483648) fall
    // outside 1 to 2147483647.
    QTest::newRow("new image of 0 bytes") << headerField(16, [](quint32) { return 0u; }) << "new_image_length"
                                          << "1 to 2147483647 bytes";
    QTest::newRow("new image of 2 GiB")
        << headerField(16, [](quint32) { return 0x80000000u; }) << "new_image_length"
        << "2147483648 bytes";
    // Builds a fresh package with one 300-byte record for a 300-byte image, then sets the word at
    // 24 apart from the one at 20 and reseals; the message is expected to cite the image's 300
    // bytes.
    QTest::newRow("ui_crc apart from file_crc, image of 300 bytes") << Damage([](const QByteArray &) {
        QByteArray p = packageOf({{0, QByteArray(300, 'a')}}, 300);
        putBigEndian(p, 24, 0x12345678);
        resealHeader(p);
        return p;
    }) << "ui_crc_header_words"
                                                                    << "300 bytes long";
    // Records that are wrong as written, their CRCs right.
    QTest::newRow("offsets out of order") << Damage([](QByteArray p) {
        // Swaps the first two 4112-byte records, then reseals the area before the header, since
        // the header carries the area CRC. Only the offset order remains wrong.
        const int second = 32 + 4112;
        const QByteArray first = p.mid(32, 4112);
        p.replace(32, 4112, p.mid(second, 4112));
        p.replace(second, 4112, first);
        resealArea(p);
        resealHeader(p);
        return p;
    }) << "offsets_increasing"
                                          << "offsets must increase";
    // Shrinking the new image length by one leaves the last record ending one byte past the image.
    QTest::newRow("record past the new image")
        << headerField(16, [](quint32 v) { return v - 1; }) << "offsets_inside_image"
        << "past the new image's length";
    QTest::newRow("last record longer than the block size")
        << Damage([](const QByteArray &) {
               // The first record sets the block size at 4096; record 2 sits at package offset
               // 4144 and holds 65536 bytes, which the message cites.
               return packageOf({{0, QByteArray(4096, 'a')}, {65536, QByteArray(65536, 'b')}}, 131072);
           })
        << "block_size"
        << "record 2 at offset 4144 is 65536 bytes long, longer "
           "than the block size 4096";
    QTest::newRow("block of no block size") << Damage([](const QByteArray &) {
        // 8192-byte records match none of the block sizes 131072, 65536 or 4096 that the message
        // lists.
        return packageOf({{0, QByteArray(8192, 'a')}, {8192, QByteArray(8192, 'b')}}, 16384);
    }) << "block_size"
                                            << "131072, 65536, 4096";
    QTest::newRow("short last record not at the image's end") << Damage([](const QByteArray &) {
        // The short second record ends at 4196, not at the image's end of 8192.
        return packageOf({{0, QByteArray(4096, 'a')}, {4096, QByteArray(100, 'b')}}, 8192);
    }) << "block_size"
                                                              << "not at the new image's end 8192";
    QTest::newRow("short record before the last") << Damage([](const QByteArray &) {
        // A 100-byte record is allowed only last; here it sits in the middle of three.
        return packageOf(
            {{0, QByteArray(4096, 'a')}, {4096, QByteArray(100, 'b')}, {8192, QByteArray(4096, 'c')}}, 12288);
    }) << "block_size"
                                                  << "only the last record may be shorter";
    // The fixture holds three records, so adding one announces 4, and the next row's one fewer
    // announces 2.
    QTest::newRow("one record more announced")
        << headerField(12, [](quint32 v) { return v + 1; }) << "record_count"
        << "announces 4 records, but the record area ends after 3";
    QTest::newRow("one record fewer announced: trailing bytes")
        << headerField(12, [](quint32 v) { return v - 1; }) << "record_count"
        << "trailing bytes follow the last of the 2 records";
    QTest::newRow("garbage after the last record, counted in") << Damage([](QByteArray p) {
        // Ten garbage bytes are appended and the area length word at offset 4 is raised by ten.
        // Both CRCs are resealed, so only record_count sees the bytes left after the last record.
        p += QByteArray(10, 'g');
        putBigEndian(p, 4, bigEndianAt(p, 4) + 10);
        resealArea(p);
        resealHeader(p);
        return p;
    }) << "record_count"
                                                               << "10 trailing bytes";
}

// Each row writes a damaged copy of the fixture, requires inspection to name exactly the one
// expected check, then requires every reading command to fail with the identical message.
void TestPackageReader::damageIsNamedByItsTrueCause()
{
    QFETCH(Damage, damage);
    QFETCH(QString, failedCheck);
    QFETCH(QString, messagePart);
    // damageFixture builds the fixture in the temporary directory and returns its bytes; empty
    // bytes mean it failed.
    const QByteArray package = packagemaker::damageFixture(m_dir.path());
    QVERIFY(!package.isEmpty());
    const QString damaged = path(QStringLiteral("damaged.diff"));
    testfiles::write(damaged, damage(package));
    const QString invalid = QStringLiteral("Invalid package \"%1\": ").arg(damaged);

    const Result<PackageInspection> inspection = inspectPackage(damaged);
    // Inspection itself succeeds on an invalid package; the verdict is carried in its problem
    // status.
    QVERIFY(inspection.ok());
    QCOMPARE(failedChecks(inspection.value()), QStringList{failedCheck});
    const QString problem = inspection.value().problem.message();
    QVERIFY2(problem.startsWith(invalid) && problem.contains(messagePart), qPrintable(problem));

    // Every command that reads the package names the same failure.
    const QString oldPath = path(QStringLiteral("old.bin"));
    const QString newPath = path(QStringLiteral("new.bin"));
    const QString output = path(QStringLiteral("applied.bin"));
    const Status verdicts[] = {verifyPackageFiles(damaged, oldPath, newPath).status(),
                               verifyPackageFiles(damaged, oldPath, std::nullopt).status(),
                               applyPackage(damaged, oldPath, output).status()};
    for (const Status &verdict : verdicts) {
        QCOMPARE(verdict.kind(), FailureKind::invalidPackage);
        QCOMPARE(verdict.message(), problem);
    }
    // A refused apply must leave no output file behind.
    QVERIFY(!QFile::exists(output));
}

// The words at offsets 20 and 24 hold CRCs that no check on the package alone can disprove.
void TestPackageReader::headerFieldsOnlyTheImagesCanRefute_data()
{
    QTest::addColumn<int>("fieldOffset");
    QTest::addColumn<QString>("messagePart");
    QTest::newRow("file_crc") << 20 << "gives the new image's CRC as";
    QTest::newRow("ui_crc") << 24 << "ui_crc";
}

void TestPackageReader::headerFieldsOnlyTheImagesCanRefute()
{
    QFETCH(int, fieldOffset);
    QFETCH(QString, messagePart);
    const QByteArray package = packagemaker::damageFixture(m_dir.path());
    const QString damaged = path(QStringLiteral("damaged.diff"));
    // XOR with 0x100 flips one bit of the field, and the header is resealed so the package stays
    // valid as written.
    testfiles::write(damaged, headerField(fieldOffset, [](quint32 v) { return v ^ 0x100; })(package));

    // Sound as a package: only the new image can tell.
    const Result<PackageInspection> inspection = inspectPackage(damaged);
    // Both the inspection and its problem status pass, since nothing in the package contradicts
    // the changed CRC.
    QVERIFY(inspection.ok() && inspection.value().problem.ok());
    const Result<Verification> verified =
        verifyPackageFiles(damaged, path(QStringLiteral("old.bin")), path(QStringLiteral("new.bin")));
    // Only verification against the new image exposes the wrong word, and it reports it as an
    // invalid package.
    QCOMPARE(verified.status().kind(), FailureKind::invalidPackage);
    QVERIFY2(verified.message().contains(messagePart), qPrintable(verified.message()));
}

void TestPackageReader::headerWordsVerdicts_data()
{
    QTest::addColumn<QByteArray>("oldImage");
    QTest::addColumn<QByteArray>("newImage");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<HeaderWordsOnDevice>("onDevice");
    QTest::addColumn<HeaderWordsOutcome>("rebuilt");
    QTest::addColumn<bool>("notCarried");

    // 200000 pseudo-random bytes from seed 51 serve as the old image in every row.
    const QByteArray base = testfiles::pseudoRandom(200000, 51);
    // The only change is at 150000, outside the first 4096-byte block, so the first block is not
    // carried and the header words stay untouched.
    QTest::newRow("first block not carried")
        << base << withBytesChanged(base, {150000}) << qint64(4096) << HeaderWordsOnDevice::untouched
        << HeaderWordsOutcome::asLaid << false;
    // The changed byte 3 puts the first block in the package, with header words written where the
    // third is the complement of the second; the device restores them.
    QTest::newRow("valid header words, restored")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), 200000, 0xA5A5F00D, ~0xA5A5F00Du)
        << qint64(4096) << HeaderWordsOnDevice::restored << HeaderWordsOutcome::restored << false;
    // 0xFF throughout the header words is expected to be confirmed blank even when they are not
    // carried.
    QTest::newRow("new image holds 0xFF there")
        << base << testfiles::withHeaderWords(withBytesChanged(base, {3}), ~0u, ~0u, ~0u) << qint64(131072)
        << HeaderWordsOnDevice::notCarried << HeaderWordsOutcome::confirmedBlank << false;
    // Byte 3 changes the first block without giving valid header words, so they are not carried
    // and the outcome stays unconfirmed.
    QTest::newRow("invalid header words, not carried")
        << base << withBytesChanged(base, {3, 150000}) << qint64(4096) << HeaderWordsOnDevice::notCarried
        << HeaderWordsOutcome::unconfirmed << true;
    // Byte 375 lies within bytes 372 to 383, so these bytes alone differ and are still not
    // carried.
    QTest::newRow("only bytes 372 to 383 changed")
        << base << withBytesChanged(base, {375}) << qint64(65536) << HeaderWordsOnDevice::notCarried
        << HeaderWordsOutcome::unconfirmed << true;
}

// Checks one package through inspection, verification with and without the new image, and apply,
// requiring all of them to agree on the header-word verdict.
void TestPackageReader::headerWordsVerdicts()
{
    QFETCH(QByteArray, oldImage);
    QFETCH(QByteArray, newImage);
    QFETCH(qint64, blockSize);
    QFETCH(HeaderWordsOnDevice, onDevice);
    QFETCH(HeaderWordsOutcome, rebuilt);
    QFETCH(bool, notCarried);
    QVERIFY(!packagemaker::packageOf(m_dir.path(), oldImage, newImage, blockSize).isEmpty());
    const QString package = path(QStringLiteral("update.diff"));
    const QString oldPath = path(QStringLiteral("old.bin"));

    const Result<PackageInspection> inspection = inspectPackage(package);
    QVERIFY(inspection.ok());
    QCOMPARE(inspection.value().headerWords, std::optional<HeaderWordsOnDevice>(onDevice));

    const Result<Verification> withNew =
        verifyPackageFiles(package, oldPath, path(QStringLiteral("new.bin")));
    QVERIFY2(withNew.ok(), qPrintable(withNew.message()));
    QCOMPARE(withNew.value().headerWordsNotCarried, notCarried);
    const Result<Verification> withoutNew = verifyPackageFiles(package, oldPath, std::nullopt);
    QVERIFY2(withoutNew.ok(), qPrintable(withoutNew.message()));
    QCOMPARE(withoutNew.value().rebuilt.headerWords, rebuilt);

    const QString output = path(QStringLiteral("applied.bin"));
    const Result<RebuildOutcome> applied = applyPackage(package, oldPath, output);
    QVERIFY2(applied.ok(), qPrintable(applied.message()));
    QCOMPARE(applied.value().headerWords, rebuilt);
    // The applied output equals the new image with the header words blanked exactly when the row
    // says they are not carried.
    QCOMPARE(testfiles::read(output), withHeaderWordsBlank(newImage, notCarried));
}

void TestPackageReader::unconfirmedOverAWrongOldImage()
{
    // With bytes 372 to 383 not carried, the result's CRC cannot tell a wrong
    // old image: the outcome says so instead of passing for a success.
    const QByteArray base = testfiles::pseudoRandom(100000, 52);
    // The package changes only byte 3, so the header words are not carried; the wrong old image
    // then differs at byte 50000.
    QVERIFY(!packagemaker::packageOf(m_dir.path(), base, withBytesChanged(base, {3}), 4096).isEmpty());
    const QString wrongOld = path(QStringLiteral("wrong-old.bin"));
    testfiles::write(wrongOld, withBytesChanged(base, {50000}));
    const QString package = path(QStringLiteral("update.diff"));
    // Without the new image, verification succeeds but reports unconfirmed instead of a success.
    const Result<Verification> withoutNew = verifyPackageFiles(package, wrongOld, std::nullopt);
    QVERIFY(withoutNew.ok());
    QCOMPARE(withoutNew.value().rebuilt.headerWords, HeaderWordsOutcome::unconfirmed);
    const Result<Verification> withNew =
        verifyPackageFiles(package, wrongOld, path(QStringLiteral("new.bin")));
    QCOMPARE(withNew.status().kind(), FailureKind::invalidPackage);
    // With the new image, the mismatch is found and placed at image offset 50000.
    QVERIFY2(withNew.message().contains(QStringLiteral("image offset 50000")), qPrintable(withNew.message()));
}

void TestPackageReader::firstRecordCarryingItsOwnBytes()
{
    // No package this tool makes carries bytes 372 to 383 other than as 0xFF,
    // but no rule forbids it: the device then writes them as they come, and
    // inspect must say so instead of promising 0xFF.
    const QByteArray oldImage = testfiles::pseudoRandom(10000, 53);
    // Byte 380 is changed inside 372 to 383, in the first block that the single 4096-byte record
    // below carries.
    const QByteArray newImage = withBytesChanged(oldImage, {3, 380});
    QByteArray package = packageOf({{0, newImage.left(4096)}}, static_cast<quint32>(newImage.size()));
    // Both CRC words are set to the new image's CRC, and the header is resealed after the words
    // change so the header CRC covers them.
    putBigEndian(package, 20, reference::crc(newImage));
    putBigEndian(package, 24, reference::crc(newImage));
    resealHeader(package);
    const QString packagePath = path(QStringLiteral("by-hand.diff"));
    testfiles::write(packagePath, package);
    testfiles::write(path(QStringLiteral("old.bin")), oldImage);
    testfiles::write(path(QStringLiteral("new.bin")), newImage);

    const Result<PackageInspection> inspection = inspectPackage(packagePath);
    QVERIFY(inspection.ok());
    QVERIFY2(inspection.value().problem.ok(), qPrintable(inspection.value().problem.message()));
    QCOMPARE(inspection.value().headerWords,
             std::optional<HeaderWordsOnDevice>(HeaderWordsOnDevice::carried));
    const Result<Verification> verified =
        verifyPackageFiles(packagePath, path(QStringLiteral("old.bin")), path(QStringLiteral("new.bin")));
    QVERIFY2(verified.ok(), qPrintable(verified.message()));
    QCOMPARE(verified.value().rebuilt.headerWords, HeaderWordsOutcome::carried);
    QVERIFY(!verified.value().headerWordsNotCarried);
    const Result<RebuildOutcome> applied =
        applyPackage(packagePath, path(QStringLiteral("old.bin")), path(QStringLiteral("applied.bin")));
    QVERIFY2(applied.ok(), qPrintable(applied.message()));
    // The applied output matches the new image byte for byte, including the carried byte 380.
    QCOMPARE(testfiles::read(path(QStringLiteral("applied.bin"))), newImage);
}

// Opens a reader, then appends to the package from within the record callback; the reader must
// notice that the length changed and refuse the package.
void TestPackageReader::packageThatGrowsWhileReadIsRefused()
{
    QVERIFY(!packagemaker::damageFixture(m_dir.path()).isEmpty());
    const QString packagePath = path(QStringLiteral("update.diff"));
    PackageReader reader(packagePath);
    QVERIFY(reader.open().ok());
    // A second writer appends to the package once the reader has begun.
    const Status read = reader.readRecords([&](const RecordHeader &, const uchar *) {
        QFile appender(packagePath);
        // A failed append returns a distinct failure, so the test fails on its message instead of
        // passing for the wrong reason.
        if (!appender.open(QIODevice::Append) || appender.write("more bytes") != 10) {
            return Status::failure(QStringLiteral("cannot append to the package"));
        }
        return Status::success();
    });
    QCOMPARE(read.kind(), FailureKind::invalidPackage);
    // The growth is reported under the package_length check.
    QCOMPARE(reader.failedCheck(), std::optional<PackageCheck>(PackageCheck::packageLength));
    QVERIFY2(read.message().contains(QStringLiteral("changed while it was read")),
             qPrintable(read.message()));
}

// QTEST_GUILESS_MAIN supplies a main with a QCoreApplication; the .moc include is needed because a
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPackageReader)
#include "tst_packagereader.moc"
