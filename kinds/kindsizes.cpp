/*
 * Gathers the sizes a package of each kind would have. The block kind's sizes come first and
 * always fail the whole call when missing. The delta kind's are added only when the images differ.
 * A failure of the delta kind is kept in deltaProblem, and the block sizes are still returned.
 */
#include "kinds/kindsizes.h"

namespace brenvik {

Result<KindSizes> packageSizesOfEachKind(const QString &newPath, const QString &oldPath,
                                         const StopCheck &stopRequested)
{
    const Result<std::vector<PackageSize>> blockSizes = packageSizes(newPath, oldPath);
    if (!blockSizes.ok()) {
        return blockSizes.status();
    }
    KindSizes sizes;
    // The first entry's newLength and record count are taken to stand for every block size.
    sizes.newLength = blockSizes.value().front().newLength;
    sizes.imagesAgree = blockSizes.value().front().records == 0;
    sizes.sizes.assign(blockSizes.value().begin(), blockSizes.value().end());
    if (sizes.imagesAgree) {
        return sizes;
    }
    const Result<std::vector<delta::DeltaSize>> deltaSizes =
        delta::deltaPackageSizes(newPath, oldPath, stopRequested);
    if (!deltaSizes.ok()) {
        sizes.deltaProblem = deltaSizes.status();
        return sizes;
    }
    sizes.sizes.insert(sizes.sizes.end(), deltaSizes.value().begin(), deltaSizes.value().end());
    return sizes;
}

} // namespace brenvik
