// Signed packages on brenvik-cli, run as a program: keygen's files, the
// refusals of a secret key that others may read, and verify's refusal of
// every kind of bad signature, named by its check, on both kinds of package.

#include "support/clirun.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using clirun::CliRun;

namespace {

// The parts of a signature file: the signed statement, then the signature.
constexpr int statementLength = 76;
// After the 76-byte statement come 140 - 76 = 64 bytes of signature. badSignaturesAreRefused
// checks that every fixture .sig has this length before it damages one.
constexpr int signatureFileLength = 140;
// Every package made in initTestCase is signed as version 5. The minimumAbove row asks verify for
// at least 5 + 1 = 6, so the signed package counts as an older version replayed.
constexpr quint32 signedVersion = 5;

// What a row does to a signed package before verify checks it.
enum class Damage {
    otherKey,          // verified with another owner's public key
    packageBit,        // one bit of the package changed at position
    signatureFileBit,  // one bit of the signature file changed at position
    cutTo,             // the signature file cut to position bytes
    byteAdded,         // a byte added to the signature file
    otherPackagesFile, // the signature file of another package
    minimumAbove,      // a minimum version above the signed one
    missing,           // no signature file
    otherOldImage,     // checked over an old image it was not made for
};

// Converts a Latin-1 literal to QString, so argument lists read like the command line they build.
QString option(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

// Registers Damage with Qt's meta-type system, which QTest::addColumn<Damage> and QFETCH(Damage,
// ...) need to carry the enum through data rows.
Q_DECLARE_METATYPE(Damage)

class TestCliSigning : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any test. It fills m_dir with the images, the key pairs a and b, and four
    // signed packages, and every later test reads those files.
    void initTestCase();
    void signedDiffIsAcceptedOnlyWithItsKey_data();
    void signedDiffIsAcceptedOnlyWithItsKey();
    void signCommandSignsWhatDiffWould_data();
    void signCommandSignsWhatDiffWould();
    void badSignaturesAreRefused_data();
    void badSignaturesAreRefused();
    void keygenNeverReplacesAFile_data();
    void keygenNeverReplacesAFile();
    void secretKeyIsPrivateFromItsCreation();
    void secretKeyOthersMayReadIsRefused_data();
    void secretKeyOthersMayReadIsRefused();
    void damagedKeyFilesAreRefused_data();
    void damagedKeyFilesAreRefused();
    void secretNeverShown();
    void cHeaderHoldsThePublicKey();
    void usageErrors_data();
    void usageErrors();

private:
    // Gives the absolute path of a file in the shared directory. Files that one test writes there
    // stay visible to the tests after it, so tests that reuse a name remove the file first.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString path(const char *name) const { return path(QString::fromLatin1(name)); }
    // Makes key pair NAME.sec and NAME.pub.
    void keygen(const QString &name);
    // The package of kind ("blocks" or "delta") from old.bin to newName,
    // signed with a.sec as signedVersion.
    void signedDiff(const QString &kind, const QString &newName, const QString &packageName);

    // One temporary directory for the whole run, deleted with the test object. initTestCase checks
    // that it was created.
    QTemporaryDir m_dir;
};

// Runs keygen as a child process with absolute paths in m_dir. On a nonzero exit, QVERIFY2 records
// a failure with keygen's stderr as the message.
void TestCliSigning::keygen(const QString &name)
{
    const CliRun run = clirun::run({option("keygen"), option("--secret"), path(name + QStringLiteral(".sec")),
                                    option("--public"), path(name + QStringLiteral(".pub"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());
}

// Passing --sign makes diff write the signature beside the package as packageName + ".sig", and
// the last check relies on that naming. The old image is always old.bin and the key is always
// a.sec.
void TestCliSigning::signedDiff(const QString &kind, const QString &newName, const QString &packageName)
{
    const CliRun run =
        clirun::run({option("diff"), option("--kind"), kind, option("--new"), path(newName), option("--old"),
                     path("old.bin"), option("--output"), path(packageName), option("--sign"), path("a.sec"),
                     option("--version"), QString::number(signedVersion)});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(QFile::exists(path(packageName + QStringLiteral(".sig"))));
}

void TestCliSigning::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Valid header words: the block kind's packages then give their new image
    // exactly, and verify succeeds without --new.
    const QByteArray old = testfiles::withValidHeaderWords(testfiles::pseudoRandom(150000, 7));
    testfiles::write(path("old.bin"), old);
    // new.bin differs from old.bin at offsets 10, 70000 and 149999, that is the start, the middle
    // and the very last byte. Its header words are made valid again after the change.
    testfiles::write(path("new.bin"), testfiles::withValidHeaderWords(
                                          packagebytes::withBytesChanged(old, {10, 70000, 149999})));
    // A second new image with other changes. Its signed packages supply the foreign .sig file for
    // the otherPackagesFile rows.
    testfiles::write(path("other.bin"),
                     testfiles::withValidHeaderWords(packagebytes::withBytesChanged(old, {20000, 140000})));
    // Differs from old.bin at offset 1000 and is not passed through withValidHeaderWords. The
    // otherOldImage rows verify against it and expect old_image to fail.
    testfiles::write(path("other-old.bin"), packagebytes::withBytesChanged(old, {1000}));
    // Key pair a signs every fixture package. Key pair b serves only as another owner's key, which
    // must fail the signing_key check.
    keygen(QStringLiteral("a"));
    keygen(QStringLiteral("b"));
    // For each kind this makes kind.pkg (old to new) and kind-other.pkg (old to other), each with
    // its .sig, e.g. blocks.pkg.sig and delta-other.pkg.sig.
    for (const QString &kind : {QStringLiteral("blocks"), QStringLiteral("delta")}) {
        signedDiff(kind, QStringLiteral("new.bin"), kind + QStringLiteral(".pkg"));
        signedDiff(kind, QStringLiteral("other.bin"), kind + QStringLiteral("-other.pkg"));
    }
}

// One row per package kind. signCommandSignsWhatDiffWould_data reuses these rows.
void TestCliSigning::signedDiffIsAcceptedOnlyWithItsKey_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("blocks") << "blocks";
    QTest::newRow("delta") << "delta";
}

// The same verify command runs twice. With a.pub it must exit 0 and report a valid signature whose
// statement carries version 5 and this kind. With b.pub it must exit 4 and name signing_key as the
// failed check.
void TestCliSigning::signedDiffIsAcceptedOnlyWithItsKey()
{
    QFETCH(QString, kind);
    const QString package = path(kind + QStringLiteral(".pkg"));
    // The list deliberately ends with --public, so each run appends only the key path.
    const QStringList verify = {option("verify"), package,         option("--old"),  path("old.bin"),
                                option("--new"),  path("new.bin"), option("--json"), option("--public")};
    const CliRun own = clirun::run(verify + QStringList{path("a.pub")});
    QVERIFY2(own.exitCode == 0, own.err.constData());
    // If stdout is not JSON or has no "signature" key, this yields an empty object, and the
    // comparisons below then fail instead of crashing.
    const QJsonObject signature =
        QJsonDocument::fromJson(own.out).object().value(option("signature")).toObject();
    QCOMPARE(signature.value(option("valid")).toBool(), true);
    QCOMPARE(signature.value(option("statement")).toObject().value(option("version")).toInt(),
             static_cast<int>(signedVersion));
    QCOMPARE(signature.value(option("statement")).toObject().value(option("kind")).toString(), kind);

    const CliRun other = clirun::run(verify + QStringList{path("b.pub")});
    // Exit code 4 is what every signature refusal in this file expects. Usage and key-file errors
    // expect 2.
    QCOMPARE(other.exitCode, 4);
    QVERIFY2(other.err.contains("signature check signing_key failed"), other.err.constData());
}

void TestCliSigning::signCommandSignsWhatDiffWould_data()
{
    signedDiffIsAcceptedOnlyWithItsKey_data();
}

// Signs the existing package with the same key, version and old image that diff used. Ed25519 is
// deterministic, so the output must equal diff's .sig byte for byte.
void TestCliSigning::signCommandSignsWhatDiffWould()
{
    QFETCH(QString, kind);
    const QString package = path(kind + QStringLiteral(".pkg"));
    const QString signature = path(kind + QStringLiteral("-signed.sig"));
    const CliRun sign = clirun::run({option("sign"), package, option("--secret"), path("a.sec"),
                                     option("--version"), QString::number(signedVersion), option("--old"),
                                     path("old.bin"), option("--output"), signature});
    QVERIFY2(sign.exitCode == 0, sign.err.constData());
    // Ed25519 signs the same statement to the same bytes.
    QCOMPARE(testfiles::read(signature), testfiles::read(package + QStringLiteral(".sig")));

    // A package that is not valid is not signed.
    const QString damaged = path("damaged.pkg");
    // Flips bit 50 of the package. sign must then refuse with exit 4 and must not leave
    // damaged.sig behind, even with a different version of 1.
    testfiles::write(damaged, packagebytes::withBitChanged(testfiles::read(package), 50));
    const CliRun refused =
        clirun::run({option("sign"), damaged, option("--secret"), path("a.sec"), option("--version"),
                     option("1"), option("--old"), path("old.bin"), option("--output"), path("damaged.sig")});
    QCOMPARE(refused.exitCode, 4);
    QVERIFY(!QFile::exists(path("damaged.sig")));
}

void TestCliSigning::badSignaturesAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("check");

    // position is read only by packageBit (-1 meaning the last byte), by signatureFileBit (the
    // byte whose bit is flipped) and by cutTo (the length kept). Other rows ignore it.
    const struct {
        const char *name;
        Damage damage;
        int position;
        const char *check;
    } rows[] = {
        {"another owner's key", Damage::otherKey, 0, "signing_key"},
        {"package, first byte", Damage::packageBit, 0, "signed_package"},
        {"package, byte 40", Damage::packageBit, 40, "signed_package"},
        {"package, last byte", Damage::packageBit, -1, "signed_package"},
        {"statement's magic", Damage::signatureFileBit, 1, "statement_format"},
        {"statement's format version", Damage::signatureFileBit, 7, "statement_format"},
        {"statement's package kind", Damage::signatureFileBit, 9, "statement_format"},
        {"statement's package length", Damage::signatureFileBit, 14, "signature"},
        {"statement's package SHA-256", Damage::signatureFileBit, 30, "signature"},
        {"statement's old image length", Damage::signatureFileBit, 51, "signature"},
        {"statement's old image CRC", Damage::signatureFileBit, 52, "signature"},
        {"statement's new image length", Damage::signatureFileBit, 59, "signature"},
        {"statement's new image CRC", Damage::signatureFileBit, 63, "signature"},
        {"statement's version", Damage::signatureFileBit, 67, "signature"},
        {"statement's key id", Damage::signatureFileBit, 70, "signing_key"},
        {"signature, first byte", Damage::signatureFileBit, statementLength, "signature"},
        {"signature, last byte", Damage::signatureFileBit, signatureFileLength - 1, "signature"},
        {"signature cut by a byte", Damage::cutTo, signatureFileLength - 1, "signature_length"},
        {"signature cut to its statement", Damage::cutTo, statementLength, "signature_length"},
        {"signature file empty", Damage::cutTo, 0, "signature_length"},
        {"a byte added to the signature", Damage::byteAdded, 0, "signature_length"},
        {"the statement and signature of another package", Damage::otherPackagesFile, 0, "signed_package"},
        {"an older version replayed", Damage::minimumAbove, 0, "minimum_version"},
        {"no signature beside the package", Damage::missing, 0, "signature_present"},
        {"another old image", Damage::otherOldImage, 0, "old_image"},
    };
    // 25 rows times 2 kinds gives 50 test rows, named with their kind first, such as "delta:
    // package, byte 40".
    for (const QString &kind : {QStringLiteral("blocks"), QStringLiteral("delta")}) {
        for (const auto &row : rows) {
            QTest::newRow(qPrintable(kind + QStringLiteral(": ") + QLatin1String(row.name)))
                << kind << row.damage << row.position << QString::fromLatin1(row.check);
        }
    }
}

// Copies the fixture package and signature, applies one damage, writes the pair as checked.pkg and
// checked.pkg.sig, and runs verify with --json. It then expects exit 4, the named check failed,
// and the checks in order as passed, then one failed, then the rest not made.
void TestCliSigning::badSignaturesAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(Damage, damage);
    QFETCH(int, position);
    QFETCH(QString, check);
    // Both files are read afresh from the fixtures on every row, so damage from one row never
    // reaches the next.
    QByteArray package = testfiles::read(path(kind + QStringLiteral(".pkg")));
    QByteArray signature = testfiles::read(path(kind + QStringLiteral(".pkg.sig")));
    QCOMPARE(signature.size(), signatureFileLength);
    QString publicKey = path("a.pub");
    QString oldImage = path("old.bin");
    QStringList extra;
    switch (damage) {
    case Damage::otherKey:
        publicKey = path("b.pub");
        break;
    case Damage::packageBit:
        package = packagebytes::withBitChanged(package, position < 0 ? package.size() - 1 : position);
        break;
    case Damage::signatureFileBit:
        signature = packagebytes::withBitChanged(signature, position);
        break;
    case Damage::cutTo:
        // Keeps the first position bytes. A position of 0 still writes an empty .sig file, so that
        // row must fail signature_length, not signature_present.
        signature.truncate(position);
        break;
    case Damage::byteAdded:
        // Makes the file 141 bytes long.
        signature.append('\0');
        break;
    case Damage::otherPackagesFile:
        signature = testfiles::read(path(kind + QStringLiteral("-other.pkg.sig")));
        break;
    case Damage::minimumAbove:
        extra = QStringList{option("--min-version"), QString::number(signedVersion + 1)};
        break;
    case Damage::missing:
        // Nothing to change here; the write of the .sig file below is skipped instead.
        break;
    case Damage::otherOldImage:
        oldImage = path("other-old.bin");
        break;
    }
    const QString checked = path("checked.pkg");
    testfiles::write(checked, package);
    // checked.pkg is reused by every row, so the previous row's .sig is removed first. Without
    // this, the missing row would still find a signature beside the package.
    QFile::remove(checked + QStringLiteral(".sig"));
    if (damage != Damage::missing) {
        testfiles::write(checked + QStringLiteral(".sig"), signature);
    }
    // verify finds the signature by the name checked.pkg.sig. No --new is given, and extra may add
    // --min-version.
    const CliRun run = clirun::run(QStringList{option("verify"), checked, option("--old"), oldImage,
                                               option("--public"), publicKey, option("--json")}
                                   + extra);
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.err.contains(QStringLiteral("signature check %1 failed").arg(check).toLocal8Bit()),
             run.err.constData());
    // Every check before the failed one passed, and none after it was made.
    const QJsonObject report = QJsonDocument::fromJson(run.out).object();
    // The default of true makes a missing "valid" key count as valid, so the comparison fails
    // rather than passing by accident.
    QCOMPARE(report.value(option("valid")).toBool(true), false);
    const QJsonObject signatureReport = report.value(option("signature")).toObject();
    QCOMPARE(signatureReport.value(option("valid")).toBool(true), false);
    // Builds one character per check in report order: 'F' for "failed", otherwise the verdict's
    // first letter. For example, two passed checks, the failed one and two unmade ones give
    // "ppFnn".
    QString verdicts;
    for (const QJsonValue &entry : signatureReport.value(option("checks")).toArray()) {
        const QString name = entry.toObject().value(option("name")).toString();
        const QString verdict = entry.toObject().value(option("verdict")).toString();
        verdicts += verdict == QLatin1String("failed") ? QLatin1Char('F') : verdict.at(0);
        if (name == check) {
            QCOMPARE(verdict, QStringLiteral("failed"));
        }
    }
    // The anchored pattern allows any number of 'p', exactly one 'F', then only 'n'. An empty list
    // fails, and so does a second failure or a check made after the failed one.
    QVERIFY2(QRegularExpression(QStringLiteral("^p*Fn*$")).match(verdicts).hasMatch(), qPrintable(verdicts));
}

void TestCliSigning::keygenNeverReplacesAFile_data()
{
    QTest::addColumn<QString>("existing");
    QTest::newRow("secret key") << "k.sec";
    QTest::newRow("public key") << "k.pub";
    QTest::newRow("C header") << "k.h";
}

// Puts one of keygen's three output names in a fresh folder first. keygen must then exit 2, leave
// that file's content unchanged, and write no other file, not even one of the two it could have
// made.
void TestCliSigning::keygenNeverReplacesAFile()
{
    QFETCH(QString, existing);
    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    testfiles::write(folder.filePath(existing), "an earlier key");
    // The names are relative, so they resolve in folder.path(), which is passed as the working
    // directory.
    const CliRun run = clirun::run({option("keygen"), option("--secret"), option("k.sec"), option("--public"),
                                    option("k.pub"), option("--c-header"), option("k.h")},
                                   folder.path());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("a file is there already"), run.err.constData());
    // QDir::Hidden makes leftover dot-files count too, so any stray temporary file breaks the
    // equality.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{existing});
    QCOMPARE(testfiles::read(folder.filePath(existing)), QByteArray("an earlier key"));
}

// Checks at the system-call level that the secret key file is opened with mode 0600 from the
// start, rather than narrowed after creation.
void TestCliSigning::secretKeyIsPrivateFromItsCreation()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        QSKIP("strace, which shows how the files are created, is not installed");
    }
    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Under umask 0 a file is created with exactly the mode asked for; a
    // mode changed afterwards would show as a chmod.
    const CliRun run = clirun::runScript(
        QStringLiteral(
            "umask 0; exec env ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -o trace.txt "
            "-e trace=open,openat,creat,chmod,fchmod,fchmodat \"$0\" keygen --secret k.sec "
            "--public k.pub"),
        folder.path());
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QByteArray trace = testfiles::read(folder.filePath(QStringLiteral("trace.txt")));
    // Expects the secret to go first to a temporary file named k.sec.brenvik-<8 hex digits>.tmp,
    // opened with exactly these flags in strace's printed order and with mode 0600.
    QVERIFY2(QRegularExpression(QStringLiteral("\"[^\"]*/k\\.sec\\.brenvik-[0-9a-f]{8}\\.tmp\", "
                                               "O_WRONLY\\|O_CREAT\\|O_EXCL\\|O_CLOEXEC, 0600\\)"))
                 .match(QString::fromLatin1(trace))
                 .hasMatch(),
             trace.constData());
    // The substring also matches "fchmod(", so that call is ruled out as well.
    QVERIFY2(!trace.contains("chmod("), trace.constData());
    struct stat status {
    };
    // Under umask 0 the final k.sec must still have mode 0600. The 0777 mask drops the file-type
    // bits from st_mode.
    QCOMPARE(::stat(QFile::encodeName(folder.filePath(QStringLiteral("k.sec"))).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
}

// A row is refused exactly when a group or other bit is set. 0400 and 0600 are accepted; 0640,
// 0604, 0620 and 0644 are refused.
void TestCliSigning::secretKeyOthersMayReadIsRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("refused");
    QTest::newRow("0600, its owner's alone") << 0600 << false;
    QTest::newRow("0400, read-only for its owner") << 0400 << false;
    QTest::newRow("0640, its group may read") << 0640 << true;
    QTest::newRow("0604, anyone may read") << 0604 << true;
    QTest::newRow("0620, its group may write") << 0620 << true;
    QTest::newRow("0644") << 0644 << true;
}

// Gives a copy of a.sec the row's mode and tries both sign and diff --sign with it. Each must
// either exit 0, or exit 2 with a hint naming chmod 600 and the key's path, and its output must
// exist only when accepted.
void TestCliSigning::secretKeyOthersMayReadIsRefused()
{
    QFETCH(int, mode);
    QFETCH(bool, refused);
    const QString secret = path("mode.sec");
    // QFile::copy fails when the target already exists, so the copy from the previous row is
    // removed first.
    QFile::remove(secret);
    QVERIFY(QFile::copy(path("a.sec"), secret));
    QCOMPARE(::chmod(QFile::encodeName(secret).constData(), static_cast<mode_t>(mode)), 0);
    const QString signature = path("mode.sig");
    QFile::remove(signature);
    // This diff gives no --kind, so it makes whatever kind diff uses by default.
    for (const QStringList &command :
         {QStringList{option("sign"), path("blocks.pkg"), option("--secret"), secret, option("--version"),
                      option("1"), option("--old"), path("old.bin"), option("--output"), signature},
          QStringList{option("diff"), option("--new"), path("new.bin"), option("--old"), path("old.bin"),
                      option("--output"), path("mode.pkg"), option("--sign"), secret, option("--version"),
                      option("1")}}) {
        const CliRun run = clirun::run(command);
        QCOMPARE(run.exitCode, refused ? 2 : 0);
        QCOMPARE(run.err.contains(QStringLiteral("chmod 600 \"%1\"").arg(secret).toLocal8Bit()), refused);
    }
    QCOMPARE(QFile::exists(signature), !refused);
    QCOMPARE(QFile::exists(path("mode.pkg")), !refused);
    // Removes diff's output, so the next row can check again that it is absent when refused.
    QFile::remove(path("mode.pkg"));
    QFile::remove(path("mode.pkg.sig"));
}

// Both keys are read from the fixtures made in initTestCase. .pub is 40 bytes (8 bytes before the
// 32-byte key, per cHeaderHoldsThePublicKey), so left(39) is one byte short. Bit 20 lies in the
// bytes 8 to 39 that secretNeverShown treats as the seed.
void TestCliSigning::damagedKeyFilesAreRefused_data()
{
    QTest::addColumn<QString>("keyOption");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QByteArray secret = testfiles::read(path("a.sec"));
    const QByteArray publicKey = testfiles::read(path("a.pub"));
    QTest::newRow("secret key cut short")
        << "--secret" << secret.left(71) << "cannot be used as the secret key";
    QTest::newRow("a public key as the secret key")
        << "--secret" << publicKey << "cannot be used as the secret key";
    QTest::newRow("secret key of another format version")
        << "--secret" << packagebytes::withBitChanged(secret, 7) << "cannot be used as the secret key";
    QTest::newRow("secret key's seed changed") << "--secret" << packagebytes::withBitChanged(secret, 20)
                                               << "its public half does not belong to its seed";
    QTest::newRow("public key cut short")
        << "--public" << publicKey.left(39) << "cannot be used as the public key";
    QTest::newRow("a secret key as the public key")
        << "--public" << secret << "cannot be used as the public key";
}

// Writes the damaged bytes to damaged.key with mode 0600, so the permission check cannot be what
// refuses it. Secret rows use sign and public rows use verify. Each must exit 2 with the row's
// message and leave no damaged.sig.
void TestCliSigning::damagedKeyFilesAreRefused()
{
    QFETCH(QString, keyOption);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    const QString key = path("damaged.key");
    testfiles::write(key, bytes);
    QCOMPARE(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    const QStringList command =
        keyOption == QLatin1String("--secret")
            ? QStringList{option("sign"),      path("blocks.pkg"), option("--secret"), key,
                          option("--version"), option("1"),        option("--old"),    path("old.bin"),
                          option("--output"),  path("damaged.sig")}
            : QStringList{option("verify"), path("blocks.pkg"), option("--old"),
                          path("old.bin"),  option("--public"), key};
    const CliRun run = clirun::run(command);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toLocal8Bit()), run.err.constData());
    QVERIFY(!QFile::exists(path("damaged.sig")));
}

// Collects everything keygen, diff --sign and sign print or write, and checks that no form of the
// secret's bytes appears in it: raw, lower-case hex, upper-case hex or Base64.
void TestCliSigning::secretNeverShown()
{
    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const CliRun made =
        clirun::run({option("keygen"), option("--secret"), option("s.sec"), option("--public"),
                     option("s.pub"), option("--c-header"), option("s.h"), option("--json")},
                    folder.path());
    QCOMPARE(made.exitCode, 0);
    // The seed, and the secret key file's 64 key bytes, in every form a
    // message or report could carry them.
    const QByteArray keyBytes = testfiles::read(folder.filePath(QStringLiteral("s.sec"))).mid(8, 32);
    QCOMPARE(keyBytes.size(), 32);
    const QList<QByteArray> forms = {keyBytes, keyBytes.toHex(), keyBytes.toHex().toUpper(),
                                     keyBytes.toBase64()};
    QByteArray shown = made.out + made.err + testfiles::read(folder.filePath(QStringLiteral("s.h")))
                       + testfiles::read(folder.filePath(QStringLiteral("s.pub")));
    const QStringList images = {option("--new"), path("new.bin"), option("--old"), path("old.bin")};
    // The package, manifest and signature names are relative to folder. The images are absolute
    // paths in m_dir.
    const QList<QStringList> runs = {
        QStringList{option("diff"), option("--json"), option("--output"), option("p.pkg"),
                    option("--manifest"), option("p.json"), option("--sign"), option("s.sec"),
                    option("--version"), option("2")}
            + images,
        {option("sign"), option("p.pkg"), option("--secret"), option("s.sec"), option("--version"),
         option("2"), option("--old"), path("old.bin"), option("--output"), option("again.sig")},
        {option("sign"), option("p.pkg"), option("--secret"), option("s.sec"), option("--version"),
         option("x"), option("--old"), path("old.bin"), option("--output"), option("again.sig"),
         option("--json")},
    };
    // The last run's version "x" is not a whole number, so it exits 2. Its error text is gathered
    // too, which is why 2 is accepted alongside 0.
    for (const QStringList &arguments : runs) {
        const CliRun run = clirun::run(arguments, folder.path());
        QVERIFY(run.exitCode == 0 || run.exitCode == 2);
        shown += run.out + run.err;
    }
    shown += testfiles::read(folder.filePath(QStringLiteral("p.json")));
    // Written by the first run's --sign beside p.pkg.
    shown += testfiles::read(folder.filePath(QStringLiteral("p.pkg.sig")));
    for (const QByteArray &form : forms) {
        QVERIFY2(!shown.contains(form), form.constData());
    }
}

// Checks that keygen's C header holds the public key and its 8-byte id, and that keygen prints the
// id in hex on stdout.
void TestCliSigning::cHeaderHoldsThePublicKey()
{
    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const CliRun made =
        clirun::run({option("keygen"), option("--secret"), option("c.sec"), option("--public"),
                     option("c.pub"), option("--c-header"), option("c.h")},
                    folder.path());
    QCOMPARE(made.exitCode, 0);
    const QString header = QString::fromLatin1(testfiles::read(folder.filePath(QStringLiteral("c.h"))));
    // The bytes of each array, in order.
    const auto arrayBytes = [&header](const QString &name) {
        const QRegularExpressionMatch array =
            QRegularExpression(
                QStringLiteral("static const uint8_t %1\\[(\\d+)\\] = \\{([^}]*)\\};").arg(name))
                .match(header);
        QByteArray bytes;
        QRegularExpressionMatchIterator byte =
            QRegularExpression(QStringLiteral("0x([0-9a-f]{2})")).globalMatch(array.captured(2));
        while (byte.hasNext()) {
            bytes.append(static_cast<char>(byte.next().captured(1).toUInt(nullptr, 16)));
        }
        return array.captured(1).toInt() == bytes.size() ? bytes : QByteArray();
    };
    // Skips the first 8 bytes of the .pub file; the 32 that remain are the raw public key.
    const QByteArray publicKey = testfiles::read(folder.filePath(QStringLiteral("c.pub"))).mid(8);
    QCOMPARE(publicKey.size(), 32);
    QCOMPARE(arrayBytes(QStringLiteral("brenvik_public_key")), publicKey);
    // The key id is the first 8 bytes of the SHA-256 of those 32 key bytes.
    QCOMPARE(arrayBytes(QStringLiteral("brenvik_public_key_id")),
             QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(8));
    QVERIFY2(
        made.out.contains(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(8).toHex()),
        made.out.constData());
}

void TestCliSigning::usageErrors_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("message");
    // Commands are plain strings, split on spaces in usageErrors. Relative names resolve in m_dir,
    // where blocks.pkg, a.sec and old.bin exist.
    const QString diff = QStringLiteral("diff --new new.bin --old old.bin --output u.pkg ");
    const QString sign = QStringLiteral("sign blocks.pkg --secret a.sec --old old.bin --output u.sig ");
    QTest::newRow("diff --sign without --version")
        << diff + QStringLiteral("--sign a.sec") << "needs --version";
    QTest::newRow("diff --version without --sign")
        << diff + QStringLiteral("--version 3") << "give it with --sign";
    QTest::newRow("sign without --version") << sign << "sign needs --version";
    QTest::newRow("version not a number") << sign + QStringLiteral("--version v3") << "whole number";
    // 4294967296 is 2^32, one more than the largest quint32.
    QTest::newRow("version too large") << sign + QStringLiteral("--version 4294967296") << "whole number";
    QTest::newRow("negative version") << sign + QStringLiteral("--version -1") << "whole number";
    QTest::newRow("sign without --old")
        << QStringLiteral("sign blocks.pkg --secret a.sec --version 1 --output u.sig") << "sign needs --old";
    QTest::newRow("signature over its package")
        << QStringLiteral("sign blocks.pkg --secret a.sec --old old.bin --version 1 --output blocks.pkg")
        << "names the same file as the package";
    QTest::newRow("signature over the secret key")
        << QStringLiteral("sign blocks.pkg --secret a.sec --old old.bin --version 1 --output a.sec")
        << "names the same file as the secret key";
    QTest::newRow("verify --signature without --public")
        << QStringLiteral("verify blocks.pkg --old old.bin --signature blocks.pkg.sig") << "need --public";
    QTest::newRow("verify --min-version without --public")
        << QStringLiteral("verify blocks.pkg --old old.bin --min-version 2") << "need --public";
    QTest::newRow("keygen without --public")
        << QStringLiteral("keygen --secret u.sec") << "keygen needs --public";
    // Both options name u.key, and this must be refused before anything is written.
    QTest::newRow("keygen, both keys one file")
        << QStringLiteral("keygen --secret u.key --public u.key") << "names the same file as the secret key";
}

// Every row must exit 2 with its message and leave m_dir's file list unchanged, so no usage error
// creates or removes a file.
void TestCliSigning::usageErrors()
{
    QFETCH(QString, arguments);
    QFETCH(QString, message);
    // entryList sorts by name by default, so the two lists compare in the same order.
    const QStringList before = QDir(m_dir.path()).entryList(QDir::Files);
    const CliRun run = clirun::run(arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts), m_dir.path());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toLocal8Bit()), run.err.constData());
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), before);
}

// Supplies main() with a QCoreApplication. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCliSigning)
#include "tst_cli_signing.moc"
