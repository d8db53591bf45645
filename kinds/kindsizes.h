#pragma once

#include "blocks/packagesizes.h"
#include "common/packagekind.h"
#include "common/status.h"
#include "delta/deltafiles.h"
#include "kinds/eitherkind.h"

#include <QString>

#include <vector>

namespace brenvik {

// What a package of one kind, made of two images, would weigh.
using KindSize = EitherKind<PackageSize, delta::DeltaSize>;

struct KindSizes {
    qint64 newLength = 0;
    // The images agree over the new image's length: no block size has a
    // record to package, and the delta kind is not tried.
    bool imagesAgree = false;
    // The block kind at each block size, largest first, then the delta kind
    // in place and for two slots; the block kind's alone when the images
    // agree or the delta kind's could not be had.
    std::vector<KindSize> sizes;
    // Why the delta kind's sizes are missing, where they are (an image above
    // its limit, or a stop); success otherwise.
    Status deltaProblem = Status::success();
};

// The sizes of each kind of package of the images, as runs would make them:
// the block kind's from one pass over the images (see packageSizes), then the
// delta kind's, each a whole encoding, which stopRequested may stop. Fails
// when the block kind's cannot be had (an image that cannot be read or is
// too long).
[[nodiscard]] Result<KindSizes> packageSizesOfEachKind(const QString &newPath, const QString &oldPath,
                                                       const StopCheck &stopRequested = {});

} // namespace brenvik
