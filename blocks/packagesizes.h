#pragma once

#include "common/status.h"

#include <QString>

#include <vector>

namespace brenvik {

// What a diff run at one block size would write.
struct PackageSize {
    qint64 blockSize = 0;
    qint32 records = 0;
    // 32 header bytes and the records; 0 when there is no record to package.
    qint64 packageLength = 0;
    // The length of the new image the pass read.
    qint64 newLength = 0;
};

// The record count and package length at each block size, largest first, from
// one pass over the images: the same records a diff run would write. Fails,
// naming the file, when an image is too long or cannot be read.
[[nodiscard]] Result<std::vector<PackageSize>> packageSizes(const QString &newPath, const QString &oldPath);

} // namespace brenvik
