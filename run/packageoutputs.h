#pragma once

#include "common/status.h"
#include "files/outputfile.h"
#include "run/manifest.h"
#include "run/runpaths.h"
#include "run/runstages.h"
#include "signing/signaturefiles.h"
#include "signing/statement.h"

#include <functional>
#include <optional>

namespace brenvik {

// What a run's manifest and signature say of the package it made, but for the
// package's own digest, which the transaction takes from the package as it
// was read back.
struct PackageFacts {
    // Its kind is the package's kind.
    PackageManifest manifest;
    // The images as the signature's statement names them.
    signing::ImageFields oldImage;
    signing::ImageFields newImage;
};

// A kind's part in the transaction that ends a run, each step done in its stage.
struct PackageSteps {
    // Writes what is pending and syncs the package to storage.
    std::function<Status()> finish;
    // Reads the finished package back from storage and checks that it is the
    // package that was made.
    std::function<Status()> readBack;
    // What the manifest and the signature say; asked only when one of them is
    // written, after the package was read back.
    std::function<Result<PackageFacts>()> facts;
};

// The files a run that makes a package writes: the package and, where they are
// asked for, its manifest and its signature beside it. Each is made beside its
// target, and they replace their targets together, in one transaction, only
// once the package has been read back; until then, and on any failure or stop,
// every file is as it was before the run.
class PackageOutputs
{
public:
    explicit PackageOutputs(const PackageRunPaths &paths);

    // Checks the paths before anything is read or written (see checkPackageRunPaths).
    [[nodiscard]] Status checkPaths() const;
    // Reads the secret key and creates the signature's temporary file when the
    // package is signed: a key that cannot be used stops the run before the
    // package's file is created.
    [[nodiscard]] Status openSignature();
    // Creates the package's temporary file, and the manifest's when one is asked for.
    [[nodiscard]] Status openPackage();

    // The package's file, where the kind writes the package.
    OutputFile &package() { return m_package; }
    const OutputFile &package() const { return m_package; }
    // Whether a manifest is written: digests of the images then need their SHA-256.
    bool writesManifest() const { return m_manifest.has_value(); }
    // Whether a manifest or a signature is written: they describe the images.
    bool describesImages() const { return m_manifest || m_signature; }

    // The transaction: finishes the package and reads it back, writes the
    // manifest and the signature of the package as read back when they are
    // asked for, and lets every output replace its target; each step in its
    // stage, and none after a stop. The statement signed, when the package was.
    [[nodiscard]] Result<std::optional<signing::Statement>> commit(RunStages &stages,
                                                                   const PackageSteps &steps);

private:
    [[nodiscard]] Result<std::optional<signing::Statement>> writeCompanions(const PackageSteps &steps);

    PackageRunPaths m_paths;
    OutputFile m_package;
    std::optional<OutputFile> m_manifest;
    std::optional<signing::SignatureOutput> m_signature;
};

} // namespace brenvik
