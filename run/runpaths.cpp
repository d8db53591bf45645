/*
 * Checks the paths of a package run before any file is opened. It first checks each output that is
 * asked for with checkOutputTarget. It then runs a fixed table of output and other-path pairs
 * through checkOutputApart. The status is chained so that after the first failure no further check
 * runs and that failure is returned.
 */
#include "run/runpaths.h"

#include "files/filekind.h"

namespace brenvik {

Status checkPackageRunPaths(const PackageRunPaths &paths)
{
    const QString package = coreText("the package");
    const QString manifest = coreText("the manifest");
    const QString signature = coreText("the signature");
    const QString newImage = coreText("the new image");
    const QString oldImage = coreText("the old image");
    const QString secretKey = coreText("the secret key");
    // Without signing, both paths are empty, and pairs whose output is the empty signaturePath are
    // skipped below.
    const QString signaturePath = paths.signing ? signing::signaturePathFor(paths.packagePath) : QString();
    const QString secretKeyPath = paths.signing ? paths.signing->secretKeyPath : QString();
    // The table holds references to the locals above and to paths, so it must not outlive this
    // call.
    const struct {
        const QString &output;
        const QString &outputName;
        const QString &other;
        const QString &otherName;
    } pairs[] = {
        {paths.packagePath, package, paths.newPath, newImage},
        {paths.packagePath, package, paths.oldPath, oldImage},
        {paths.manifestPath, manifest, paths.newPath, newImage},
        {paths.manifestPath, manifest, paths.oldPath, oldImage},
        {paths.manifestPath, manifest, paths.packagePath, package},
        {paths.packagePath, package, secretKeyPath, secretKey},
        {paths.manifestPath, manifest, secretKeyPath, secretKey},
        {signaturePath, signature, paths.newPath, newImage},
        {signaturePath, signature, paths.oldPath, oldImage},
        {signaturePath, signature, paths.manifestPath, manifest},
        {signaturePath, signature, secretKeyPath, secretKey},
    };
    // The target checks run before the pair checks, so a target that cannot be written is reported
    // ahead of a clash.
    Status status = checkOutputTarget(paths.packagePath, package);
    if (status.ok() && !paths.manifestPath.isEmpty()) {
        status = checkOutputTarget(paths.manifestPath, manifest);
    }
    if (status.ok() && paths.signing) {
        status = checkOutputTarget(signaturePath, signature);
    }
    for (const auto &pair : pairs) {
        // Pairs with an empty output are skipped. Without a manifest or signing, only the package
        // pairs are checked: its two image pairs, plus the secret-key pair when signing is on.
        if (status.ok() && !pair.output.isEmpty()) {
            status = checkOutputApart(pair.output, pair.outputName, pair.other, pair.otherName);
        }
    }
    return status;
}

} // namespace brenvik
