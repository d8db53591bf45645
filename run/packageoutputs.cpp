/*
 * Holds the package's OutputFile and, when asked for, the manifest's and the signature's, and runs
 * the transaction that ends a package run. The run opens the outputs, writes the package through
 * package(), then calls commit. commit finishes the package and reads it back, then digests the
 * temporary file so the companions describe the package as stored. It lets every output replace
 * its target in one replaceTargets call. Each step goes through RunStages, so a stop seen before a
 * stage fails that stage without running it.
 */
#include "run/packageoutputs.h"

#include "image/filedigest.h"

#include <vector>

namespace brenvik {

PackageOutputs::PackageOutputs(const PackageRunPaths &paths)
    : m_paths(paths), m_package(paths.packagePath, coreText("the package"))
{
    // An empty manifestPath means no manifest is written.
    if (!paths.manifestPath.isEmpty()) {
        m_manifest.emplace(paths.manifestPath, coreText("the manifest"));
    }
    if (paths.signing) {
        // The signature's path is derived from the package's path by signaturePathFor, not taken
        // from the paths.
        m_signature.emplace(signing::signaturePathFor(paths.packagePath), *paths.signing);
    }
}

Status PackageOutputs::checkPaths() const
{
    return checkPackageRunPaths(m_paths);
}

Status PackageOutputs::openSignature()
{
    return m_signature ? m_signature->open() : Status::success();
}

Status PackageOutputs::openPackage()
{
    const Status status = m_package.open();
    // The manifest's temporary file is created only after the package's was; if the package's open
    // failed, its status is returned unchanged.
    return status.ok() && m_manifest ? m_manifest->open() : status;
}

Result<std::optional<signing::Statement>> PackageOutputs::commit(RunStages &stages, const PackageSteps &steps)
{
    Status status = stages.inStage(RunStage::writingPackage, steps.finish);
    if (status.ok()) {
        // readBack runs only when finish succeeded.
        status = stages.inStage(RunStage::readingBack, steps.readBack);
    }
    if (!status.ok()) {
        return status;
    }
    std::optional<signing::Statement> statement;
    if (describesImages()) {
        const Result<std::optional<signing::Statement>> written =
            stages.inStage(RunStage::writingPackage, [&] { return writeCompanions(steps); });
        if (!written.ok()) {
            return written;
        }
        statement = written.value();
    }
    // Every output goes into one list so that all of them are replaced in one call or none is.
    std::vector<OutputFile *> outputs = {&m_package};
    if (m_manifest) {
        outputs.push_back(&*m_manifest);
    }
    if (m_signature) {
        outputs.push_back(&m_signature->output());
    }
    status = stages.inStage(RunStage::replacing, [&] { return replaceTargets(outputs); });
    if (!status.ok()) {
        return status;
    }
    return statement;
}

Result<std::optional<signing::Statement>> PackageOutputs::writeCompanions(const PackageSteps &steps)
{
    const Result<PackageFacts> facts = steps.facts();
    if (!facts.ok()) {
        return facts.status();
    }
    // The target is not yet replaced, so the digest is taken from the temporary file that was just
    // read back.
    const Result<FileDigest> package = digestFile(m_package.temporaryPath());
    if (!package.ok()) {
        return package.status();
    }
    if (m_manifest) {
        // A copy, so the package's digest is added without changing what facts returned.
        PackageManifest manifest = facts.value().manifest;
        manifest.package = package.value();
        const Status written = writeManifestFile(*m_manifest, manifest);
        if (!written.ok()) {
            return written;
        }
    }
    if (!m_signature) {
        // No signature means success with an empty statement; a manifest, if asked for, is already
        // written by now.
        return std::optional<signing::Statement>();
    }
    const Result<signing::Statement> statement = m_signature->write(
        facts.value().manifest.kind, package.value(), facts.value().oldImage, facts.value().newImage);
    if (!statement.ok()) {
        return statement.status();
    }
    return std::optional<signing::Statement>(statement.value());
}

} // namespace brenvik
