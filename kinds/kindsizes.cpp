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
    sizes.newLength = blockSizes.value().front().newLength;
    for (const PackageSize &size : blockSizes.value()) {
        KindSize blocks;
        blocks.blockSize = size.blockSize;
        blocks.records = size.records;
        blocks.packageLength = size.packageLength;
        sizes.sizes.push_back(blocks);
    }
    if (blockSizes.value().front().records == 0) {
        return sizes;
    }
    const Result<std::vector<delta::DeltaSize>> deltaSizes =
        delta::deltaPackageSizes(newPath, oldPath, stopRequested);
    if (!deltaSizes.ok()) {
        sizes.deltaProblem = deltaSizes.status();
        return sizes;
    }
    for (const delta::DeltaSize &size : deltaSizes.value()) {
        KindSize delta;
        delta.kind = PackageKind::delta;
        delta.deltaMode = size.mode;
        delta.packageLength = size.packageLength;
        sizes.sizes.push_back(delta);
    }
    return sizes;
}

} // namespace brenvik
