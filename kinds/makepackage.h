#pragma once

#include "blocks/blocksizes.h"
#include "blocks/diffrun.h"
#include "blocks/record.h"
#include "common/packagekind.h"
#include "common/status.h"
#include "delta/deltafiles.h"
#include "kinds/eitherkind.h"
#include "run/runobserver.h"
#include "run/runpaths.h"
#include "signing/signaturefiles.h"

#include <QString>

#include <optional>

namespace brenvik {

// A package to make, of either kind, from two images: where to write it and
// its companions, and the options of its kind.
struct PackageRequest : PackageRunPaths {
    PackageKind kind = PackageKind::blocks;
    // The block kind's: the block size, and the new image as it was chosen
    // (see DiffRequest).
    qint64 blockSize = maxBlockSize;
    std::optional<ChosenImage> chosenNewImage;
    // The delta kind's: its mode, erase unit and window.
    delta::DeltaOptions deltaOptions;
};

// What a run made: the block kind's passes, header and device image, or the
// delta kind's package as read back; either may tell that there was nothing
// to package.
using MadePackage = EitherKind<DiffOutcome, delta::DeltaMade>;

// One run that makes a package of the request's kind, through the one run
// shell both kinds share (see PackageOutputs): the package, its manifest and
// its signature are written whole, read back and put in place, or on any
// failure or stop no file is changed. It reports through observer.
class PackageRun
{
public:
    // buffers: room for the block kind's blocks, which the run allocates
    // itself without them (see DiffRun).
    PackageRun(const PackageRequest &request, RunObserver &observer, BlockBuffers buffers = {});

    // Checks the paths of a request before anything is read or written (see
    // checkPackageRunPaths). Fails as a bad request.
    [[nodiscard]] static Status checkOutputPaths(const PackageRequest &request);

    [[nodiscard]] Result<MadePackage> execute();

    // The block kind's run, through which the window's operations kept by
    // name reach the passes of the run in progress; none for the delta kind.
    DiffRun *blockRun() { return m_blockRun ? &*m_blockRun : nullptr; }

private:
    PackageRequest m_request;
    RunObserver &m_observer;
    std::optional<DiffRun> m_blockRun;
};

} // namespace brenvik
