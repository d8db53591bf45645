/*
 * Maps each package kind to its magic and name, and recognises a kind by comparing the leading
 * bytes with each magic in turn.
 */
#include "common/packagekind.h"

#include <algorithm>

namespace brenvik {

const PackageMagic &magicOf(PackageKind kind)
{
    return kind == PackageKind::blocks ? blockMagic : deltaMagic;
}

std::optional<PackageKind> kindOfMagic(const uchar *bytes, qint64 length)
{
    for (const PackageKind kind : {PackageKind::blocks, PackageKind::delta}) {
        const PackageMagic &magic = magicOf(kind);
        // The length check keeps std::equal from reading past a buffer shorter than four bytes.
        if (length >= static_cast<qint64>(magic.size()) && std::equal(magic.begin(), magic.end(), bytes)) {
            return kind;
        }
    }
    return std::nullopt;
}

QString packageKindName(PackageKind kind)
{
    return kind == PackageKind::blocks ? QStringLiteral("blocks") : QStringLiteral("delta");
}

} // namespace brenvik
