/*
 * Writes and checks package signature files, each an encoded statement followed by a signature
 * over exactly those statement bytes. SignatureOutput must be opened before write: open reads the
 * secret key and opens the output, and write builds the statement from the package digest and
 * images, signs it, then writes the whole file and reads it back. checkSignatureFile reads the
 * public key, then makes the SignatureCheck stages in enum order and stops at the first that
 * fails. That failure is recorded inside the returned SignatureVerification. Errors reading the
 * key or a file are returned as the Result's own failure.
 */
#include "signing/signaturefiles.h"

#include "files/filekind.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace brenvik::signing {

namespace {

// Copies at most 32 bytes. A shorter digest leaves the remaining bytes zero: a 20-byte digest
// leaves bytes 20 to 31 at zero, so it will not equal a real statement's SHA-256. Reading never
// goes past the end of the QByteArray.
Sha256 sha256Of(const QByteArray &digest)
{
    Sha256 bytes{};
    std::copy_n(digest.constData(),
                std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(digest.size())), bytes.begin());
    return bytes;
}

// Shared wording for the old-image failure message, giving the length in decimal and the CRC
// through hexText.
QString imageText(qint64 length, quint32 crc)
{
    return coreText("%1 bytes with CRC %2").arg(length).arg(hexText(crc));
}

} // namespace

// Appends ".sig" to the whole name, so "update.bin" becomes "update.bin.sig".
QString signaturePathFor(const QString &packagePath)
{
    return packagePath + QStringLiteral(".sig");
}

SignatureOutput::SignatureOutput(const QString &signaturePath, const SigningRequest &request)
    : m_request(request), m_output(signaturePath, coreText("the signature"))
{
}

// The key is read first. If it cannot be used, the output is never opened, so nothing is created.
// m_key is set only on success.
Status SignatureOutput::open()
{
    Result<SecretKey> key = readSecretKeyFile(m_request.secretKeyPath);
    if (!key.ok()) {
        return key.status();
    }
    m_key.emplace(std::move(key.value()));
    return m_output.open();
}

// Needs a successful open(), since m_key is dereferenced without a check.
Result<Statement> SignatureOutput::write(PackageKind kind, const FileDigest &package, ImageFields oldImage,
                                         ImageFields newImage)
{
    // The statement holds the length in 32 bits, so a 4294967296-byte package would be stored as
    // 0. It is refused with badRequest instead.
    if (package.length > std::numeric_limits<quint32>::max()) {
        return Status::failure(coreText("A package of %1 bytes cannot be signed: a statement holds lengths "
                                        "of up to 4294967295 bytes.")
                                   .arg(package.length),
                               FailureKind::badRequest);
    }
    Statement statement;
    statement.kind = kind;
    statement.packageLength = static_cast<quint32>(package.length);
    statement.packageSha256 = sha256Of(package.sha256);
    statement.oldImage = oldImage;
    statement.newImage = newImage;
    statement.version = m_request.version;
    // The key id comes from the secret key's public half, which is what the checker's signingKey
    // stage compares with the public key file's id.
    statement.keyId = keyIdOf(m_key->publicKey());
    const StatementBytes signedBytes = encodeStatement(statement);
    // Only the encoded statement bytes are signed. The checker verifies over the same first
    // statementBytes bytes it reads from the file.
    const Signature signature = m_key->sign(signedBytes.data(), signedBytes.size());
    // The file layout is the statement at offset 0, then the signature starting at offset
    // statementBytes.
    std::array<uchar, signatureFileBytes> bytes{};
    std::copy(signedBytes.begin(), signedBytes.end(), bytes.begin());
    std::copy(signature.begin(), signature.end(), bytes.begin() + statementBytes);
    // The whole file is written in one call and then read back. Any failure in this step is
    // returned in place of the statement.
    const Status written = m_output.writeWholeAndReadBack(bytes.data(), static_cast<qint64>(bytes.size()));
    if (!written.ok()) {
        return written;
    }
    return statement;
}

// These names appear in every failure message through the lambda in checkSignatureFile. The
// trailing empty string covers values outside the enumerators.
QString signatureCheckName(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::present:
        return QStringLiteral("signature_present");
    case SignatureCheck::length:
        return QStringLiteral("signature_length");
    case SignatureCheck::statementFormat:
        return QStringLiteral("statement_format");
    case SignatureCheck::signingKey:
        return QStringLiteral("signing_key");
    case SignatureCheck::signature:
        return QStringLiteral("signature");
    case SignatureCheck::signedPackage:
        return QStringLiteral("signed_package");
    case SignatureCheck::oldImage:
        return QStringLiteral("old_image");
    case SignatureCheck::minimumVersion:
        return QStringLiteral("minimum_version");
    }
    return QString();
}

// Each stage relies on the ones before it. For example, the package digest is compared only after
// the signature has proved the statement authentic.
Result<SignatureVerification> checkSignatureFile(const SignatureRequest &request, PackageKind packageKind)
{
    const Result<PublicKey> key = readPublicKeyFile(request.publicKeyPath);
    if (!key.ok()) {
        return key.status();
    }
    SignatureVerification verification;
    verification.publicKeyId = keyIdOf(key.value());
    // Records the failing check with an invalidPackage Status and returns a copy of the
    // verification. A failed check therefore comes back as a successful Result that carries the
    // failure.
    const auto failed = [&verification](SignatureCheck check, const QString &why) {
        verification.failed = check;
        verification.problem =
            Status::failure(coreText("signature check %1 failed: %2").arg(signatureCheckName(check), why),
                            FailureKind::invalidPackage);
        return verification;
    };
    const QString &path = request.signaturePath;
    const QFileInfo info(path);
    // A dangling symlink counts as present, so opening it reports the read error instead of saying
    // there is no signature.
    if (!info.exists() && !info.isSymLink()) {
        return failed(SignatureCheck::present,
                      coreText("there is no signature \"%1\"; with a public key, a package must be signed "
                               "(brenvik-cli sign, or diff --sign), and its signature named with --signature "
                               "where it is not beside the package.")
                          .arg(path));
    }
    QFile file(path);
    const Status opened = openInputFile(file, coreText("the signature"));
    if (!opened.ok()) {
        return opened;
    }
    // One byte more than a signature tells a file that is too long.
    std::array<uchar, signatureFileBytes + 1> bytes{};
    // Asks for signatureFileBytes + 1 bytes. For a full read, only a file of exactly
    // signatureFileBytes gives that count; one extra byte in the file makes got one larger.
    const qint64 got = file.read(reinterpret_cast<char *>(bytes.data()), static_cast<qint64>(bytes.size()));
    if (got < 0) {
        return Status::failure(
            coreText("Cannot read the signature \"%1\": %2.").arg(path, file.errorString()));
    }
    // The message reports file.size() rather than got, so a long file shows its true length
    // instead of the capped read count.
    if (got != static_cast<qint64>(signatureFileBytes)) {
        return failed(SignatureCheck::length,
                      coreText("the signature \"%1\" is %2 bytes long, not %3: it is cut short or has bytes "
                               "added.")
                          .arg(path)
                          .arg(file.size())
                          .arg(signatureFileBytes));
    }
    QString formatProblem;
    // decodeStatement looks only at the first statementBytes bytes of the buffer. The signature
    // bytes that follow are used by the verify step.
    verification.statement = decodeStatement(bytes.data(), &formatProblem);
    if (!verification.statement) {
        return failed(
            SignatureCheck::statementFormat,
            coreText("\"%1\" is not a signed statement of this format: %2.").arg(path, formatProblem));
    }
    const Statement &statement = *verification.statement;
    // The key id is compared before the cryptographic check, so a package signed with another key
    // gets a message naming both ids instead of a bare signature failure.
    if (statement.keyId != verification.publicKeyId) {
        return failed(
            SignatureCheck::signingKey,
            coreText("the package was signed with the key %1, not with the public key \"%2\" (key %3).")
                .arg(keyIdText(statement.keyId), request.publicKeyPath, keyIdText(verification.publicKeyId)));
    }
    // libsodium returns 0 only when the signature stored at offset statementBytes is valid for the
    // first statementBytes bytes under this public key.
    if (crypto_sign_verify_detached(bytes.data() + statementBytes, bytes.data(), statementBytes,
                                    key.value().data())
        != 0) {
        return failed(SignatureCheck::signature,
                      coreText("the signature in \"%1\" is not the public key's signature of its statement: "
                               "the statement or the signature was changed after signing.")
                          .arg(path));
    }
    // The package is read and digested only after its statement is known to be authentic.
    const Result<FileDigest> package = digestFile(request.packagePath);
    if (!package.ok()) {
        return package.status();
    }
    // The kind passed in by the caller, the length and the SHA-256 must all match. Any difference
    // fails as signedPackage.
    if (packageKind != statement.kind || package.value().length != statement.packageLength
        || sha256Of(package.value().sha256) != statement.packageSha256) {
        return failed(
            SignatureCheck::signedPackage,
            coreText("\"%1\" is not the package that was signed: it is a %2 package of %3 bytes with "
                     "SHA-256 %4, the signed one a %5 package of %6 bytes with SHA-256 %7. It was "
                     "changed after signing, or the signature is another package's.")
                .arg(request.packagePath, packageKindName(packageKind))
                .arg(package.value().length)
                .arg(QString::fromLatin1(package.value().sha256.toHex()), packageKindName(statement.kind))
                .arg(statement.packageLength)
                .arg(sha256Text(statement.packageSha256)));
    }
    // OLD is checked by its length and CRC, not by a SHA-256, because the statement records only
    // those for images.
    const Result<FileChecksum> oldImage = checksumFile(request.oldPath);
    if (!oldImage.ok()) {
        return oldImage.status();
    }
    if (oldImage.value().length != statement.oldImage.length
        || oldImage.value().crc != statement.oldImage.crc) {
        return failed(SignatureCheck::oldImage,
                      coreText("the package was signed for an old image of %1, but \"%2\" is %3.")
                          .arg(imageText(statement.oldImage.length, statement.oldImage.crc), request.oldPath,
                               imageText(oldImage.value().length, oldImage.value().crc)));
    }
    // An equal version passes. With a minimum of 7, a statement signed as 7 passes and one signed
    // as 6 fails. A minimum of 0 accepts every version.
    if (statement.version < request.minimumVersion) {
        return failed(SignatureCheck::minimumVersion,
                      coreText("the package is signed as version %1, below the minimum %2: a device must not "
                               "go back to an older release.")
                          .arg(statement.version)
                          .arg(request.minimumVersion));
    }
    // When every stage passes, failed is empty and problem is still success.
    return verification;
}

} // namespace brenvik::signing
