#pragma once

#include "common/status.h"
#include "signing/signaturefiles.h"

#include <QString>

#include <optional>

namespace brenvik {

// The files a run that makes a package reads and writes.
struct PackageRunPaths {
    QString newPath;
    QString oldPath;
    QString packagePath;
    // Empty for no manifest.
    QString manifestPath;
    // The key that signs the package beside it; none for no signature.
    std::optional<signing::SigningRequest> signing;
};

// Checks the paths of a run before anything is read or written: each output
// (the package, the manifest, the signature) may be written (see
// checkOutputTarget), and none names an input (an image, the secret key) or
// another output. Fails as a bad request.
[[nodiscard]] Status checkPackageRunPaths(const PackageRunPaths &paths);

} // namespace brenvik
