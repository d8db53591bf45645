#pragma once

#include "common/status.h"
#include "packager/packageheader.h"

#include <QString>

#include <optional>

namespace brenvik {

// What became of bytes 372 to 383 when the records were laid over the old
// image. The record at offset 0 carries them as 0xFF.
enum class HeaderWordsOutcome {
    // No record carries them blanked: they are laid like every other byte,
    // and the image's CRC confirms them.
    asLaid,
    // The header shows that the new image had valid header words (ui_crc is not
    // file_crc), so they were rebuilt from nFileLen and ui_crc; the CRC confirms them.
    restored,
    // Left as 0xFF, and the image's CRC confirms that the new image held 0xFF there.
    confirmedBlank,
    // Left as 0xFF, and the header does not tell what the new image held there,
    // so the image's CRC could not be checked against file_crc.
    unconfirmed,
};

struct RebuildOutcome {
    PackageHeader header;
    HeaderWordsOutcome headerWords = HeaderWordsOutcome::asLaid;
    // The CRC of the image as rebuilt.
    quint32 crc = 0;
};

// Lays the records of a package over the old image, cut or extended to the new
// image's length as a device does, and writes the result to outputPath whole or
// not at all (see OutputFile; it is read back before it replaces the file
// there): every check of the reader passes, every byte past the old image is
// carried, and the result's CRC is file_crc (see HeaderWordsOutcome for bytes
// 372 to 383). A failure of kind invalidPackage means the package is malformed
// or does not fit this old image; badRequest, that outputPath cannot be written
// as asked; stopped, that stopRequested said so.
[[nodiscard]] Result<RebuildOutcome> applyPackage(const QString &packagePath, const QString &oldPath,
                                                  const QString &outputPath,
                                                  const StopCheck &stopRequested = {});

// The same as applyPackage without writing anything: checks that the package
// rebuilds, over this old image, an image of the header's length and CRC.
[[nodiscard]] Result<RebuildOutcome> checkPackageOverOld(const QString &packagePath, const QString &oldPath);

// Everything checkPackageOverOld checks, plus, when newPath is given, what
// verifyPackage checks against the new image and that the header's ui_crc is
// what the new image's header words declare.
[[nodiscard]] Result<RebuildOutcome> verifyPackageFiles(const QString &packagePath, const QString &oldPath,
                                                        const std::optional<QString> &newPath);

} // namespace brenvik
