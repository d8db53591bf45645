/*
 * Runs one package build chosen by the request's kind. The block kind gets a DiffRun, built once
 * in the constructor and reused by execute. The delta kind is made whole inside execute through
 * makeDeltaPackage. Each kind's result is lifted into MadePackage.
 */
#include "kinds/makepackage.h"

#include "run/runpaths.h"

namespace brenvik {

namespace {

DiffRequest blockRequest(const PackageRequest &request)
{
    return {static_cast<const PackageRunPaths &>(request), request.blockSize, request.chosenNewImage};
}

delta::DeltaRequest deltaRequest(const PackageRequest &request)
{
    return {static_cast<const PackageRunPaths &>(request), request.deltaOptions};
}

} // namespace

PackageRun::PackageRun(const PackageRequest &request, RunObserver &observer, BlockBuffers buffers)
    : m_request(request), m_observer(observer)
{
    // Only the block kind keeps a run object, so blockRun() stays null for a delta request.
    if (request.kind == PackageKind::blocks) {
        m_blockRun.emplace(blockRequest(request), observer, buffers);
    }
}

Status PackageRun::checkOutputPaths(const PackageRequest &request)
{
    return checkPackageRunPaths(request);
}

Result<MadePackage> PackageRun::execute()
{
    if (m_blockRun) {
        return asEither<MadePackage>(m_blockRun->execute());
    }
    return asEither<MadePackage>(delta::makeDeltaPackage(deltaRequest(m_request), m_observer));
}

} // namespace brenvik
