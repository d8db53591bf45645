#pragma once

#include "common/status.h"
#include "delta/deltaapply.h"
#include "delta/deltaencoder.h"
#include "delta/deltamodel.h"
#include "delta/deltapackage.h"
#include "run/runobserver.h"
#include "run/runpaths.h"
#include "signing/signaturefiles.h"

#include <QFile>
#include <QString>

#include <optional>
#include <vector>

namespace brenvik::delta {

// Reads a whole image for the delta kind: a regular file of at most
// maxDeltaImageLength bytes. description names it in messages.
[[nodiscard]] Result<std::vector<uchar>> readDeltaImage(const QString &path, const QString &description);

// Reads a whole delta package and makes every check it allows without images;
// an invalid package is a reading with a problem, a file that cannot be read
// a failure.
[[nodiscard]] Result<DeltaReading> readDeltaPackageFile(const QString &path);

// A delta package to make: the paths and the options of the encoder.
struct DeltaRequest : PackageRunPaths {
    DeltaOptions options;
};

struct DeltaMade {
    // The package as it was read back from storage: its bytes, header and segments.
    DeltaPackage package;
    // What the package's signature states, when it was signed.
    std::optional<signing::Statement> statement;
    // Nothing to package: the images are the same.
    bool identical = false;
};

// Makes the delta package of the two images and writes it whole or not at
// all: before it replaces anything, the package read back from storage is
// applied to the old image as read and must give the new image byte for
// byte. The manifest's digests and the signature's statement are of the very
// bytes read. Refuses images above the delta kind's limit, and writes nothing
// when they are the same.
[[nodiscard]] Result<DeltaMade> makeDeltaPackage(const DeltaRequest &request, RunObserver &observer);

// What verifying a delta package found.
struct DeltaVerification {
    DeltaHeader header;
    quint32 newCrc = 0;
};

// Applies the package to the old image in memory, as a device would to a slot
// holding it, and checks the result's length and CRC; with newPath, also that
// it equals the new image byte for byte. Fails with the first difference.
[[nodiscard]] Result<DeltaVerification> verifyDeltaFiles(const QString &packagePath, const QString &oldPath,
                                                         const std::optional<QString> &newPath);

// The same without a new image, through a package file the caller opened for
// reading, at packagePath.
[[nodiscard]] Result<DeltaVerification> checkDeltaOverOld(QFile &package, const QString &packagePath,
                                                          const QString &oldPath);

// Applies the package to the old image and writes the new image to outputPath
// whole or not at all.
[[nodiscard]] Result<DeltaVerification> applyDeltaFile(const QString &packagePath, const QString &oldPath,
                                                       const QString &outputPath,
                                                       const StopCheck &stopRequested);

// What a delta package of two images weighs in one mode.
struct DeltaSize {
    DeltaMode mode = DeltaMode::inPlace;
    qint64 packageLength = 0;
};

// The length of the delta package of the images in place and for two slots
// (with the default options otherwise), in that order. Fails, naming the
// file, when an image cannot be read or is above the delta kind's limit, or
// when stopRequested says so.
[[nodiscard]] Result<std::vector<DeltaSize>> deltaPackageSizes(const QString &newPath, const QString &oldPath,
                                                               const StopCheck &stopRequested = {});

} // namespace brenvik::delta
