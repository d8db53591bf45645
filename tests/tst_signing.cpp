// Signed packages in the core: Ed25519 keys as RFC 8032 gives them, the
// statement laid out byte by byte as the format says, and a signature check
// that refuses one changed bit anywhere in the signature file or the package,
// on packages the core's own runs signed.

#include "blocks/diffrun.h"
#include "delta/deltafiles.h"
#include "kinds/packagefile.h"
#include "signing/keys.h"
#include "signing/statement.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/recordingobserver.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

using namespace brenvik;
using namespace brenvik::signing;

namespace {

// The SigningRequest for both runs in initTestCase carries this version number.
constexpr quint32 signedVersion = 9;

// This copies raw bytes into a QByteArray so they can be compared and printed as hex.
QByteArray bytesOf(const uchar *data, std::size_t length)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(length));
}

template <std::size_t length>
QByteArray bytesOf(const std::array<uchar, length> &array)
{
    return bytesOf(array.data(), array.size());
}

// The check a changed bit of the signature file at position fails: the
// statement's magic, format version and package kind are read first, its key
// id next, and every other byte is covered by the signature.
SignatureCheck checkOfSignatureFileByte(int position)
{
    // From statementLayout's layout: bytes 0–11 hold the magic, format version and kind. Then come
    // the length (12–15), the SHA-256 (16–47), the two images (48–63) and the version (64–67). The
    // key id follows at 68–75.
    if (position < 12) {
        return SignatureCheck::statementFormat;
    }
    if (position >= 68 && position < 76) {
        return SignatureCheck::signingKey;
    }
    return SignatureCheck::signature;
}

} // namespace

class TestSigning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keysFollowRfc8032();
    void statementLayout();
    void everyBitOfTheSignatureFileIsChecked_data();
    void everyBitOfTheSignatureFileIsChecked();
    void everyBitOfThePackageIsChecked_data();
    void everyBitOfThePackageIsChecked();

private:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // Checks package with the signature bytes and a.pub; the check that failed.
    std::optional<SignatureCheck> failedCheck(const QByteArray &package, const QByteArray &signature);

    QTemporaryDir m_dir;
};

void TestSigning::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Both images carry valid header words. The new image is the old one's first 5500 bytes with
    // bytes 30 and 5000 changed.
    const QByteArray old = testfiles::withValidHeaderWords(testfiles::pseudoRandom(6000, 31));
    testfiles::write(path("old.bin"), old);
    testfiles::write(path("new.bin"), testfiles::withValidHeaderWords(
                                          packagebytes::withBytesChanged(old.left(5500), {30, 5000})));
    // Only the secret and public key paths are given; the third path is left empty.
    const Result<PublicKey> made = makeKeyFiles({path("a.sec"), path("a.pub"), QString()});
    QVERIFY2(made.ok(), qPrintable(made.message()));
    // Both kinds of package are signed with the same key and version, so both tests below can
    // check them against a.pub.
    const SigningRequest signing{path("a.sec"), signedVersion};

    DiffRequest blocks;
    blocks.newPath = path("new.bin");
    blocks.oldPath = path("old.bin");
    blocks.packagePath = path("blocks.pkg");
    blocks.blockSize = 4096;
    blocks.signing = signing;
    RecordingObserver observer;
    const Result<DiffOutcome> blockRun = DiffRun(blocks, observer).execute();
    // A statement in the outcome shows that the block run signed its package.
    QVERIFY2(blockRun.ok() && blockRun.value().statement, qPrintable(blockRun.message()));

    delta::DeltaRequest deltaKind;
    deltaKind.newPath = blocks.newPath;
    deltaKind.oldPath = blocks.oldPath;
    deltaKind.packagePath = path("delta.pkg");
    deltaKind.signing = signing;
    const Result<delta::DeltaMade> deltaRun = delta::makeDeltaPackage(deltaKind, observer);
    // The delta run must also produce a signed package, which the per-bit tests use as their
    // second data row.
    QVERIFY2(deltaRun.ok() && deltaRun.value().statement, qPrintable(deltaRun.message()));
}

void TestSigning::keysFollowRfc8032()
{
    // RFC 8032, section 7.1, test 1: the empty message.
    const QByteArray seed =
        QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // fromSeed reads the seed from this 32-byte buffer.
    const SecretKey key = SecretKey::fromSeed(reinterpret_cast<const uchar *>(seed.constData()));
    QCOMPARE(bytesOf(key.publicKey()).toHex(),
             QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // A null pointer with length 0 signs the empty message.
    QCOMPARE(bytesOf(key.sign(nullptr, 0)).toHex(),
             QByteArray("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                        "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    // The key id: the first 8 bytes of the public key's SHA-256.
    QCOMPARE(
        keyIdText(keyIdOf(key.publicKey())),
        QString::fromLatin1(
            QCryptographicHash::hash(bytesOf(key.publicKey()), QCryptographicHash::Sha256).left(8).toHex()));
}

void TestSigning::statementLayout()
{
    Statement statement;
    statement.kind = PackageKind::delta;
    statement.packageLength = 0x01020304;
    // Each hash byte gets its own value, 0xA0 plus its index, so a misplaced or reversed field
    // would show in the hex.
    for (std::size_t index = 0; index < statement.packageSha256.size(); ++index) {
        statement.packageSha256[index] = static_cast<uchar>(0xA0 + index);
    }
    statement.oldImage = {0x11121314, 0x21222324};
    statement.newImage = {0x31323334, 0x41424344};
    statement.version = 0x51525354;
    statement.keyId = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};

    // Laid out by hand, field by field, as docs/FORMAT.md lists them.
    QByteArray expected = QByteArray("BRNS") + QByteArray::fromHex("00000001") + QByteArray("BRND")
                          + QByteArray::fromHex("01020304") + bytesOf(statement.packageSha256);
    expected += QByteArray::fromHex("11121314"
                                    "21222324"
                                    "31323334"
                                    "41424344"
                                    "51525354");
    expected += QByteArray::fromHex("6162636465666768");
    // 4 + 4 + 4 + 4 + 32 + 20 + 8 = 76 bytes.
    QCOMPARE(expected.size(), static_cast<int>(statementBytes));
    const StatementBytes encoded = encodeStatement(statement);
    QCOMPARE(bytesOf(encoded).toHex(), expected.toHex());

    QString problem;
    const std::optional<Statement> decoded = decodeStatement(encoded.data(), &problem);
    QVERIFY2(decoded, qPrintable(problem));
    // Decoding and then re-encoding must give back the same bytes.
    QCOMPARE(bytesOf(encodeStatement(*decoded)), bytesOf(encoded));
}

std::optional<SignatureCheck> TestSigning::failedCheck(const QByteArray &package, const QByteArray &signature)
{
    // Both files are rewritten under fixed names on every call, so each check sees only the bytes
    // passed in.
    testfiles::write(path("checked.pkg"), package);
    testfiles::write(path("checked.sig"), signature);
    SignatureRequest request;
    request.packagePath = path("checked.pkg");
    request.oldPath = path("old.bin");
    request.signaturePath = path("checked.sig");
    request.publicKeyPath = path("a.pub");
    const Result<SignatureVerification> verified = verifySignatureFiles(request);
    // If the check could not run at all, the warning is printed and "present" is returned. That
    // result matches no expected value in the callers, so the test fails.
    if (!verified.ok()) {
        qWarning("%s", qPrintable(verified.message()));
        return SignatureCheck::present;
    }
    // An empty optional means every check passed.
    return verified.value().failed;
}

void TestSigning::everyBitOfTheSignatureFileIsChecked_data()
{
    QTest::addColumn<QString>("package");
    QTest::newRow("blocks") << "blocks.pkg";
    QTest::newRow("delta") << "delta.pkg";
}

void TestSigning::everyBitOfTheSignatureFileIsChecked()
{
    QFETCH(QString, package);
    const QByteArray packageBytes = testfiles::read(m_dir.filePath(package));
    const QByteArray signature = testfiles::read(m_dir.filePath(package + QStringLiteral(".sig")));
    // The signature file must have exactly the expected length.
    QCOMPARE(signature.size(), static_cast<int>(signatureFileBytes));
    // The unchanged files must pass before any change is tried.
    QCOMPARE(failedCheck(packageBytes, signature), std::nullopt);
    // One bit is changed at each byte position in turn. Each change must fail exactly the check
    // that checkOfSignatureFileByte gives for that position.
    for (int position = 0; position < signature.size(); ++position) {
        const std::optional<SignatureCheck> failed =
            failedCheck(packageBytes, packagebytes::withBitChanged(signature, position));
        QVERIFY2(failed == checkOfSignatureFileByte(position),
                 qPrintable(QStringLiteral("byte %1: %2")
                                .arg(position)
                                .arg(failed ? signatureCheckName(*failed) : QStringLiteral("accepted"))));
    }
}

void TestSigning::everyBitOfThePackageIsChecked_data()
{
    // Both tests use the same two packages as data rows.
    everyBitOfTheSignatureFileIsChecked_data();
}

void TestSigning::everyBitOfThePackageIsChecked()
{
    QFETCH(QString, package);
    const QByteArray packageBytes = testfiles::read(m_dir.filePath(package));
    const QByteArray signature = testfiles::read(m_dir.filePath(package + QStringLiteral(".sig")));
    // Each byte of the package is changed in turn against the same signature. Every change must
    // fail as an unsigned package, whatever its position.
    for (int position = 0; position < packageBytes.size(); ++position) {
        const std::optional<SignatureCheck> failed =
            failedCheck(packagebytes::withBitChanged(packageBytes, position), signature);
        QVERIFY2(failed == SignatureCheck::signedPackage,
                 qPrintable(QStringLiteral("byte %1").arg(position)));
    }
}

QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
