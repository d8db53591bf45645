/*
 * Chooses each package operation by the package's kind, which is read once from its leading bytes.
 * Verify, apply, inspect and checkSignature forward to the block or delta functions and lift their
 * results into either-kind variants. Signing opens the package once and learns its kind from that
 * handle. It then checks the package over the old image and digests it. It writes the signature
 * only if the package's file stamp still matches the one taken before opening.
 */
#include "kinds/packagefile.h"

#include "files/filekind.h"
#include "files/samefile.h"
#include "image/crc.h"
#include "image/filedigest.h"

#include <QFile>

#include <limits>

namespace brenvik {

namespace {

// The kind of the package open in file, by its first bytes: the delta kind's
// magic, or else the block kind's reader is the one to say what the file is.
PackageKind kindOfOpenPackage(QFile &file)
{
    // Whatever bytes kindOfMagic names no kind for, including a short read, fall back to the block
    // kind.
    PackageMagic magic{};
    const qint64 got = file.read(reinterpret_cast<char *>(magic.data()), static_cast<qint64>(magic.size()));
    return kindOfMagic(magic.data(), got).value_or(PackageKind::blocks);
}

PackageKind kindOfPackageFile(const QString &path)
{
    QFile file(path);
    return openInputFile(file, coreText("the package")).ok() ? kindOfOpenPackage(file) : PackageKind::blocks;
}

// The new image the package open in package gives over OLD, after every check
// verify makes without the new image.
Result<signing::ImageFields> checkedNewImage(PackageKind kind, QFile &package, const QString &packagePath,
                                             const QString &oldPath)
{
    if (kind == PackageKind::delta) {
        const Result<delta::DeltaVerification> verified =
            delta::checkDeltaOverOld(package, packagePath, oldPath);
        // Both kinds end in the same pair, new length and CRC, each taken from its own header
        // after the check over the old image.
        if (!verified.ok()) {
            return verified.status();
        }
        return signing::ImageFields{verified.value().header.newLength, verified.value().header.newCrc};
    }
    const Result<RebuildOutcome> verified = checkPackageOverOld(package, packagePath, oldPath);
    if (!verified.ok()) {
        return verified.status();
    }
    return signing::ImageFields{verified.value().header.nFileLen, verified.value().header.fileCrc};
}

// The old image as a statement describes it; one too long for a statement
// is a bad request.
Result<signing::ImageFields> signableImage(const QString &path)
{
    const Result<FileChecksum> checksum = checksumFile(path);
    if (!checksum.ok()) {
        return checksum.status();
    }
    // A statement holds the length as quint32, so an image of 4294967296 bytes or more is refused
    // here rather than cut short by the cast below.
    if (checksum.value().length > std::numeric_limits<quint32>::max()) {
        return Status::failure(coreText("\"%1\" is %2 bytes long; a statement describes images of up to "
                                        "4294967295 bytes.")
                                   .arg(path)
                                   .arg(checksum.value().length),
                               FailureKind::badRequest);
    }
    return signing::ImageFields{static_cast<quint32>(checksum.value().length), checksum.value().crc};
}

// Checks that the signature may be written where the request says, and reads
// the secret key.
Status openSignature(const SignRequest &request, signing::SignatureOutput &output)
{
    const QString signatureName = coreText("the signature");
    // The signature's target is checked first, then kept apart from the package, the old image and
    // the secret key in turn. After the first failure the loop checks nothing more, and
    // output.open runs only when every check passed.
    Status status = checkOutputTarget(request.outputPath, signatureName);
    for (const auto &[other, otherName] :
         {std::pair(request.packagePath, coreText("the package")),
          std::pair(request.oldPath, coreText("the old image")),
          std::pair(request.signing.secretKeyPath, coreText("the secret key"))}) {
        if (status.ok()) {
            status = checkOutputApart(request.outputPath, signatureName, other, otherName);
        }
    }
    return status.ok() ? output.open() : status;
}

} // namespace

PackageFile::PackageFile(const QString &path) : m_path(path), m_kind(kindOfPackageFile(path)) {}

Result<Verified> PackageFile::verify(const QString &oldPath, const std::optional<QString> &newPath) const
{
    if (m_kind == PackageKind::delta) {
        return asEither<Verified>(delta::verifyDeltaFiles(m_path, oldPath, newPath));
    }
    return asEither<Verified>(verifyPackageFiles(m_path, oldPath, newPath));
}

Result<Applied> PackageFile::apply(const QString &oldPath, const QString &outputPath,
                                   const StopCheck &stopRequested) const
{
    if (m_kind == PackageKind::delta) {
        return asEither<Applied>(delta::applyDeltaFile(m_path, oldPath, outputPath, stopRequested));
    }
    return asEither<Applied>(applyPackage(m_path, oldPath, outputPath, stopRequested));
}

Result<Inspected> PackageFile::inspect() const
{
    if (m_kind == PackageKind::delta) {
        return asEither<Inspected>(delta::readDeltaPackageFile(m_path));
    }
    return asEither<Inspected>(inspectPackage(m_path));
}

Result<signing::SignatureVerification>
PackageFile::checkSignature(const signing::SignatureRequest &request) const
{
    signing::SignatureRequest ofThisPackage = request;
    // packagePath is overridden with this file's path, so the signature is checked against the
    // same file whose kind was read.
    ofThisPackage.packagePath = m_path;
    return signing::checkSignatureFile(ofThisPackage, m_kind);
}

Result<signing::Statement> signPackageFile(const SignRequest &request)
{
    signing::SignatureOutput output(request.outputPath, request.signing);
    Status status = openSignature(request, output);
    if (!status.ok()) {
        return status;
    }
    // The stamp is taken before the package is opened, so any change between here and the digest
    // shows as a differing stamp below.
    const std::optional<FileStamp> stampAtStart = fileStamp(request.packagePath);
    // One handle for the kind, the checks and the digest: they are all of
    // one file, even one that another replaces meanwhile.
    QFile package(request.packagePath);
    status = openInputFile(package, coreText("the package"));
    if (!status.ok()) {
        return status;
    }
    const PackageKind kind = kindOfOpenPackage(package);
    const Result<signing::ImageFields> newImage =
        checkedNewImage(kind, package, request.packagePath, request.oldPath);
    if (!newImage.ok()) {
        return newImage.status();
    }
    // Both the old image's checksum and the digest are taken before either is tested; when both
    // fail, the old image's failure is the one returned.
    const Result<signing::ImageFields> oldImage = signableImage(request.oldPath);
    const Result<FileDigest> digest = digestOpenFile(package, request.packagePath);
    if (!oldImage.ok() || !digest.ok()) {
        return oldImage.ok() ? digest.status() : oldImage.status();
    }
    // A stamp that existed at the start but is missing now, or the reverse, also counts as a
    // change, since the optionals then differ.
    if (fileStamp(request.packagePath) != stampAtStart) {
        return Status::failure(
            coreText("\"%1\" was changed while it was checked, so it was not signed. Sign it "
                     "again once it is complete.")
                .arg(request.packagePath));
    }
    // replaceTarget is reached only after the statement was written; a failed write returns before
    // it.
    const Result<signing::Statement> statement =
        output.write(kind, digest.value(), oldImage.value(), newImage.value());
    if (!statement.ok()) {
        return statement;
    }
    status = output.output().replaceTarget();
    if (!status.ok()) {
        return status;
    }
    return statement;
}

Result<signing::SignatureVerification> verifySignatureFiles(const signing::SignatureRequest &request)
{
    // A fresh PackageFile reads the kind from the named file before its signature is checked.
    return PackageFile(request.packagePath).checkSignature(request);
}

} // namespace brenvik
