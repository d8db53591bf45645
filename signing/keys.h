#pragma once

#include "common/status.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>

namespace brenvik {
class OutputFile;
}

namespace brenvik::signing {

constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t seedBytes = 32;
constexpr std::size_t keyIdBytes = 8;
constexpr std::size_t signatureBytes = 64;

using PublicKey = std::array<uchar, publicKeyBytes>;
using KeyId = std::array<uchar, keyIdBytes>;
using Signature = std::array<uchar, signatureBytes>;

// The id of a public key: the first 8 bytes of its SHA-256.
[[nodiscard]] KeyId keyIdOf(const PublicKey &key);

// An id as 16 lower-case hexadecimal digits.
[[nodiscard]] QString keyIdText(const KeyId &id);

// An Ed25519 secret key in memory. Its bytes are wiped when it goes, and
// never leave it but as a signature or in a secret key file.
class SecretKey
{
public:
    // A new key from the system's random source.
    [[nodiscard]] static SecretKey generate();
    // The key of a 32-byte seed.
    [[nodiscard]] static SecretKey fromSeed(const uchar *seed);

    ~SecretKey();
    SecretKey(SecretKey &&other) noexcept;
    SecretKey &operator=(SecretKey &&other) = delete;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;

    const PublicKey &publicKey() const { return m_publicKey; }
    // The Ed25519 signature of length bytes at message.
    [[nodiscard]] Signature sign(const uchar *message, std::size_t length) const;
    // Writes the secret key file's bytes (see docs/FORMAT.md) to output,
    // which must be createPrivate; finishes it and reads it back.
    [[nodiscard]] Status writeFile(OutputFile &output) const;

private:
    SecretKey() = default;

    // libsodium's form: the seed, then the public key.
    std::array<uchar, seedBytes + publicKeyBytes> m_secret{};
    PublicKey m_publicKey{};
};

// The public key file's bytes (see docs/FORMAT.md).
[[nodiscard]] QByteArray publicKeyFileBytes(const PublicKey &key);

// The public key as a C header a bootloader includes: the key's 32 bytes and
// its id, as constant arrays.
[[nodiscard]] QByteArray publicKeyCHeader(const PublicKey &key);

// Reads a secret key file. Refuses, as a bad request, a file that others than
// its owner may read or change (by its permission bits, which root ignores
// but a key's owner relies on), saying how to fix it; and a file that is not
// a whole secret key of this format, or whose public half does not belong to
// its seed. The file's bytes are wiped from memory once read.
[[nodiscard]] Result<SecretKey> readSecretKeyFile(const QString &path);

// Reads a public key file; a file that is not one is a bad request.
[[nodiscard]] Result<PublicKey> readPublicKeyFile(const QString &path);

// The files keygen writes; cHeaderPath empty for none.
struct KeyFilesRequest {
    QString secretPath;
    QString publicPath;
    QString cHeaderPath;
};

// Makes a key pair and writes its files, each new (a file at any of the paths
// is refused, as a bad request, before anything is written), the secret key
// readable by its owner alone from the moment it exists. All are written and
// read back before the first takes its name. Returns the public key.
[[nodiscard]] Result<PublicKey> makeKeyFiles(const KeyFilesRequest &request);

} // namespace brenvik::signing
