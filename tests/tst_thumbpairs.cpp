// The delta kind on real compiled Thumb-2 code: pairs of releases of a small
// firmware, cross-compiled at build time (tests/thumbpairs/README.md says what
// each pair changes). Every pair, in place with erase units of 4 KiB and
// 128 KiB and for two slots, goes through the encoder, the package reader and
// an apply on NOR flash, and must come back byte for byte, with its branches
// or pointers relocated and the package smaller than the new image.

#include "blocks/packagesizes.h"
#include "delta/deltaapply.h"
#include "delta/deltaencoder.h"
#include "delta/deltapackage.h"
#include "support/imagefiles.h"

#include <QDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <vector>

using namespace brenvik;
using namespace brenvik::delta;

namespace {

constexpr quint32 smallEraseUnit = 4096;
constexpr quint32 largeEraseUnit = 131072;
// The three words a device may read as a header, on a Cortex-M image the
// 94th to 96th vector when the table is long enough.
constexpr int headerWordsFirst = 372;
constexpr int headerWordsCount = 3;

struct Layout {
    DeltaMode mode;
    quint32 eraseUnit;
    const char *label;
};

constexpr Layout layouts[] = {
    {DeltaMode::inPlace, smallEraseUnit, "in place, 4 KiB units"},
    {DeltaMode::inPlace, largeEraseUnit, "in place, 128 KiB units"},
    {DeltaMode::twoSlots, smallEraseUnit, "two slots"},
};

QStringList pairNames()
{
    return QString::fromUtf8(BRENVIK_THUMB_PAIRS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString imagePath(const QString &pair, const char *release)
{
    return QDir(QStringLiteral(BRENVIK_THUMB_PAIRS_DIR))
        .filePath(pair + QLatin1Char('/') + QLatin1String(release));
}

std::vector<uchar> imageBytes(const QString &path)
{
    const QByteArray bytes = testfiles::read(path);
    return std::vector<uchar>(bytes.begin(), bytes.end());
}

// Whether bytes 372 to 383 hold vectors: Thumb addresses (odd) inside the image.
bool headerWordsAreVectors(const std::vector<uchar> &image)
{
    for (int word = 0; word < headerWordsCount; ++word) {
        const quint32 value = qFromLittleEndian<quint32>(image.data() + headerWordsFirst + 4 * word);
        if ((value & 1u) == 0 || value >= image.size()) {
            return false;
        }
    }
    return true;
}

QString relocationText(quint16 flags)
{
    QStringList parts;
    if ((flags & relocateBranches) != 0) {
        parts.append(QStringLiteral("branches"));
    }
    if ((flags & relocatePointers) != 0) {
        parts.append(QStringLiteral("pointers"));
    }
    return parts.isEmpty() ? QStringLiteral("nothing") : parts.join(QStringLiteral(" and "));
}

// The block kind's package length for the pair at blockSize, for the log.
qint64 blockPackageLength(const QString &pair, quint32 blockSize)
{
    const Result<std::vector<PackageSize>> sizes =
        packageSizes(imagePath(pair, "new.bin"), imagePath(pair, "old.bin"));
    if (!sizes.ok()) {
        return -1;
    }
    const auto size =
        std::find_if(sizes.value().begin(), sizes.value().end(),
                     [blockSize](const PackageSize &each) { return each.blockSize == blockSize; });
    return size == sizes.value().end() ? -1 : size->packageLength;
}

} // namespace

Q_DECLARE_METATYPE(brenvik::delta::DeltaMode)

class ThumbPairs : public QObject
{
    Q_OBJECT

private slots:
    void pairsAreBuilt();
    void roundTrip_data();
    void roundTrip();
};

// Every pair is there, several erase units long, and between them the pairs
// have bytes 372 to 383 both inside a long vector table and in code.
void ThumbPairs::pairsAreBuilt()
{
    QVERIFY(!pairNames().isEmpty());
    bool vectorsThere = false;
    bool codeThere = false;
    for (const QString &pair : pairNames()) {
        for (const char *release : {"old.bin", "new.bin"}) {
            const std::vector<uchar> image = imageBytes(imagePath(pair, release));
            QVERIFY2(image.size() >= 4 * smallEraseUnit, qPrintable(imagePath(pair, release)));
            const bool vectors = headerWordsAreVectors(image);
            vectorsThere = vectorsThere || vectors;
            codeThere = codeThere || !vectors;
        }
        QVERIFY2(imageBytes(imagePath(pair, "old.bin")) != imageBytes(imagePath(pair, "new.bin")),
                 qPrintable(pair));
    }
    QVERIFY(vectorsThere);
    QVERIFY(codeThere);
}

void ThumbPairs::roundTrip_data()
{
    QTest::addColumn<QString>("pair");
    QTest::addColumn<DeltaMode>("mode");
    QTest::addColumn<quint32>("eraseUnit");
    for (const QString &pair : pairNames()) {
        for (const Layout &layout : layouts) {
            QTest::addRow("%s, %s", qPrintable(pair), layout.label)
                << pair << layout.mode << layout.eraseUnit;
        }
    }
}

// The package made from the pair, read back and applied on NOR flash, gives
// the new image byte for byte; the encoder relocates branches or pointers,
// since every pair moves code.
void ThumbPairs::roundTrip()
{
    QFETCH(QString, pair);
    QFETCH(DeltaMode, mode);
    QFETCH(quint32, eraseUnit);
    const std::vector<uchar> oldImage = imageBytes(imagePath(pair, "old.bin"));
    const std::vector<uchar> newImage = imageBytes(imagePath(pair, "new.bin"));
    DeltaOptions options;
    options.mode = mode;
    options.eraseUnit = eraseUnit;

    const Result<std::vector<uchar>> encoded = encodeDelta(oldImage, newImage, options);
    QVERIFY2(encoded.ok(), qPrintable(encoded.message()));
    const qint64 deltaLength = static_cast<qint64>(encoded.value().size());
    const DeltaReading reading = readDeltaPackage(encoded.value(), pair + QStringLiteral(".delta"));
    QVERIFY2(reading.problem.ok(), qPrintable(reading.problem.message()));
    const DeltaHeader &header = reading.package.header;

    MemoryFlash flash(oldImage, true);
    const Result<DeltaApplyOutcome> applied = applyDelta(reading.package, flash);
    QVERIFY2(applied.ok(), qPrintable(applied.message()));
    const std::vector<uchar> &result =
        flash.area(mode == DeltaMode::inPlace ? DeltaFlash::Area::slot : DeltaFlash::Area::target);
    QVERIFY(result.size() >= newImage.size());
    QVERIFY(std::equal(newImage.begin(), newImage.end(), result.begin()));

    qInfo("%s: delta %lld bytes (%.1f%% of the new image's %zu), block kind at %u bytes %lld; "
          "relocates %s through %u entries",
          QTest::currentDataTag(), deltaLength, 100.0 * static_cast<double>(deltaLength) / newImage.size(),
          newImage.size(), eraseUnit, blockPackageLength(pair, eraseUnit),
          qPrintable(relocationText(header.flags)), header.relocationCount);
    QVERIFY2((header.flags & (relocateBranches | relocatePointers)) != 0, "no relocation chosen");
    QVERIFY(deltaLength < static_cast<qint64>(newImage.size()));
}

QTEST_GUILESS_MAIN(ThumbPairs)
#include "tst_thumbpairs.moc"
