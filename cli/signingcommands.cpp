/*
 * Supplies brenvik-cli's keygen and sign commands and the signing options that diff and verify
 * take. Each part checks its options, builds a request for the signing library and reports through
 * the Console as lines and JSON fields. The commands set their report fields from the paths first,
 * so an error report still names the files, then on success call outputsInPlace and set the fields
 * again with the results. checkSignature returns an exit code only when verify must stop, and
 * nothing when verify should go on to check the package.
 */
#include "signingcommands.h"

#include "commandparts.h"

#include "image/hextext.h"
#include "signing/keys.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

using namespace brenvik;
using namespace brenvik::signing;
using namespace commandparts;

namespace signingcommands {

namespace {

// The option names are used to declare and read the options; the usage messages spell them as
// literals, so a rename must change those texts too. sign and diff both read --version through
// versionOption.
const QString secretOption = QStringLiteral("secret");
const QString publicOption = QStringLiteral("public");
const QString cHeaderOption = QStringLiteral("c-header");
const QString signOption = QStringLiteral("sign");
const QString versionOption = QStringLiteral("version");
const QString signatureOption = QStringLiteral("signature");
const QString minVersionOption = QStringLiteral("min-version");

// A version option takes one value, shown as N in the help.
QCommandLineOption versionNumberOption(const QString &name, const QString &description)
{
    return QCommandLineOption(name, description, QStringLiteral("N"));
}

// A version as given: a decimal number from 0 to 4294967295.
std::optional<quint32> versionNumber(const QString &text)
{
    // toUInt's flag refuses numbers over 32 bits such as 4294967296; the digit check refuses empty
    // text and any character other than 0 to 9, such as a sign or a space, whatever toUInt would
    // accept.
    bool number = false;
    const quint32 value = text.toUInt(&number, 10);
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar character) {
        return character >= QLatin1Char('0') && character <= QLatin1Char('9');
    });
    return number && digitsOnly ? std::optional<quint32>(value) : std::nullopt;
}

// An option that is not set is no problem here; which options need which others is checked by the
// callers.
QString versionProblem(const QCommandLineParser &parser, const QString &option)
{
    if (!parser.isSet(option) || versionNumber(parser.value(option))) {
        return QString();
    }
    return QStringLiteral("--%1 must be a whole number from 0 to 4294967295, not \"%2\"")
        .arg(option, parser.value(option));
}

// The statement's fields in the report: lengths as numbers, CRCs as hex text, and the package's
// SHA-256 and key id as text.
QJsonObject statementJson(const Statement &statement)
{
    return {{QStringLiteral("kind"), packageKindName(statement.kind)},
            {QStringLiteral("packageLength"), static_cast<qint64>(statement.packageLength)},
            {QStringLiteral("packageSha256"), sha256Text(statement.packageSha256)},
            {QStringLiteral("oldLength"), static_cast<qint64>(statement.oldImage.length)},
            {QStringLiteral("oldCrc"), hexText(statement.oldImage.crc)},
            {QStringLiteral("newLength"), static_cast<qint64>(statement.newImage.length)},
            {QStringLiteral("newCrc"), hexText(statement.newImage.crc)},
            {QStringLiteral("version"), static_cast<qint64>(statement.version)},
            {QStringLiteral("keyId"), keyIdText(statement.keyId)}};
}

// A default Statement is built only so that the call has an argument when there is no statement;
// the has_value() test decides between it and null.
QJsonObject signatureJson(const QString &path, const std::optional<Statement> &statement)
{
    return {{QStringLiteral("path"), path},
            {QStringLiteral("statement"),
             orNull(statement.has_value(), statementJson(statement.value_or(Statement{})))}};
}

// Without an id, as before a key is made or checked, the keyId field is null.
QJsonObject keyJson(const QString &path, const std::optional<KeyId> &id = std::nullopt)
{
    return {{QStringLiteral("path"), path},
            {QStringLiteral("keyId"), orNull(id.has_value(), keyIdText(id.value_or(KeyId{})))}};
}

// "SIG: signature of a blocks package of N bytes, version V, key K".
QString signedLine(const QString &signaturePath, const Statement &statement)
{
    return QStringLiteral("%1: signature of a %2 package of %3 bytes (SHA-256 %4) as version %5 with key %6")
        .arg(signaturePath, packageKindName(statement.kind))
        .arg(statement.packageLength)
        .arg(sha256Text(statement.packageSha256))
        .arg(statement.version)
        .arg(keyIdText(statement.keyId));
}

int runKeygen(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("keygen");
    // Both key paths must be given; --c-header is optional and its path is empty when absent.
    const QString missing = missingOption(parser, command, {secretOption, publicOption});
    if (!missing.isEmpty()) {
        return console.usageError(missing, command);
    }
    KeyFilesRequest request;
    request.secretPath = parser.value(secretOption);
    request.publicPath = parser.value(publicOption);
    request.cHeaderPath = parser.value(cHeaderOption);
    // The paths are reported before the keys are made, so an error report still names them.
    console.report(QStringLiteral("secretKey"), QJsonObject{{QStringLiteral("path"), request.secretPath}});
    console.report(QStringLiteral("publicKey"), keyJson(request.publicPath));
    console.report(
        QStringLiteral("cHeader"),
        orNull(!request.cHeaderPath.isEmpty(), QJsonObject{{QStringLiteral("path"), request.cHeaderPath}}));
    const Result<PublicKey> made = makeKeyFiles(request);
    if (!made.ok()) {
        return console.error(made.status());
    }
    // Only after makeKeyFiles succeeded: from here a failed output line gives exit 8 and a stop
    // signal no longer claims that no file changed.
    console.outputsInPlace();
    const KeyId id = keyIdOf(made.value());
    // Replaces the earlier publicKey field with one that includes the new key's id.
    console.report(QStringLiteral("publicKey"), keyJson(request.publicPath, id));
    console.line(QStringLiteral("secret key: %1 (its owner's alone: keep it so, and never share it)")
                     .arg(request.secretPath));
    console.line(QStringLiteral("public key: %1, key id %2").arg(request.publicPath, keyIdText(id)));
    if (!request.cHeaderPath.isEmpty()) {
        console.line(QStringLiteral("C header: %1").arg(request.cHeaderPath));
    }
    return exitSuccess;
}

int runSign(const QCommandLineParser &parser, Console &console)
{
    const QString command = QStringLiteral("sign");
    // Problems are checked in order, missing options, then a missing --version, then its form, and
    // only the first one found is reported.
    QString problem = missingOption(parser, command, {secretOption, oldOption, outputOption});
    if (problem.isEmpty() && !parser.isSet(versionOption)) {
        problem = QStringLiteral("sign needs --version N: the version the package is signed as");
    }
    if (problem.isEmpty()) {
        problem = versionProblem(parser, versionOption);
    }
    if (!problem.isEmpty()) {
        return console.usageError(problem, command);
    }
    SignRequest request;
    request.packagePath = positional(parser);
    request.oldPath = parser.value(oldOption);
    request.outputPath = parser.value(outputOption);
    // versionNumber cannot be empty here: the version was checked just above.
    request.signing = {parser.value(secretOption), *versionNumber(parser.value(versionOption))};
    console.report(QStringLiteral("package"), fileJson(request.packagePath));
    console.report(QStringLiteral("oldImage"), fileJson(request.oldPath));
    console.report(QStringLiteral("secretKey"),
                   QJsonObject{{QStringLiteral("path"), request.signing.secretKeyPath}});
    // The signature field starts without a statement and is replaced once signing succeeds.
    console.report(QStringLiteral("signature"), signatureJson(request.outputPath, std::nullopt));
    const Result<Statement> statement = signPackageFile(request);
    if (!statement.ok()) {
        return console.error(statement.status());
    }
    console.outputsInPlace();
    const Statement &signedStatement = statement.value();
    // The package and old image fields are set again with the length and CRC the statement
    // records.
    console.report(QStringLiteral("package"), fileJson(request.packagePath, signedStatement.packageLength));
    console.report(QStringLiteral("oldImage"),
                   fileJson(request.oldPath, signedStatement.oldImage.length, signedStatement.oldImage.crc));
    console.report(QStringLiteral("signature"), signatureJson(request.outputPath, signedStatement));
    console.line(signedLine(request.outputPath, signedStatement));
    return exitSuccess;
}

} // namespace

// Each entry gives, as its values show, the command's name, its summary, its positional argument
// and that argument's text (empty for keygen, which takes none), its options, the exit codes it
// can return, and the function that runs it.
QList<Command> commands()
{
    return {
        {QStringLiteral("keygen"),
         QStringLiteral("Make an Ed25519 key pair to sign packages with: a secret key file readable by its "
                        "owner alone, a public key file and, with --c-header, the public key for a "
                        "bootloader. Never replaces a file."),
         QString(),
         QString(),
         {fileOption(secretOption, QStringLiteral("The secret key to write (a new file).")),
          fileOption(publicOption, QStringLiteral("The public key to write (a new file).")),
          fileOption(cHeaderOption, QStringLiteral("Also write the public key as a C header (a new file)."))},
         {exitSuccess, exitUsage, exitFileAccess, exitOutputLost, exitStopped},
         runKeygen},
        {QStringLiteral("sign"),
         QStringLiteral("Check a package over OLD as verify does, and write its signature: a statement of "
                        "the package, the old and new images and the version, signed with the secret key."),
         QStringLiteral("PKG"),
         QStringLiteral("The package to sign."),
         {fileOption(secretOption, QStringLiteral("The secret key (from keygen) to sign with.")),
          versionNumberOption(versionOption,
                              QStringLiteral("The version the package is signed as, 0 to 4294967295: a "
                                             "device refuses one below the version it runs.")),
          fileOption(oldOption, QStringLiteral("The old image the package was made for.")),
          fileOption(outputOption, QStringLiteral("The signature to write."))},
         {exitSuccess, exitUsage, exitFileAccess, exitInvalidPackage, exitOutputLost, exitStopped},
         runSign},
    };
}

// The options diff takes for signing: --sign with a key file and --version with a number.
QList<QCommandLineOption> diffOptions()
{
    return {
        fileOption(signOption, QStringLiteral("Sign the package with this secret key (from keygen): the "
                                              "signature is written beside it as PKG.sig.")),
        versionNumberOption(versionOption,
                            QStringLiteral("With --sign: the version the package is signed as, 0 to "
                                           "4294967295; a device refuses one below the version it runs."))};
}

// --sign and --version come together or not at all: --sign alone gets the first message, --version
// alone the second; only then is the version's form checked.
QString diffOptionProblem(const QCommandLineParser &parser)
{
    if (parser.isSet(signOption) && !parser.isSet(versionOption)) {
        return QStringLiteral("diff --sign needs --version N: the version the package is signed as");
    }
    if (!parser.isSet(signOption) && parser.isSet(versionOption)) {
        return QStringLiteral("--version N is the version of a signed package: give it with --sign FILE");
    }
    return versionProblem(parser, versionOption);
}

// Expects diffOptionProblem to have passed: with --sign set, --version is then present and a valid
// number, which the dereference relies on.
std::optional<SigningRequest> signingRequest(const QCommandLineParser &parser)
{
    if (!parser.isSet(signOption)) {
        return std::nullopt;
    }
    return SigningRequest{parser.value(signOption), *versionNumber(parser.value(versionOption))};
}

// The signature lies beside the package at the path signaturePathFor gives; without a statement
// the field is null and no line is printed.
void reportSigned(Console &console, const QString &packagePath, const std::optional<Statement> &statement)
{
    const QString path = signaturePathFor(packagePath);
    console.report(QStringLiteral("signature"),
                   orNull(statement.has_value(), signatureJson(path, statement)));
    if (statement) {
        console.line(signedLine(path, *statement));
    }
}

// The options verify takes for checking a signature; all three take a value.
QList<QCommandLineOption> verifyOptions()
{
    return {fileOption(publicOption, QStringLiteral("Check the package's signature with this public key "
                                                    "(from keygen) before the package itself.")),
            fileOption(signatureOption, QStringLiteral("With --public: the signature (default PKG.sig).")),
            versionNumberOption(minVersionOption,
                                QStringLiteral("With --public: refuse a package signed as a lower version "
                                               "(default 0)."))};
}

QString verifyOptionProblem(const QCommandLineParser &parser)
{
    // --signature and --min-version mean nothing without --public and are refused; then only
    // --min-version's form is checked.
    if (!parser.isSet(publicOption) && (parser.isSet(signatureOption) || parser.isSet(minVersionOption))) {
        return QStringLiteral("--signature and --min-version need --public FILE: a signature is checked with "
                              "its owner's public key");
    }
    return versionProblem(parser, minVersionOption);
}

std::optional<int> checkSignature(const QCommandLineParser &parser, const PackageFile &package,
                                  const QString &oldPath, Console &console)
{
    // Without --public the signature is not checked and its field is null.
    if (!parser.isSet(publicOption)) {
        console.report(QStringLiteral("signature"), QJsonValue());
        return std::nullopt;
    }
    SignatureRequest request;
    request.packagePath = package.path();
    request.oldPath = oldPath;
    request.publicKeyPath = parser.value(publicOption);
    // The signature defaults to the path signaturePathFor gives for the package.
    request.signaturePath =
        parser.isSet(signatureOption) ? parser.value(signatureOption) : signaturePathFor(package.path());
    // An unset --min-version gives empty text, which versionNumber refuses, so the minimum becomes
    // 0.
    request.minimumVersion = versionNumber(parser.value(minVersionOption)).value_or(0);
    // The report is first written with no checks and valid false, so if checkSignature returns an
    // error the JSON still says the signature is not valid.
    QJsonObject report = signatureJson(request.signaturePath, std::nullopt);
    report.insert(QStringLiteral("publicKey"), keyJson(request.publicKeyPath));
    report.insert(QStringLiteral("minimumVersion"), static_cast<qint64>(request.minimumVersion));
    report.insert(QStringLiteral("checks"), QJsonValue());
    report.insert(QStringLiteral("valid"), false);
    console.report(QStringLiteral("signature"), report);
    const Result<SignatureVerification> verified = package.checkSignature(request);
    if (!verified.ok()) {
        return console.error(verified.status());
    }
    const SignatureVerification &verification = verified.value();
    QJsonArray checks;
    // Every check in signatureChecks is listed with a verdict from verdictInOrder against the
    // check that failed, if any.
    for (const SignatureCheck check : signatureChecks) {
        checks.append(QJsonObject{
            {QStringLiteral("name"), signatureCheckName(check)},
            {QStringLiteral("verdict"), verdictName(verdictInOrder(check, verification.failed))}});
    }
    report.insert(QStringLiteral("publicKey"), keyJson(request.publicKeyPath, verification.publicKeyId));
    report.insert(QStringLiteral("statement"),
                  orNull(verification.statement.has_value(),
                         statementJson(verification.statement.value_or(Statement{}))));
    report.insert(QStringLiteral("checks"), checks);
    report.insert(QStringLiteral("valid"), !verification.failed.has_value());
    console.report(QStringLiteral("signature"), report);
    // A failed check stops verify with the error of that check's problem.
    if (verification.failed) {
        return console.error(verification.problem);
    }
    console.line(QStringLiteral("%1: signed as version %2 with key %3; every signature check passed")
                     .arg(request.signaturePath)
                     .arg(verification.statement->version)
                     .arg(keyIdText(verification.statement->keyId)));
    // Nothing returned means the signature passed and verify goes on to check the package itself.
    return std::nullopt;
}

} // namespace signingcommands
