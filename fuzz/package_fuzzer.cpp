// Hands arbitrary bytes to the package reader as a package file, and to the
// checks built on it: inspection and the rebuild over an old image. Any crash,
// out-of-bounds read, endless loop or outsized allocation is a finding.
//
// The old image is the file named by BRENVIK_FUZZ_OLD_IMAGE (the one the seed
// packages were made from); without it, an empty old image.

#include "packager/packageapply.h"
#include "packager/packageinspection.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzFiles files;
    QFile package(files.packagePath);
    if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        package.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) !=
            static_cast<qint64>(size)) {
        std::abort();
    }
    package.close();
    // Only the absence of a crash matters here; the verdicts are the tests' business.
    (void)brenvik::inspectPackage(files.packagePath);
    (void)brenvik::checkPackageOverOld(files.packagePath, files.oldPath);
    return 0;
}
