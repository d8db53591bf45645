#pragma once

#include "common/status.h"
#include "delta/deltaformat.h"

#include <vector>

namespace brenvik::delta {

struct DeltaOptions {
    DeltaMode mode = DeltaMode::inPlace;
    // The erase unit of the slot the new image is written to: the size of
    // each segment.
    quint32 eraseUnit = 4096;
    // The RAM window for copies from the new image a decoder keeps.
    quint32 windowBytes = 1024;
};

// Makes the delta package that turns oldImage into newImage, as the options
// ask: segments in the order a device writes them, each reading only old
// bytes that are still in place when it is written (or in the scratch unit),
// so that an in-place apply cut short at any write or erase can go on. In
// place, the write order follows where sampled matches come from. Tries
// relocation and keeps the smaller package.
// Fails only when stopRequested says so or an image exceeds the delta kind's limit.
[[nodiscard]] Result<std::vector<uchar>> encodeDelta(const std::vector<uchar> &oldImage,
                                                     const std::vector<uchar> &newImage,
                                                     const DeltaOptions &options,
                                                     const StopCheck &stopRequested = {});

} // namespace brenvik::delta
