#pragma once

#include "common/packagekind.h"
#include "common/status.h"
#include "image/filedigest.h"

#include <QByteArray>
#include <QString>

namespace brenvik {

// What an update server needs to hand a package only to a device that holds
// the old image it was made from, and to make the next package against what
// the device holds afterwards.
struct PackageManifest {
    PackageKind kind = PackageKind::blocks;
    FileDigest newImage;
    FileDigest oldImage;
    // The image a device holds after applying the package: the new image, but
    // where the package leaves bytes 372 to 383 0xFF and the new image holds
    // other bytes there.
    FileDigest deviceImage;
    FileDigest package;
    // The block kind's block size and record count.
    qint64 blockSize = 0;
    quint32 records = 0;
    // The delta kind's mode ("inPlace" or "twoSlots"), erase unit and segments.
    QString deltaMode;
    quint32 eraseUnit = 0;
    quint32 segments = 0;
};

// The manifest as indented JSON with sorted keys and no timestamp, so that the
// same package always gives the same bytes.
[[nodiscard]] QByteArray manifestJson(const PackageManifest &manifest);

class OutputFile;

// Writes the manifest's JSON to output, syncs it and reads it back from
// storage: it must be what was written. output then waits to replace its target.
[[nodiscard]] Status writeManifestFile(OutputFile &output, const PackageManifest &manifest);

} // namespace brenvik
