#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <optional>

namespace brenvik {

// The two kinds of package: the block kind (whole blocks of the new image)
// and the delta kind (a compact byte-level delta). Each starts with a magic
// of its own, which is how a package, and a statement that signs one, names
// its kind.
enum class PackageKind { blocks, delta };

constexpr std::size_t packageMagicBytes = 4;
using PackageMagic = std::array<uchar, packageMagicBytes>;
constexpr PackageMagic blockMagic = {'B', 'R', 'N', 'V'};
constexpr PackageMagic deltaMagic = {'B', 'R', 'N', 'D'};

// The magic a package of the kind starts with.
[[nodiscard]] const PackageMagic &magicOf(PackageKind kind);

// The kind whose magic the first four of length bytes are; none for neither
// (or fewer than four bytes).
[[nodiscard]] std::optional<PackageKind> kindOfMagic(const uchar *bytes, qint64 length);

// "blocks" or "delta".
[[nodiscard]] QString packageKindName(PackageKind kind);

} // namespace brenvik
