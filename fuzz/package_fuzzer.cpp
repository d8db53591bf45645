// Hands arbitrary bytes to the package readers as a package file, and to the
// checks built on them: the block kind's inspection and rebuild over an old
// image, and the delta kind's checks and apply over it. Any crash,
// out-of-bounds read, endless loop or outsized allocation is a finding.
//
// The old image is the file named by BRENVIK_FUZZ_OLD_IMAGE (the one the seed
// packages were made from); without it, an empty old image.

#include "blocks/packageapply.h"
#include "blocks/packageinspection.h"
#include "delta/deltaapply.h"
#include "delta/deltafiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct FuzzFiles {
    QTemporaryDir dir;
    QString packagePath = dir.filePath(QStringLiteral("input.diff"));
    QString oldPath;

    FuzzFiles()
    {
        const QByteArray oldImage = qgetenv("BRENVIK_FUZZ_OLD_IMAGE");
        oldPath =
            oldImage.isEmpty() ? dir.filePath(QStringLiteral("empty.bin")) : QString::fromLocal8Bit(oldImage);
        if (oldImage.isEmpty()) {
            QFile empty(oldPath);
            if (!empty.open(QIODevice::WriteOnly)) {
                std::abort();
            }
        }
    }
};

// The delta kind's apply holds one segment's piece and the images in memory,
// as the format allows; the images the seeds are made of are far smaller.
constexpr quint32 largestFuzzedImage = 1 << 20;
constexpr quint32 largestFuzzedSegment = 1 << 16;

void checkDelta(const QString &packagePath, const QString &oldPath)
{
    const brenvik::Result<brenvik::delta::DeltaReading> reading =
        brenvik::delta::readDeltaPackageFile(packagePath);
    if (!reading.ok() || !reading.value().problem.ok()) {
        return;
    }
    const brenvik::delta::DeltaHeader &header = reading.value().package.header;
    if (header.newLength > largestFuzzedImage || header.segmentBytes > largestFuzzedSegment) {
        return;
    }
    (void)brenvik::delta::verifyDeltaFiles(packagePath, oldPath, std::nullopt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzFiles files;
    QFile package(files.packagePath);
    if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || package.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size))
               != static_cast<qint64>(size)) {
        std::abort();
    }
    package.close();
    // Only the absence of a crash matters here; the verdicts are the tests' business.
    (void)brenvik::inspectPackage(files.packagePath);
    (void)brenvik::checkPackageOverOld(files.packagePath, files.oldPath);
    checkDelta(files.packagePath, files.oldPath);
    return 0;
}
