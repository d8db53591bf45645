#pragma once

#include "blocks/overlay.h"
#include "common/status.h"

#include <QFile>
#include <QString>

#include <optional>

namespace brenvik {

// Lays the records of a package over the old image (see Overlay) and writes the
// result to outputPath whole or not at all (see OutputFile; it is read back
// before it replaces the file there). Every check of the reader passes first.
// A failure of kind invalidPackage means the package is malformed or does not
// fit this old image; badRequest, that outputPath cannot be written as asked;
// stopped, that stopRequested said so.
[[nodiscard]] Result<RebuildOutcome> applyPackage(const QString &packagePath, const QString &oldPath,
                                                  const QString &outputPath,
                                                  const StopCheck &stopRequested = {});

// The same as applyPackage without writing anything: checks that the package
// rebuilds, over this old image, an image of the header's length and CRC.
[[nodiscard]] Result<RebuildOutcome> checkPackageOverOld(const QString &packagePath, const QString &oldPath);
// The same through a package file the caller opened for reading, at packagePath.
[[nodiscard]] Result<RebuildOutcome> checkPackageOverOld(QFile &package, const QString &packagePath,
                                                         const QString &oldPath);

// What verifying a package found.
struct Verification {
    RebuildOutcome rebuilt;
    // Checked against a new image that holds other bytes than 0xFF at 372 to
    // 383, which the package does not carry: the result equals it but there.
    bool headerWordsNotCarried = false;
};

// Everything checkPackageOverOld checks, reading the package and each image
// once; with newPath, also that the result equals the new image byte for byte
// (bytes 372 to 383 aside where the package does not carry them), that the new
// image's length and CRC are the header's, and that its header words declare
// the header's ui_crc. Fails with the first difference.
[[nodiscard]] Result<Verification> verifyPackageFiles(const QString &packagePath, const QString &oldPath,
                                                      const std::optional<QString> &newPath);

} // namespace brenvik
