/*
 * Encodes and decodes the fixed-size signed statement, with every field at a fixed offset and
 * every integer big-endian. encodeStatement writes each field from a zeroed buffer.
 * decodeStatement checks the magic, the format version 1 and the package kind magic, in that
 * order, before filling a Statement, and puts the reason in problem when one fails. Both use the
 * same offset table, so a decoded statement gives back the same bytes when encoded again.
 */
#include "signing/statement.h"

#include "common/bigendian.h"
#include "common/packagekind.h"

#include <algorithm>

namespace brenvik::signing {

namespace {

// Where each field of a statement lies (docs/FORMAT.md).
constexpr std::array<uchar, 4> statementMagic = {'B', 'R', 'N', 'S'};
// Always written by encodeStatement. decodeStatement refuses any other value.
constexpr quint32 statementVersion = 1;
constexpr std::size_t versionOffset = 4;
constexpr std::size_t packageMagicOffset = 8;
constexpr std::size_t packageLengthOffset = 12;
constexpr std::size_t packageSha256Offset = 16;
// The package SHA-256 fills bytes 16 to 47, so the old image's length starts at 48.
constexpr std::size_t oldLengthOffset = 48;
constexpr std::size_t oldCrcOffset = 52;
constexpr std::size_t newLengthOffset = 56;
constexpr std::size_t newCrcOffset = 60;
constexpr std::size_t releaseVersionOffset = 64;
// The key id runs from 68 to the end at 76. The static_assert below fixes keyIdBytes at 8.
constexpr std::size_t keyIdOffset = 68;
static_assert(keyIdOffset + keyIdBytes == statementBytes, "the key id ends the statement");

} // namespace

StatementBytes encodeStatement(const Statement &statement)
{
    StatementBytes bytes{};
    std::copy(statementMagic.begin(), statementMagic.end(), bytes.begin());
    putBigEndian32(bytes.data() + versionOffset, statementVersion);
    const PackageMagic &kindMagic = magicOf(statement.kind);
    std::copy(kindMagic.begin(), kindMagic.end(), bytes.begin() + packageMagicOffset);
    putBigEndian32(bytes.data() + packageLengthOffset, statement.packageLength);
    std::copy(statement.packageSha256.begin(), statement.packageSha256.end(),
              bytes.begin() + packageSha256Offset);
    putBigEndian32(bytes.data() + oldLengthOffset, statement.oldImage.length);
    putBigEndian32(bytes.data() + oldCrcOffset, statement.oldImage.crc);
    putBigEndian32(bytes.data() + newLengthOffset, statement.newImage.length);
    putBigEndian32(bytes.data() + newCrcOffset, statement.newImage.crc);
    putBigEndian32(bytes.data() + releaseVersionOffset, statement.version);
    std::copy(statement.keyId.begin(), statement.keyId.end(), bytes.begin() + keyIdOffset);
    return bytes;
}

// bytes must point at least statementBytes readable bytes, and problem must not be null, since it
// is written on each failure.
std::optional<Statement> decodeStatement(const uchar *bytes, QString *problem)
{
    if (!std::equal(statementMagic.begin(), statementMagic.end(), bytes)) {
        *problem = coreText("its bytes 0 to 3 are not \"BRNS\"");
        return std::nullopt;
    }
    if (getBigEndian32(bytes + versionOffset) != statementVersion) {
        *problem = coreText("its format version is %1, not 1").arg(getBigEndian32(bytes + versionOffset));
        return std::nullopt;
    }
    Statement statement;
    // Kinds are recognised only by their magic bytes. Any magic that kindOfMagic does not know
    // stops decoding.
    const std::optional<PackageKind> kind = kindOfMagic(bytes + packageMagicOffset, packageMagicBytes);
    if (!kind) {
        *problem = coreText("it names no kind of package (bytes 8 to 11 are neither \"BRNV\" nor \"BRND\")");
        return std::nullopt;
    }
    statement.kind = *kind;
    statement.packageLength = getBigEndian32(bytes + packageLengthOffset);
    std::copy_n(bytes + packageSha256Offset, sha256Bytes, statement.packageSha256.begin());
    statement.oldImage = {getBigEndian32(bytes + oldLengthOffset), getBigEndian32(bytes + oldCrcOffset)};
    statement.newImage = {getBigEndian32(bytes + newLengthOffset), getBigEndian32(bytes + newCrcOffset)};
    statement.version = getBigEndian32(bytes + releaseVersionOffset);
    std::copy_n(bytes + keyIdOffset, keyIdBytes, statement.keyId.begin());
    return statement;
}

// fromRawData does not copy, which is enough because toHex makes its own array before digest is
// left. The result is 64 lower-case hex digits.
QString sha256Text(const Sha256 &digest)
{
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()),
                                                       static_cast<int>(digest.size()))
                                   .toHex());
}

} // namespace brenvik::signing
