/*
 * Makes, stores and reads Ed25519 keys with libsodium. A key file is an 8-byte header (a 4-byte
 * magic and a big-endian format version) followed by the key. The secret file holds libsodium's
 * 64-byte secret form, the seed then the public key; the public file holds the 32-byte public key.
 * Reading checks the exact size and header, and for a secret key also its permission bits and that
 * the stored public half belongs to the seed. makeKeyFiles checks all paths apart, opens every
 * output, and writes and reads back each. Only then does it let them all replace their targets.
 */
#include "signing/keys.h"

#include "common/bigendian.h"
#include "files/filekind.h"
#include "files/outputfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace brenvik::signing {

namespace {

// The key files' layouts (docs/FORMAT.md): a magic, a format version, then the key.
constexpr uchar secretKeyMagic[4] = {'B', 'R', 'N', 'K'};
constexpr uchar publicKeyMagic[4] = {'B', 'R', 'N', 'P'};
constexpr quint32 keyFileVersion = 1;
constexpr std::size_t keyFileHeaderBytes = 8;
// Secret key file: 8 + 32 + 32 = 72 bytes; public key file: 8 + 32 = 40 bytes.
constexpr std::size_t secretKeyFileBytes = keyFileHeaderBytes + seedBytes + publicKeyBytes;
constexpr std::size_t publicKeyFileBytesCount = keyFileHeaderBytes + publicKeyBytes;

// These equalities let the arrays be copied straight to and from libsodium's buffers with no
// conversion.
static_assert(crypto_sign_PUBLICKEYBYTES == publicKeyBytes && crypto_sign_SEEDBYTES == seedBytes
                  && crypto_sign_SECRETKEYBYTES == seedBytes + publicKeyBytes
                  && crypto_sign_BYTES == signatureBytes,
              "the key files hold libsodium's Ed25519 keys as they are");

Status cryptoReady()
{
    // sodium_init returns 0 on its first success and 1 when already done, so only a negative
    // result fails and calling it before each use costs nothing.
    if (sodium_init() < 0) {
        return Status::failure(coreText("The cryptography library (libsodium) cannot start."));
    }
    return Status::success();
}

void putKeyFileHeader(uchar *bytes, const uchar (&magic)[4])
{
    std::copy(std::begin(magic), std::end(magic), bytes);
    // The version takes bytes 4 to 7, written big-endian.
    putBigEndian32(bytes + 4, keyFileVersion);
}

bool hasKeyFileHeader(const uchar *bytes, const uchar (&magic)[4])
{
    // bytes must hold at least 8 bytes; the readers only call this after readKeyFile has filled an
    // array of the exact file length.
    return std::equal(std::begin(magic), std::end(magic), bytes)
           && getBigEndian32(bytes + 4) == keyFileVersion;
}

Status notAKeyFile(const QString &path, const QString &description, std::size_t expectedLength)
{
    return Status::failure(
        coreText("\"%1\" cannot be used as %2: it is not such a file of brenvik-cli keygen, "
                 "which is %3 bytes long and starts with its magic and format version 1.")
            .arg(path, description)
            .arg(expectedLength),
        FailureKind::badRequest);
}

// Reads a whole key file of exactly length bytes into bytes, through no
// buffer but bytes; a file of another length is not a key file. Refuses
// (where the system has permission bits) a file that others than its owner
// may read or change, when privateOnly.
Status readKeyFile(const QString &path, const QString &description, uchar *bytes, std::size_t length,
                   bool privateOnly)
{
    QFile file(path);
    // Unbuffered, so the key's bytes pass through no buffer of QFile's on their way into the
    // caller's array.
    const Status opened = openInputFile(file, description, QIODevice::Unbuffered);
    if (!opened.ok()) {
        return opened;
    }
#if defined(Q_OS_UNIX)
    struct stat status {
    };
    // fstat is asked about the handle already open, so the file checked is the one read. If fstat
    // fails, the check is skipped. For example, mode 0644 has group and other read bits, so it is
    // refused and shown as "0644"; 0600 passes.
    if (privateOnly && ::fstat(file.handle(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return Status::failure(
            coreText("The secret key \"%1\" may be read or changed by others than its owner (its mode is "
                     "%2). Make it its owner's alone with: chmod 600 \"%1\" (and think of who may have "
                     "read it meanwhile).")
                .arg(path, QStringLiteral("0%1").arg(status.st_mode & 0777, 3, 8, QLatin1Char('0'))),
            FailureKind::badRequest);
    }
#else
    Q_UNUSED(privateOnly)
#endif
    if (file.size() != static_cast<qint64>(length)) {
        return notAKeyFile(path, description, length);
    }
    const qint64 got = file.read(reinterpret_cast<char *>(bytes), static_cast<qint64>(length));
    // A negative count is a read error; a short count means the file shrank after its size was
    // checked.
    if (got != static_cast<qint64>(length)) {
        return Status::failure(
            coreText("Cannot read %1 \"%2\" whole: %3.")
                .arg(description, path,
                     got < 0 ? file.errorString() : coreText("it changed while it was read")));
    }
    return Status::success();
}

QString byteList(const uchar *bytes, std::size_t length)
{
    QStringList items;
    // Each byte becomes "0x" and two lower-case hex digits, and the items are then laid out eight
    // to a line. A 32-byte key gives four lines and an 8-byte id gives one, each indented four
    // spaces and ending with a comma.
    for (std::size_t index = 0; index < length; ++index) {
        items.append(QStringLiteral("0x%1").arg(static_cast<uint>(bytes[index]), 2, 16, QLatin1Char('0')));
    }
    QString lines;
    constexpr int itemsPerLine = 8;
    for (int first = 0; first < items.size(); first += itemsPerLine) {
        lines += QStringLiteral("    ") + items.mid(first, itemsPerLine).join(QStringLiteral(", "))
                 + QStringLiteral(",\n");
    }
    return lines;
}

} // namespace

KeyId keyIdOf(const PublicKey &key)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size())),
        QCryptographicHash::Sha256);
    KeyId id{};
    // Only the first 8 of SHA-256's 32 bytes are kept.
    std::copy_n(digest.constData(), id.size(), id.begin());
    return id;
}

QString keyIdText(const KeyId &id)
{
    // toHex gives two lower-case digits per byte, 16 for an id.
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char *>(id.data()), static_cast<int>(id.size()))
            .toHex());
}

SecretKey SecretKey::generate()
{
    std::array<uchar, seedBytes> seed{};
    randombytes_buf(seed.data(), seed.size());
    SecretKey key = fromSeed(seed.data());
    // The seed is wiped here; the key keeps its copy inside m_secret.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SecretKey SecretKey::fromSeed(const uchar *seed)
{
    SecretKey key;
    // libsodium fills both arrays from the seed, and m_secret ends with the same 32 public bytes
    // as m_publicKey.
    crypto_sign_seed_keypair(key.m_publicKey.data(), key.m_secret.data(), seed);
    return key;
}

SecretKey::~SecretKey()
{
    sodium_memzero(m_secret.data(), m_secret.size());
}

// The secret bytes are copied and the source's copy wiped, so a moved-from key holds no secret;
// its destructor then wipes zeros again.
SecretKey::SecretKey(SecretKey &&other) noexcept : m_secret(other.m_secret), m_publicKey(other.m_publicKey)
{
    sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

Signature SecretKey::sign(const uchar *message, std::size_t length) const
{
    Signature signature{};
    // The signature's length is always signatureBytes, so libsodium is not asked to report it.
    crypto_sign_detached(signature.data(), nullptr, message, length, m_secret.data());
    return signature;
}

Status SecretKey::writeFile(OutputFile &output) const
{
    std::array<uchar, secretKeyFileBytes> bytes{};
    putKeyFileHeader(bytes.data(), secretKeyMagic);
    // The whole 64-byte secret form is stored, so reading the file can check the public half
    // against the seed.
    std::copy(m_secret.begin(), m_secret.end(), bytes.begin() + keyFileHeaderBytes);
    const Status written = output.writeWholeAndReadBack(bytes.data(), static_cast<qint64>(bytes.size()));
    // The file image holds the secret, so it is wiped whether or not the write succeeded.
    sodium_memzero(bytes.data(), bytes.size());
    return written;
}

QByteArray publicKeyFileBytes(const PublicKey &key)
{
    QByteArray bytes(static_cast<int>(publicKeyFileBytesCount), '\0');
    auto *data = reinterpret_cast<uchar *>(bytes.data());
    putKeyFileHeader(data, publicKeyMagic);
    std::copy(key.begin(), key.end(), data + keyFileHeaderBytes);
    return bytes;
}

QByteArray publicKeyCHeader(const PublicKey &key)
{
    const KeyId id = keyIdOf(key);
    return QStringLiteral(
               "/* The public key that signs Brenvik packages for this device (brenvik-cli keygen).\n"
               " * Its id, the first 8 bytes of the key's SHA-256, is %1. */\n"
               "#ifndef BRENVIK_PUBLIC_KEY_H\n"
               "#define BRENVIK_PUBLIC_KEY_H\n\n"
               "#include <stdint.h>\n\n"
               "static const uint8_t brenvik_public_key[32] = {\n%2};\n\n"
               "static const uint8_t brenvik_public_key_id[8] = {\n%3};\n\n"
               "#endif\n")
        .arg(keyIdText(id), byteList(key.data(), key.size()), byteList(id.data(), id.size()))
        .toLatin1();
}

Result<SecretKey> readSecretKeyFile(const QString &path)
{
    // The status is chained rather than returned early, so the wipe of bytes below runs on every
    // path once bytes exists.
    Status status = cryptoReady();
    std::array<uchar, secretKeyFileBytes> bytes{};
    if (status.ok()) {
        status = readKeyFile(path, coreText("the secret key"), bytes.data(), bytes.size(), true);
    }
    if (status.ok() && !hasKeyFileHeader(bytes.data(), secretKeyMagic)) {
        status = notAKeyFile(path, coreText("the secret key"), secretKeyFileBytes);
    }
    std::optional<SecretKey> key;
    if (status.ok()) {
        // The key is rebuilt from the seed alone; the stored public half is only compared with the
        // rebuilt one.
        key.emplace(SecretKey::fromSeed(bytes.data() + keyFileHeaderBytes));
        const uchar *storedPublic = bytes.data() + keyFileHeaderBytes + seedBytes;
        if (!std::equal(key->publicKey().begin(), key->publicKey().end(), storedPublic)) {
            status = Status::failure(coreText("The secret key \"%1\" is damaged: its public half does not "
                                              "belong to its seed.")
                                         .arg(path),
                                     FailureKind::badRequest);
        }
    }
    sodium_memzero(bytes.data(), bytes.size());
    if (!status.ok()) {
        return status;
    }
    // The move is needed because SecretKey cannot be copied; the optional holds a key whenever
    // status is ok.
    return std::move(*key);
}

Result<PublicKey> readPublicKeyFile(const QString &path)
{
    Status status = cryptoReady();
    std::array<uchar, publicKeyFileBytesCount> bytes{};
    if (status.ok()) {
        status = readKeyFile(path, coreText("the public key"), bytes.data(), bytes.size(), false);
    }
    if (status.ok() && !hasKeyFileHeader(bytes.data(), publicKeyMagic)) {
        status = notAKeyFile(path, coreText("the public key"), publicKeyFileBytesCount);
    }
    if (!status.ok()) {
        return status;
    }
    PublicKey key{};
    // The header was checked above, so the 32 bytes after it are the key.
    std::copy_n(bytes.begin() + keyFileHeaderBytes, key.size(), key.begin());
    return key;
}

Result<PublicKey> makeKeyFiles(const KeyFilesRequest &request)
{
    // The secret key's output is createPrivate, so it is its owner's alone from the start; the
    // others are createOnly.
    OutputFile secret(request.secretPath, coreText("the secret key"), TargetRule::createPrivate);
    OutputFile publicKey(request.publicPath, coreText("the public key"), TargetRule::createOnly);
    std::optional<OutputFile> cHeader;
    std::vector<OutputFile *> outputs = {&secret, &publicKey};
    if (!request.cHeaderPath.isEmpty()) {
        cHeader.emplace(request.cHeaderPath, coreText("the C header"), TargetRule::createOnly);
        outputs.push_back(&*cHeader);
    }
    Status status = cryptoReady();
    // Each pair is checked once: with three outputs, index 1 against 0, then 2 against 0 and 1.
    for (std::size_t index = 0; status.ok() && index < outputs.size(); ++index) {
        for (std::size_t other = 0; status.ok() && other < index; ++other) {
            status = checkOutputApart(outputs[index]->targetPath(), outputs[index]->description(),
                                      outputs[other]->targetPath(), outputs[other]->description());
        }
    }
    // All temporary files are created before any key exists, so a path that cannot be opened stops
    // the run with no key made.
    for (OutputFile *output : outputs) {
        if (status.ok()) {
            status = output->open();
        }
    }
    if (!status.ok()) {
        return status;
    }
    const SecretKey key = SecretKey::generate();
    status = key.writeFile(secret);
    const QByteArray publicBytes = publicKeyFileBytes(key.publicKey());
    if (status.ok()) {
        status = publicKey.writeWholeAndReadBack(publicBytes.constData(), publicBytes.size());
    }
    if (status.ok() && cHeader) {
        const QByteArray header = publicKeyCHeader(key.publicKey());
        status = cHeader->writeWholeAndReadBack(header.constData(), header.size());
    }
    if (status.ok()) {
        // Targets are replaced only after every file was written and read back, so a failure
        // before this call leaves no key files behind.
        status = replaceTargets(outputs);
    }
    if (!status.ok()) {
        return status;
    }
    return key.publicKey();
}

} // namespace brenvik::signing
