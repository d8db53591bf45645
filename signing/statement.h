#pragma once

#include "common/packagekind.h"
#include "signing/keys.h"

#include <QString>

#include <array>
#include <optional>

namespace brenvik::signing {

// An image as a statement describes it.
struct ImageFields {
    quint32 length = 0;
    quint32 crc = 0;
};

constexpr std::size_t sha256Bytes = 32;
using Sha256 = std::array<uchar, sha256Bytes>;

// What an owner signs about one package (docs/FORMAT.md, "Signed packages"):
// the package by its kind, length and SHA-256, the old image it was made for,
// the new image it gives, its version and the signing key's id.
struct Statement {
    PackageKind kind = PackageKind::blocks;
    quint32 packageLength = 0;
    Sha256 packageSha256{};
    ImageFields oldImage;
    ImageFields newImage;
    // Rises with every release a device may install; a device refuses one
    // below the version it runs.
    quint32 version = 0;
    KeyId keyId{};
};

constexpr std::size_t statementBytes = 76;
// A signature file: the statement, then the Ed25519 signature of its bytes.
constexpr std::size_t signatureFileBytes = statementBytes + signatureBytes;

using StatementBytes = std::array<uchar, statementBytes>;

[[nodiscard]] StatementBytes encodeStatement(const Statement &statement);

// The statement in bytes; none, with why in problem, when they do not start
// with a statement's magic and format version 1, or name no kind of package.
[[nodiscard]] std::optional<Statement> decodeStatement(const uchar *bytes, QString *problem);

// A SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] QString sha256Text(const Sha256 &digest);

} // namespace brenvik::signing
