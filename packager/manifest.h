#pragma once

#include "common/status.h"

#include <QByteArray>
#include <QString>

namespace brenvik {

// A file's length, CRC and SHA-256, from one pass over it.
struct FileDigest {
    qint64 length = 0;
    quint32 crc = 0;
    QByteArray sha256; // 32 bytes
};

// Fails, naming the file and the reason, when it cannot be read whole.
[[nodiscard]] Result<FileDigest> digestFile(const QString &path);

// What an update server needs to hand a package only to a device that holds
// the old image it was made from.
struct PackageManifest {
    FileDigest newImage;
    FileDigest oldImage;
    FileDigest package;
    qint64 blockSize = 0;
    quint32 records = 0;
};

// Digests the three files of a written package.
[[nodiscard]] Result<PackageManifest> describePackage(const QString &newPath, const QString &oldPath,
                                                      const QString &packagePath, qint64 blockSize,
                                                      quint32 records);

// The manifest as indented JSON with sorted keys and no timestamp, so that the
// same package always gives the same bytes.
[[nodiscard]] QByteArray manifestJson(const PackageManifest &manifest);

// Writes the manifest's JSON to path whole or not at all.
[[nodiscard]] Status writeManifest(const QString &path, const PackageManifest &manifest);

} // namespace brenvik
