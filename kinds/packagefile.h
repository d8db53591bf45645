#pragma once

#include "blocks/packageapply.h"
#include "blocks/packageinspection.h"
#include "common/packagekind.h"
#include "common/status.h"
#include "delta/deltafiles.h"
#include "delta/deltasummary.h"
#include "kinds/eitherkind.h"
#include "signing/signaturefiles.h"
#include "signing/statement.h"

#include <QString>

#include <optional>

namespace brenvik {

// What checking a package over an old image found.
using Verified = EitherKind<Verification, delta::DeltaVerification>;
// What applying a package wrote.
using Applied = EitherKind<RebuildOutcome, delta::DeltaVerification>;
// What reading a package and making every check it allows without images found.
using Inspected = EitherKind<PackageInspection, delta::DeltaReading>;

// A package file of either kind: its kind is told once, by its first bytes
// ("BRND" is the delta kind; anything else, a file that cannot be read too,
// goes to the block kind, whose reader says what is wrong with it), and each
// operation is the kind's own.
class PackageFile
{
public:
    explicit PackageFile(const QString &path);

    const QString &path() const { return m_path; }
    PackageKind kind() const { return m_kind; }

    // Checks the package as a device does and more, laid over the old image,
    // and with newPath against the new image (see verifyPackageFiles,
    // delta::verifyDeltaFiles).
    [[nodiscard]] Result<Verified> verify(const QString &oldPath,
                                          const std::optional<QString> &newPath) const;
    // Applies the package to the old image and writes the new image to
    // outputPath whole or not at all (see applyPackage, delta::applyDeltaFile).
    [[nodiscard]] Result<Applied> apply(const QString &oldPath, const QString &outputPath,
                                        const StopCheck &stopRequested) const;
    // Reads the package and gives every check it allows without images its
    // verdict; a malformed package is an inspection with a problem (see
    // inspectPackage, delta::readDeltaPackageFile).
    [[nodiscard]] Result<Inspected> inspect() const;
    // Makes every check of this package's signature in order (see
    // signing::checkSignatureFile), whatever file request.packagePath names.
    [[nodiscard]] Result<signing::SignatureVerification>
    checkSignature(const signing::SignatureRequest &request) const;

private:
    QString m_path;
    PackageKind m_kind;
};

// The signature of a package that exists: its statement's version and key.
struct SignRequest {
    QString packagePath;
    QString oldPath;
    QString outputPath;
    signing::SigningRequest signing;
};

// Signs a package that exists, opening it once: checks it as verify does,
// over the old image it was made for, then writes its signature to
// outputPath. The statement's old image is OLD's length and CRC; its new image
// the one the package gives. Refuses an invalid package or one that does not
// fit OLD (invalid package), and a package that changes while it is read.
[[nodiscard]] Result<signing::Statement> signPackageFile(const SignRequest &request);

// Makes every check of the signature of the package at request.packagePath
// in order, up to the first that fails (see PackageFile::checkSignature).
[[nodiscard]] Result<signing::SignatureVerification>
verifySignatureFiles(const signing::SignatureRequest &request);

} // namespace brenvik
