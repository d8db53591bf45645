#pragma once

#include "common/status.h"
#include "files/outputfile.h"
#include "image/filedigest.h"
#include "signing/keys.h"
#include "signing/statement.h"

#include <QString>

#include <optional>

namespace brenvik::signing {

// Where diff writes a package's signature: beside it, its name and ".sig".
[[nodiscard]] QString signaturePathFor(const QString &packagePath);

// The key a package is signed with, and the version it is signed as.
struct SigningRequest {
    QString secretKeyPath;
    quint32 version = 0;
};

// A signature a command writes: beside the package a run makes, or where
// sign is told. The secret key is read when
// the run opens its outputs, so that a key that cannot be used stops the run
// before anything is written; the signature is finished and read back with
// the package, and replaces its target with it.
class SignatureOutput
{
public:
    SignatureOutput(const QString &signaturePath, const SigningRequest &request);

    const QString &path() const { return m_output.targetPath(); }
    const QString &secretKeyPath() const { return m_request.secretKeyPath; }

    // Reads the secret key (see readSecretKeyFile), then creates the
    // signature's temporary file.
    [[nodiscard]] Status open();

    // Signs the statement of the package as written (its kind, its digest)
    // for the images, writes it with its signature, finishes the file and
    // reads it back. Returns the statement.
    [[nodiscard]] Result<Statement> write(PackageKind kind, const FileDigest &package, ImageFields oldImage,
                                          ImageFields newImage);

    OutputFile &output() { return m_output; }

private:
    SigningRequest m_request;
    OutputFile m_output;
    std::optional<SecretKey> m_key;
};

// The checks of a package's signature, in the order they are made.
enum class SignatureCheck {
    present,         // the signature file exists
    length,          // it is exactly a statement and a signature long
    statementFormat, // it starts with a statement of format version 1 naming a kind
    signingKey,      // the statement names the public key's id
    signature,       // the signature is the public key's over the statement as it stands
    signedPackage,   // the package has the statement's kind, length and SHA-256
    oldImage,        // OLD has the statement's old image length and CRC
    minimumVersion,  // the statement's version is at least the minimum
};

constexpr SignatureCheck signatureChecks[] = {
    SignatureCheck::present,    SignatureCheck::length,         SignatureCheck::statementFormat,
    SignatureCheck::signingKey, SignatureCheck::signature,      SignatureCheck::signedPackage,
    SignatureCheck::oldImage,   SignatureCheck::minimumVersion,
};

// The check's name, e.g. "signed_package".
[[nodiscard]] QString signatureCheckName(SignatureCheck check);

struct SignatureRequest {
    QString packagePath;
    QString oldPath;
    QString signaturePath;
    QString publicKeyPath;
    quint32 minimumVersion = 0;
};

// What checking a signature found.
struct SignatureVerification {
    KeyId publicKeyId{};
    // The statement, once its format passed.
    std::optional<Statement> statement;
    // The first check that failed; none when all passed.
    std::optional<SignatureCheck> failed;
    // Success, or an invalid package naming the failed check, the files and
    // what was expected.
    Status problem = Status::success();
};

// Makes every check of a package's signature in order, up to the first that
// fails, for a package of packageKind. Fails itself only where a file cannot
// be read, or the public key file is not one.
[[nodiscard]] Result<SignatureVerification> checkSignatureFile(const SignatureRequest &request,
                                                               PackageKind packageKind);

} // namespace brenvik::signing
