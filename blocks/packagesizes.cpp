#include "blocks/packagesizes.h"

#include "blocks/blockpasses.h"
#include "blocks/packageheader.h"
#include "blocks/record.h"
#include "files/imagereader.h"
#include "image/imagescan.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brenvik {

namespace {

// Every block size is a multiple of the smallest, so the images are compared
// once in units of it, and a block differs when any of its units does.
qint64 comparisonUnit()
{
    return blockSizeChoices.back().bytes;
}

// Whether each unit of the compared range differs between the images.
Result<std::vector<bool>> differingUnits(const QString &newPath, const QString &oldPath,
                                         qint64 comparedLength)
{
    ImageReader newImage(newPath, coreText("the new image"));
    ImageReader oldImage(oldPath, coreText("the old image"));
    Status status = newImage.open();
    if (status.ok()) {
        status = oldImage.open();
    }
    if (!status.ok()) {
        return status;
    }
    const qint64 unit = comparisonUnit();
    std::vector<bool> differs;
    differs.reserve(static_cast<std::size_t>((comparedLength + unit - 1) / unit));
    std::vector<uchar> newBytes(static_cast<std::size_t>(std::min(maxBlockSize, comparedLength)));
    std::vector<uchar> oldBytes(newBytes.size());
    for (qint64 position = 0; position < comparedLength; position += maxBlockSize) {
        const qint64 length = std::min(maxBlockSize, comparedLength - position);
        status = newImage.read(position, newBytes.data(), length);
        if (status.ok()) {
            status = oldImage.read(position, oldBytes.data(), length);
        }
        if (!status.ok()) {
            return status;
        }
        for (qint64 start = 0; start < length; start += unit) {
            const auto unitLength = static_cast<std::size_t>(std::min(unit, length - start));
            differs.push_back(std::memcmp(newBytes.data() + start, oldBytes.data() + start, unitLength) != 0);
        }
    }
    return differs;
}

// The records a run at plan.blockSize writes: every compared block that
// differs, and in the growth branch every block after the compared ones.
PackageSize sizeFor(const PassPlan &plan, const std::vector<bool> &differs)
{
    const qint64 unit = comparisonUnit();
    PackageSize size;
    size.blockSize = plan.blockSize;
    size.newLength = plan.newLength;
    qint64 recordArea = 0;
    for (qint64 start = 0, block = 0; start < plan.newLength; start += plan.blockSize, ++block) {
        const qint64 length = std::min(plan.blockSize, plan.newLength - start);
        bool recorded = true;
        if (!plan.growth || block < plan.commonBlocks) {
            const auto first = differs.begin() + start / unit;
            const auto last = differs.begin() + (start + length + unit - 1) / unit;
            recorded = std::find(first, last, true) != last;
        }
        if (recorded) {
            ++size.records;
            recordArea += recordHeaderSize + length;
        }
    }
    size.packageLength = size.records > 0 ? packageHeaderSize + recordArea : 0;
    return size;
}

} // namespace

Result<std::vector<PackageSize>> packageSizes(const QString &newPath, const QString &oldPath)
{
    const QFileInfo newInfo(newPath);
    const QFileInfo oldInfo(oldPath);
    for (const QFileInfo &image : {newInfo, oldInfo}) {
        const Status allowed = checkImageLength(image.filePath(), image.size());
        if (!allowed.ok()) {
            return allowed;
        }
    }
    const qint64 newLength = newInfo.size();
    const qint64 oldLength = oldInfo.size();
    // The growth branch compares the old image's whole blocks only; the
    // smallest block size compares the most of them.
    const qint64 unit = comparisonUnit();
    const qint64 comparedLength = oldLength < newLength ? oldLength / unit * unit : newLength;
    const Result<std::vector<bool>> differs = differingUnits(newPath, oldPath, comparedLength);
    if (!differs.ok()) {
        return differs.status();
    }
    std::vector<PackageSize> sizes;
    for (const BlockSizeChoice &size : blockSizeChoices) {
        sizes.push_back(sizeFor(planPasses(oldLength, newLength, size.bytes), differs.value()));
    }
    return sizes;
}

} // namespace brenvik
