// The delta kind in the core: every package the encoder makes gives the new
// image, in place on flash with erase units and into a second slot; an apply
// cut short at any write or erase ends with the new image when it is run
// again; damage and a wrong base are refused before anything is written.

#include "common/bigendian.h"
#include "delta/deltaapply.h"
#include "delta/deltaencoder.h"
#include "delta/deltapackage.h"
#include "image/crc.h"
#include "support/imagefiles.h"

#include <QTest>
#include <QtEndian>

#include <functional>

using namespace brenvik;
using namespace brenvik::delta;

namespace {

using Bytes = std::vector<uchar>;

Bytes bytesOf(const QByteArray &array)
{
    return Bytes(array.begin(), array.end());
}

// An image laid out as Thumb-2 firmware is: a vector table of pointers into
// the image, then functions of code that call each other with BL and keep
// the addresses of others in literal pools. insertedFunctions extra functions
// come before the others, so that all of them move, and every call and
// pointer to them changes.
Bytes firmwareLike(int functions, int insertedFunctions, quint32 seed)
{
    // Entry 0 is a fixed word that points at no function, and entries 1 to 127 hold function
    // addresses with bit 0 set, as Thumb addresses carry it. The table takes 128 words, 512 bytes,
    // and is followed by one 512-byte slot per function.
    constexpr quint32 base = 0x08000000;
    constexpr int functionLength = 512;
    const int total = functions + insertedFunctions;
    const quint32 tableLength = 4 * 128;
    Bytes image(tableLength + static_cast<std::size_t>(total) * functionLength);
    // Maps a function index to its byte offset in the image. Indices from -insertedFunctions to -1
    // are the inserted functions and take the first slots, so each original function moves up by
    // insertedFunctions * 512. For example, with no insertion, function 7 starts at 512 + 7 * 512
    // = 4096.
    const auto functionAddress = [&](int index) {
        return tableLength + static_cast<quint32>(index + insertedFunctions) * functionLength;
    };
    qToLittleEndian<quint32>(0x20008000, image.data());
    for (int entry = 1; entry < 128; ++entry) {
        // The table points only at original functions (entry % functions), so these words all
        // shift by the same amount when functions are inserted.
        qToLittleEndian<quint32>((base + functionAddress(entry % functions)) | 1u, image.data() + 4 * entry);
    }
    // A function's body is the same wherever it lies: the functions inserted
    // (at most 16) take bodies of their own.
    constexpr int mostInserted = 16;
    // The noise holds 16 spare bodies ahead of the originals. The inserted index -1 takes spare
    // slot 15, -2 takes slot 14, and so on. insertedFunctions above 16 would make the offset below
    // negative.
    const QByteArray noise = testfiles::pseudoRandom((functions + mostInserted) * functionLength, seed);
    for (int index = -insertedFunctions; index < functions; ++index) {
        const quint32 start = functionAddress(index);
        std::copy_n(noise.constData() + (index + mostInserted) * functionLength, functionLength,
                    image.data() + start);
        // Eight 4-byte calls sit at offsets 16, 64, ... up to 352 in the function, well clear of
        // the 32-byte pool that starts at offset 480.
        for (int call = 0; call < 8; ++call) {
            const quint32 at = start + 16 + static_cast<quint32>(call) * 48;
            // Adding 1000 keeps the sum non-negative for inserted indices down to -16, so every
            // callee is an original function.
            const int callee = (index * 7 + call * 13 + 1000) % functions;
            // The BL target is relative to the call's address plus 4. For example, with no
            // insertion, function 1's first call goes to function (7 + 1000) % 200 = 7, so the
            // offset is 4096 - (1024 + 16 + 4) = 3052.
            const qint64 offset = static_cast<qint64>(functionAddress(callee)) - (at + 4);
            const auto value = static_cast<quint32>(offset);
            const quint32 sign = (value >> 24) & 1u;
            // J1 and J2 are the inverted XOR of bits 23 and 22 with the sign, as the Thumb-2 BL
            // encoding stores them. The first halfword carries the sign and bits 21 to 12, and the
            // second carries bits 11 to 1.
            const quint32 j1 = ~(((value >> 23) & 1u) ^ sign) & 1u;
            const quint32 j2 = ~(((value >> 22) & 1u) ^ sign) & 1u;
            qToLittleEndian<quint16>(static_cast<quint16>(0xF000u | (sign << 10) | ((value >> 12) & 0x3FFu)),
                                     image.data() + at);
            qToLittleEndian<quint16>(
                static_cast<quint16>(0xD000u | (j1 << 13) | (j2 << 11) | ((value >> 1) & 0x7FFu)),
                image.data() + at + 2);
        }
        // The last 32 bytes of each function are a literal pool of 8 absolute pointers, with bit 0
        // set, to original functions.
        for (int word = 0; word < 8; ++word) {
            const int target = (index * 3 + word * 5 + 1000) % functions;
            qToLittleEndian<quint32>((base + functionAddress(target)) | 1u,
                                     image.data() + start + functionLength - 32 + 4 * word);
        }
    }
    return image;
}

Bytes withInsertion(Bytes image, std::size_t at, std::size_t count, quint32 seed)
{
    // The inserted bytes depend only on count and seed, so a row with the same arguments gives the
    // same image. at may equal the image's size, which appends them.
    const QByteArray inserted = testfiles::pseudoRandom(static_cast<qint64>(count), seed);
    image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    return image;
}

Bytes withRemoval(Bytes image, std::size_t at, std::size_t count)
{
    // at + count must not pass the end of the image.
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(at),
                image.begin() + static_cast<std::ptrdiff_t>(at + count));
    return image;
}

DeltaPackage packageOf(const Bytes &oldImage, const Bytes &newImage, DeltaMode mode, quint32 eraseUnit)
{
    DeltaOptions options;
    options.mode = mode;
    options.eraseUnit = eraseUnit;
    const Result<Bytes> encoded = encodeDelta(oldImage, newImage, options);
    // On failure QVERIFY2 returns with no value, so it is wrapped in a lambda to build inside a
    // function that returns a package. The failure is recorded for the running test, but packageOf
    // carries on.
    [&] { QVERIFY2(encoded.ok(), qPrintable(encoded.message())); }();
    // Reading the encoded bytes back gives the package that applyDelta takes, so every test also
    // goes through the reader's checks.
    DeltaReading reading = readDeltaPackage(encoded.value(), QStringLiteral("package"));
    [&] { QVERIFY2(reading.problem.ok(), qPrintable(reading.problem.message())); }();
    return std::move(reading.package);
}

DeltaFlash::Area outputArea(const DeltaPackage &package)
{
    // In place the new image replaces the old one in the slot area that holds it. Two slots write
    // it to the separate target area.
    return package.header.mode == DeltaMode::inPlace ? DeltaFlash::Area::slot : DeltaFlash::Area::target;
}

// The new image's bytes in the flash an apply wrote.
Bytes rebuilt(MemoryFlash &flash, const DeltaPackage &package)
{
    Bytes &area = flash.area(outputArea(package));
    // Only newLength bytes are compared, because the area can keep old bytes past the new end. If
    // the area is shorter, the copy is shorter too and the comparison with the new image fails.
    return Bytes(area.begin(), area.begin() + std::min<std::size_t>(area.size(), package.header.newLength));
}

// Makes a changed copy of a package consistent again where the change is not
// meant to show: every segment's CRC, the tables' CRC, then the header's.
void reseal(Bytes &bytes)
{
    const DeltaHeader header = decodeDeltaHeader(bytes.data());
    // The fields are taken from the possibly mutated header, so the tables' length and the segment
    // walk follow whatever a mutation changed.
    const std::size_t tablesLength =
        readMapBytes(header.oldLength, header.eraseUnit) + header.relocationCount * relocationEntrySize;
    std::size_t position = deltaHeaderSize + tablesLength;
    // The tables' CRC covers the read map and relocation entries, and is stored right after them.
    putBigEndian32(bytes.data() + position, crc32Buffer(bytes.data() + deltaHeaderSize, tablesLength));
    position += tablesCrcSize;
    // Each segment is a header, codedLength coded bytes and a CRC over both. The walk stops at a
    // tail too short for a segment, or at a segment that runs past the end, and leaves such bytes
    // as they are.
    while (position + segmentHeaderSize + segmentCrcSize <= bytes.size()) {
        const SegmentHeader segment = decodeSegmentHeader(bytes.data() + position);
        const std::size_t crcAt = position + segmentHeaderSize + segment.codedLength;
        if (crcAt + segmentCrcSize > bytes.size()) {
            break;
        }
        putBigEndian32(bytes.data() + crcAt, crc32Buffer(bytes.data() + position, crcAt - position));
        position = crcAt + segmentCrcSize;
    }
    // The header is re-encoded from its own decoded fields, which gives it a CRC over its current
    // contents.
    const std::array<uchar, deltaHeaderSize> sealed = encodeDeltaHeader(decodeDeltaHeader(bytes.data()));
    std::copy(sealed.begin(), sealed.end(), bytes.begin());
}

using Mutation = std::function<void(Bytes &)>;

// Sets a big-endian header field (by its offset) and reseals.
Mutation headerField(std::size_t offset, quint32 value)
{
    // offset and value are captured by copy, so the mutation can run after headerField has
    // returned.
    return [=](Bytes &bytes) {
        putBigEndian32(bytes.data() + offset, value);
        reseal(bytes);
    };
}

} // namespace

// These declarations let the types be used as QTest data columns and fetched with QFETCH.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Mutation)
Q_DECLARE_METATYPE(brenvik::delta::DeltaCheck)
Q_DECLARE_METATYPE(brenvik::delta::DeltaMode)

class TestDelta : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row of its matching _data slot, and once by itself if
    // there is no such slot.
    void roundTrip_data();
    void roundTrip();
    void powerCutAtEveryStep_data();
    void powerCutAtEveryStep();
    void damageIsRefused_data();
    void damageIsRefused();
    void truncationAtEveryLengthIsRefused();
    void wrongBaseIsRefusedUntouched_data();
    void wrongBaseIsRefusedUntouched();
    void appliedTwiceChangesNothing();
    void relocationPaysOnFirmware();
};

void TestDelta::roundTrip_data()
{
    QTest::addColumn<Bytes>("oldImage");
    QTest::addColumn<Bytes>("newImage");

    // The base is 150000 pseudo-random bytes. The rows cover growth, shrinking, no change, full
    // change and empty or one-byte images.
    const Bytes base = bytesOf(testfiles::pseudoRandom(150000, 1));
    QTest::newRow("insertion near the start") << base << withInsertion(base, 100, 1234, 2);
    QTest::newRow("deletion near the start") << base << withRemoval(base, 300, 4000);
    QTest::newRow("growth past the old length") << base << withInsertion(base, base.size(), 70000, 3);
    QTest::newRow("shrinking") << base << Bytes(base.begin(), base.begin() + 90001);
    QTest::newRow("scattered changes") << base << [&] {
        Bytes changed = base;
        // Flips one byte every 9973 bytes from offset 7, which is 16 bytes in all (the last at 7 +
        // 15 * 9973 = 149602).
        for (std::size_t at = 7; at < changed.size(); at += 9973) {
            changed[at] = static_cast<uchar>(~changed[at]);
        }
        return changed;
    }();
    QTest::newRow("identical") << base << base;
    QTest::newRow("entirely different") << base << bytesOf(testfiles::pseudoRandom(140000, 4));
    QTest::newRow("empty old image") << Bytes() << Bytes(base.begin(), base.begin() + 5000);
    QTest::newRow("new image of one byte") << base << Bytes{0x42};
    QTest::newRow("one byte to one byte") << Bytes{0x01} << Bytes{0x02};
    // With 200 functions, three inserted ones make the image 3 * 512 = 1536 bytes longer, and
    // every pointer in the vector table and the literal pools moves by that amount.
    QTest::newRow("firmware with a function inserted") << firmwareLike(200, 0, 5) << firmwareLike(200, 3, 5);
    QTest::newRow("firmware with functions removed") << firmwareLike(200, 3, 6) << firmwareLike(200, 0, 6);
}

void TestDelta::roundTrip()
{
    QFETCH(Bytes, oldImage);
    QFETCH(Bytes, newImage);
    // Each row is encoded for in-place units of 4K and 128K and for two slots with 4K and 256-byte
    // units. A 128K unit is almost as large as the 150000-byte base.
    const struct {
        DeltaMode mode;
        quint32 eraseUnit;
    } targets[] = {{DeltaMode::inPlace, 4096},
                   {DeltaMode::inPlace, 131072},
                   {DeltaMode::twoSlots, 4096},
                   {DeltaMode::twoSlots, 256}};
    for (const auto &target : targets) {
        const DeltaPackage package = packageOf(oldImage, newImage, target.mode, target.eraseUnit);
        MemoryFlash flash(oldImage, true);
        const Result<DeltaApplyOutcome> applied = applyDelta(package, flash);
        QVERIFY2(applied.ok(), qPrintable(applied.message()));
        // A first apply on flash that holds only the old image must report freshBase.
        QVERIFY(applied.value().freshBase);
        QVERIFY(rebuilt(flash, package) == newImage);
        QCOMPARE(package.header.eraseUnit, target.eraseUnit);
        // In place the old image's bytes past a shorter new one stay as they were.
        if (target.mode == DeltaMode::inPlace && oldImage.size() > newImage.size()) {
            const Bytes &slot = flash.area(DeltaFlash::Area::slot);
            // keptFrom rounds the new length up to an erase unit. For example, shrinking to 90001
            // bytes with 4096-byte units gives 22 * 4096 = 90112, so old bytes from 90112 to
            // 150000 must be unchanged.
            const std::size_t keptFrom =
                (newImage.size() + target.eraseUnit - 1) / target.eraseUnit * target.eraseUnit;
            // When the rounded end reaches the old length, no old byte is left to check.
            QVERIFY(keptFrom >= oldImage.size()
                    || std::equal(oldImage.begin() + static_cast<std::ptrdiff_t>(keptFrom), oldImage.end(),
                                  slot.begin() + static_cast<std::ptrdiff_t>(keptFrom)));
        }
    }
}

void TestDelta::powerCutAtEveryStep_data()
{
    QTest::addColumn<Bytes>("oldImage");
    QTest::addColumn<Bytes>("newImage");
    QTest::addColumn<DeltaMode>("mode");
    QTest::addColumn<quint32>("eraseUnit");

    const Bytes base = bytesOf(testfiles::pseudoRandom(40000, 11));
    // Growth makes the encoder write from the end, each unit reading its own
    // old bytes from the scratch unit.
    QTest::newRow("in place, growth near the start, 4K units")
        << base << withInsertion(base, 50, 700, 12) << DeltaMode::inPlace << quint32(4096);
    QTest::newRow("in place, shrinking near the start, 4K units")
        << base << withRemoval(base, 50, 900) << DeltaMode::inPlace << quint32(4096);
    QTest::newRow("in place, firmware with a function inserted, 4K units")
        << firmwareLike(60, 0, 13) << firmwareLike(60, 1, 13) << DeltaMode::inPlace << quint32(4096);
    // 600000 bytes with 128K units gives five units, the last one partly filled.
    const Bytes large = bytesOf(testfiles::pseudoRandom(600000, 14));
    QTest::newRow("in place, growth, 128K units")
        << large << withInsertion(large, 1000, 3000, 15) << DeltaMode::inPlace << quint32(131072);
    QTest::newRow("two slots, growth, 4K units")
        << base << withInsertion(base, 50, 700, 16) << DeltaMode::twoSlots << quint32(4096);
}

void TestDelta::powerCutAtEveryStep()
{
    QFETCH(Bytes, oldImage);
    QFETCH(Bytes, newImage);
    QFETCH(DeltaMode, mode);
    QFETCH(quint32, eraseUnit);
    const DeltaPackage package = packageOf(oldImage, newImage, mode, eraseUnit);
    // An uninterrupted run counts the writes and erases a full apply takes, which bounds the cuts
    // tried below.
    MemoryFlash clean(oldImage, true);
    QVERIFY(applyDelta(package, clean).ok());
    const qint64 steps = clean.writes() + clean.erases();
    QVERIFY(steps > 0);
    // Each cut count from 0 to steps - 1 gets fresh flash holding the old image, and the
    // interrupted run must report failure.
    for (qint64 cut = 0; cut < steps; ++cut) {
        MemoryFlash flash(oldImage, true);
        flash.cutPowerAfter(cut);
        QVERIFY(!applyDelta(package, flash).ok());
        // The run after the cut is cut too, a few steps in, and a third ends it.
        flash.restorePower();
        // cut % 3 + 1 cycles through 1, 2 and 3, so the second run stops after a varying number of
        // steps. Its result is not checked, since it may or may not finish.
        flash.cutPowerAfter(cut % 3 + 1);
        (void)applyDelta(package, flash);
        flash.restorePower();
        // The third run has full power and must end with the new image, whatever state the two
        // interrupted runs left.
        const Result<DeltaApplyOutcome> applied = applyDelta(package, flash);
        QVERIFY2(
            applied.ok(),
            qPrintable(
                QStringLiteral("cut after %1 of %2 steps: %3").arg(cut).arg(steps).arg(applied.message())));
        QVERIFY2(rebuilt(flash, package) == newImage, qPrintable(QStringLiteral("cut after %1").arg(cut)));
    }
}

void TestDelta::damageIsRefused_data()
{
    QTest::addColumn<Mutation>("damage");
    QTest::addColumn<DeltaCheck>("check");

    // Magic and version are not resealed, so these rows expect both to be checked ahead of the
    // header CRC.
    QTest::newRow("magic") << Mutation([](Bytes &bytes) { bytes[3] = 'X'; }) << DeltaCheck::magic;
    QTest::newRow("version") << Mutation([](Bytes &bytes) { bytes[4] = 2; }) << DeltaCheck::version;
    // Flipping a byte without resealing leaves the header CRC wrong.
    QTest::newRow("a header byte") << Mutation([](Bytes &bytes) { bytes[20] ^= 1; }) << DeltaCheck::headerCrc;
    // An extra trailing byte with the header untouched fails only the package length check.
    QTest::newRow("package length") << Mutation([](Bytes &bytes) { bytes.push_back(0); })
                                    << DeltaCheck::packageLength;
    // Rows that reseal keep every CRC right, so the reader gets as far as its field checks.
    QTest::newRow("mode") << Mutation([](Bytes &bytes) {
        bytes[5] = 2;
        reseal(bytes);
    }) << DeltaCheck::headerFields;
    QTest::newRow("unknown flag") << Mutation([](Bytes &bytes) {
        bytes[6] = 0x80;
        reseal(bytes);
    }) << DeltaCheck::headerFields;
    // The numbers given to headerField are byte offsets into the header, paired with the value
    // that makes that field invalid.
    QTest::newRow("erase unit not a power of two") << headerField(28, 4000) << DeltaCheck::headerFields;
    QTest::newRow("segment size apart from the erase unit in place")
        << headerField(32, 8192) << DeltaCheck::headerFields;
    QTest::newRow("window too large") << headerField(36, 8192) << DeltaCheck::headerFields;
    QTest::newRow("model of another size") << headerField(40, 4096) << DeltaCheck::headerFields;
    QTest::newRow("two scratch units") << headerField(44, 2) << DeltaCheck::headerFields;
    QTest::newRow("new image of 0 bytes") << headerField(20, 0) << DeltaCheck::headerFields;
    QTest::newRow("more segments than pieces") << headerField(60, 1000) << DeltaCheck::headerFields;
    QTest::newRow("read map's count") << headerField(52, 1) << DeltaCheck::tables;
    QTest::newRow("the tables' CRC") << Mutation([](Bytes &bytes) {
        const DeltaHeader header = decodeDeltaHeader(bytes.data());
        // This flips the first byte after the read map, a relocation entry or the tables' CRC
        // itself. Either way the stored CRC no longer matches.
        bytes[deltaHeaderSize + readMapBytes(header.oldLength, header.eraseUnit)] ^= 0x01;
    }) << DeltaCheck::tablesCrc;
    // Ten bytes from the end falls inside the last segment. With no reseal, its CRC fails.
    QTest::newRow("a coded byte") << Mutation([](Bytes &bytes) { bytes[bytes.size() - 10] ^= 0x10; })
                                  << DeltaCheck::segmentCrc;
    QTest::newRow("a coded length") << Mutation([](Bytes &bytes) {
        const DeltaHeader header = decodeDeltaHeader(bytes.data());
        const std::size_t first =
            deltaHeaderSize + readMapBytes(header.oldLength, header.eraseUnit) + tablesCrcSize;
        // A huge coded length with no reseal must be refused by the bounds check, ahead of the
        // segment's CRC.
        putBigEndian32(bytes.data() + first + 8, 0x7FFFFFFF);
    }) << DeltaCheck::segmentBounds;
    QTest::newRow("a piece rebuilt twice") << Mutation([](Bytes &bytes) {
        const DeltaHeader header = decodeDeltaHeader(bytes.data());
        const std::size_t first =
            deltaHeaderSize + readMapBytes(header.oldLength, header.eraseUnit) + tablesCrcSize;
        const SegmentHeader segment = decodeSegmentHeader(bytes.data() + first);
        const std::size_t second = first + segmentHeaderSize + segment.codedLength + segmentCrcSize;
        // The second segment is given the first segment's index and then resealed, so only the
        // layout check can catch the repeat.
        putBigEndian32(bytes.data() + second, segment.index);
        reseal(bytes);
    }) << DeltaCheck::segmentLayout;
    QTest::newRow("bytes after the last segment") << Mutation([](Bytes &bytes) {
        // The package length field is moved to match the extra byte, and reseal cannot read a
        // segment from one byte. The leftover byte is therefore caught only by the segment count
        // check.
        bytes.push_back(0);
        putBigEndian32(bytes.data() + 64, static_cast<quint32>(bytes.size()));
        reseal(bytes);
    }) << DeltaCheck::segmentCount;
}

void TestDelta::damageIsRefused()
{
    QFETCH(Mutation, damage);
    QFETCH(DeltaCheck, check);
    const Bytes oldImage = bytesOf(testfiles::pseudoRandom(30000, 21));
    const Bytes newImage = withInsertion(oldImage, 10000, 300, 22);
    DeltaOptions options;
    // Default options are used, so the offsets the mutations write assume the default layout.
    const Result<Bytes> encoded = encodeDelta(oldImage, newImage, options);
    QVERIFY(encoded.ok());
    Bytes damaged = encoded.value();
    damage(damaged);
    const DeltaReading reading = readDeltaPackage(damaged, QStringLiteral("damaged.pkg"));
    QVERIFY(!reading.problem.ok());
    QCOMPARE(reading.problem.kind(), FailureKind::invalidPackage);
    QVERIFY2(reading.failedCheck == check,
             qPrintable(deltaCheckName(reading.failedCheck.value_or(DeltaCheck::headerComplete))
                        + QStringLiteral(": ") + reading.problem.message()));
    QVERIFY2(reading.problem.message().startsWith(QStringLiteral("Invalid package \"damaged.pkg\": ")),
             qPrintable(reading.problem.message()));
}

void TestDelta::truncationAtEveryLengthIsRefused()
{
    const Bytes oldImage = bytesOf(testfiles::pseudoRandom(20000, 31));
    const Result<Bytes> encoded =
        encodeDelta(oldImage, withInsertion(oldImage, 5000, 100, 32), DeltaOptions());
    QVERIFY(encoded.ok());
    // Every proper prefix, including an empty one, must be refused.
    for (std::size_t length = 0; length < encoded.value().size(); ++length) {
        const DeltaReading reading = readDeltaPackage(
            Bytes(encoded.value().begin(), encoded.value().begin() + static_cast<std::ptrdiff_t>(length)),
            QStringLiteral("cut.pkg"));
        QVERIFY2(!reading.problem.ok(), qPrintable(QString::number(length)));
    }
}

void TestDelta::wrongBaseIsRefusedUntouched_data()
{
    QTest::addColumn<DeltaMode>("mode");
    QTest::newRow("in place") << DeltaMode::inPlace;
    QTest::newRow("two slots") << DeltaMode::twoSlots;
}

void TestDelta::wrongBaseIsRefusedUntouched()
{
    QFETCH(DeltaMode, mode);
    const Bytes oldImage = bytesOf(testfiles::pseudoRandom(50000, 41));
    const DeltaPackage package = packageOf(oldImage, withInsertion(oldImage, 100, 500, 42), mode, 4096);
    Bytes otherImage = oldImage;
    // A single flipped byte in the middle of the base must be caught before anything is written,
    // in both modes.
    otherImage[30000] = static_cast<uchar>(~otherImage[30000]);
    MemoryFlash flash(otherImage, true);
    const Result<DeltaApplyOutcome> applied = applyDelta(package, flash);
    QCOMPARE(applied.status().kind(), FailureKind::invalidPackage);
    QVERIFY2(applied.message().contains(QStringLiteral("nothing was written")),
             qPrintable(applied.message()));
    QCOMPARE(flash.writes(), 0);
    QCOMPARE(flash.erases(), 0);
    // The slot must still hold the wrong base byte for byte.
    QVERIFY(flash.area(DeltaFlash::Area::slot) == otherImage);
}

void TestDelta::appliedTwiceChangesNothing()
{
    const Bytes oldImage = firmwareLike(40, 0, 51);
    const Bytes newImage = firmwareLike(40, 2, 51);
    for (const DeltaMode mode : {DeltaMode::inPlace, DeltaMode::twoSlots}) {
        const DeltaPackage package = packageOf(oldImage, newImage, mode, 4096);
        MemoryFlash flash(oldImage, true);
        QVERIFY(applyDelta(package, flash).ok());
        // After a complete apply, a second one must write no unit and add no write, yet still
        // report success and leave the new image.
        const qint64 writes = flash.writes();
        const Result<DeltaApplyOutcome> again = applyDelta(package, flash);
        QVERIFY2(again.ok(), qPrintable(again.message()));
        QCOMPARE(again.value().unitsWritten, 0u);
        QCOMPARE(flash.writes(), writes);
        QVERIFY(rebuilt(flash, package) == newImage);
    }
}

void TestDelta::relocationPaysOnFirmware()
{
    // Inserting a function moves every call and pointer: relocation predicts
    // them from where the code went, so the package is far smaller than one
    // that corrects every one of them.
    const Bytes oldImage = firmwareLike(200, 0, 61);
    const Bytes newImage = firmwareLike(200, 1, 61);
    const DeltaPackage package = packageOf(oldImage, newImage, DeltaMode::twoSlots, 4096);
    // An image laid out like firmware must make the encoder turn on both relocation kinds and find
    // the image's base address, which firmwareLike puts at 0x08000000.
    QCOMPARE(package.header.flags, quint16(relocateBranches | relocatePointers));
    QCOMPARE(package.header.imageBase, 0x08000000u);
    // The new image is 512 + 201 * 512 = 103424 bytes, so the package must stay under 5171 bytes.
    QVERIFY2(package.bytes.size() < newImage.size() / 20, qPrintable(QString::number(package.bytes.size())));
}

// The test runs without a GUI application object. The moc include is needed because a Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDelta)
#include "tst_delta.moc"
