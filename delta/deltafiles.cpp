/*
 * Reads images and delta packages whole from files, and joins the encoder, the package reader and
 * the in-memory apply to make, verify and apply delta packages. Every file is read into memory in
 * one go. Each read is refused above a length limit and fails if the file grows or shrinks while
 * it is read. Making a package encodes it and writes it to a temporary output. It then reads that
 * output back, requires the exact bytes written, applies them to the old image in memory and
 * compares the result with the new image. Only after all that does the output commit. Verifying
 * and applying both go through rebuildOverOld: a package that failed a check becomes a failure,
 * then the old image is read and the package is applied to a copy of it.
 */
#include "delta/deltafiles.h"

#include "delta/deltasummary.h"
#include "files/filekind.h"
#include "files/outputfile.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "run/appliedimage.h"
#include "run/packageoutputs.h"

#include <QFile>

#include <algorithm>

namespace brenvik::delta {

namespace {

// Reads a file opened for reading whole, from its first byte; one longer than
// limit bytes is refused, saying limitText.
Result<std::vector<uchar>> readOpenFile(QFile &file, const QString &path, const QString &description,
                                        qint64 limit, const QString &limitText)
{
    // The limit is checked before the buffer is allocated, so an oversized file never gets a
    // buffer of its length.
    if (file.size() > limit) {
        return Status::failure(coreText("%1 \"%2\" is %3 bytes long; %4.")
                                   .arg(description, path)
                                   .arg(file.size())
                                   .arg(limitText),
                               FailureKind::badRequest);
    }
    std::vector<uchar> bytes(static_cast<std::size_t>(file.size()));
    // A failed seek gives -1, which the check below reports with the file's own error text.
    const qint64 got = file.seek(0) ? file.read(reinterpret_cast<char *>(bytes.data()), file.size()) : -1;
    // One byte more tells a file that grew meanwhile.
    char extra = 0;
    // A short count catches a file that shrank. A 100-byte file read for 100 bytes must then give
    // 0 from the one-byte read at its end; if 10 bytes were appended meanwhile, that read gives 1
    // and the file is refused.
    if (got != file.size() || file.read(&extra, 1) != 0) {
        return Status::failure(
            coreText("Cannot read %1 \"%2\" whole: %3.")
                .arg(description, path,
                     got < 0 ? file.errorString() : coreText("it changed while it was read")));
    }
    return bytes;
}

Result<std::vector<uchar>> readWhole(const QString &path, const QString &description, qint64 limit,
                                     const QString &limitText)
{
    QFile file(path);
    // An open failure is returned as it is, with the message openInputFile made.
    const Status opened = openInputFile(file, description);
    if (!opened.ok()) {
        return opened;
    }
    return readOpenFile(file, path, description, limit, limitText);
}

// The most bytes a delta package can have: one is never longer than its
// images and its tables allow.
constexpr qint64 maxDeltaPackageLength = 4 * maxDeltaImageLength;

// Reads an open package file whole from its first byte under maxDeltaPackageLength, then parses
// it. A package that fails a check comes back as a reading with a problem, not as a failure;
// checked turns it into one.
Result<DeltaReading> readPackage(QFile &file, const QString &path)
{
    const Result<std::vector<uchar>> bytes =
        readOpenFile(file, path, coreText("the package"), maxDeltaPackageLength,
                     coreText("no delta package is longer than %1 bytes").arg(maxDeltaPackageLength));
    if (!bytes.ok()) {
        return bytes.status();
    }
    return readDeltaPackage(bytes.value(), path);
}

// Applies a checked package to an old image in memory; the new image. The
// file must be the old image itself: one that already holds the package's
// work, whole or cut short, is a device's business (brenvik-device-apply).
Result<std::vector<uchar>> rebuild(const DeltaPackage &package, std::vector<uchar> oldImage,
                                   const QString &oldPath)
{
    // The by-value old image moves into the flash, so the apply writes over this copy only and the
    // caller's image stays as read.
    MemoryFlash flash(std::move(oldImage));
    const Result<DeltaApplyOutcome> applied = applyDelta(package, flash);
    if (!applied.ok()) {
        return applied.status();
    }
    // A base that is not fresh means the apply found units already done. unitsFoundDone reports
    // how many, out of the package's segment count.
    if (!applied.value().freshBase) {
        return Status::failure(
            coreText("\"%1\" is not the old image this package was made for: it already holds "
                     "the package's work (%2 of its %3 segments done). brenvik-device-apply "
                     "finishes an apply cut short.")
                .arg(oldPath)
                .arg(applied.value().unitsFoundDone)
                .arg(package.segments.size()),
            FailureKind::invalidPackage);
    }
    // In place the new image ends up in the slot that held the old one; for two slots it ends up
    // in the separate target area. resize makes it exactly newLength bytes: a slot that started as
    // a 10000-byte old image gives back its first 6000 bytes when newLength is 6000.
    std::vector<uchar> &result = flash.area(
        package.header.mode == DeltaMode::inPlace ? DeltaFlash::Area::slot : DeltaFlash::Area::target);
    result.resize(package.header.newLength);
    // Moving hands the area's buffer to the result before the flash is destroyed.
    return std::move(result);
}

// A reading whose package failed a check as that failure.
Result<DeltaReading> checked(const Result<DeltaReading> &reading)
{
    // A reading can succeed while its package failed a check; this turns that problem into the
    // failure, so later steps only ever see packages that passed.
    if (reading.ok() && !reading.value().problem.ok()) {
        return reading.value().problem;
    }
    return reading;
}

// A package's new image, rebuilt in memory over the old image at oldPath
// after every check of the package has passed.
struct RebuiltFromFiles {
    DeltaHeader header;
    std::vector<uchar> image;
};

// The package is checked before the old image is read, so an invalid package fails without
// touching the old file.
Result<RebuiltFromFiles> rebuildOverOld(const Result<DeltaReading> &packageReading, const QString &oldPath)
{
    const Result<DeltaReading> reading = checked(packageReading);
    if (!reading.ok()) {
        return reading.status();
    }
    const Result<std::vector<uchar>> oldImage = readDeltaImage(oldPath, coreText("the old image"));
    if (!oldImage.ok()) {
        return oldImage.status();
    }
    Result<std::vector<uchar>> rebuilt = rebuild(reading.value().package, oldImage.value(), oldPath);
    if (!rebuilt.ok()) {
        return rebuilt.status();
    }
    return RebuiltFromFiles{reading.value().package.header, std::move(rebuilt.value())};
}

Status compareWithNew(const std::vector<uchar> &rebuilt, const std::vector<uchar> &newImage,
                      const QString &newPath)
{
    // Lengths are compared first because std::mismatch with three iterators reads as many bytes of
    // newImage as rebuilt has.
    if (rebuilt.size() != newImage.size()) {
        return Status::failure(
            coreText("The package gives an image of %1 bytes, but \"%2\" is %3 bytes long.")
                .arg(rebuilt.size())
                .arg(newPath)
                .arg(newImage.size()),
            FailureKind::invalidPackage);
    }
    const auto difference = std::mismatch(rebuilt.begin(), rebuilt.end(), newImage.begin());
    if (difference.first != rebuilt.end()) {
        // Reports only the first differing byte. If both images agree up to offset 31 and differ
        // at 32, the message names offset 32 with both byte values.
        return Status::failure(coreText("The package gives %1 at image offset %2, where \"%3\" holds %4.")
                                   .arg(byteText(*difference.first))
                                   .arg(difference.first - rebuilt.begin())
                                   .arg(newPath, byteText(*difference.second)),
                               FailureKind::invalidPackage);
    }
    return Status::success();
}

// Checks the package read over the old image at oldPath, and with newPath
// that it gives the new image there byte for byte.
Result<DeltaVerification> verifyOverOld(const Result<DeltaReading> &reading, const QString &oldPath,
                                        const std::optional<QString> &newPath)
{
    const Result<RebuiltFromFiles> rebuilt = rebuildOverOld(reading, oldPath);
    if (!rebuilt.ok()) {
        return rebuilt.status();
    }
    const std::vector<uchar> &image = rebuilt.value().image;
    // Without newPath, the only checks on the result are the package's own checks and the apply.
    if (newPath) {
        const Result<std::vector<uchar>> newImage = readDeltaImage(*newPath, coreText("the new image"));
        if (!newImage.ok()) {
            return newImage.status();
        }
        const Status same = compareWithNew(image, newImage.value(), *newPath);
        if (!same.ok()) {
            return same;
        }
    }
    // The CRC is computed over the rebuilt image, not taken from the header.
    return DeltaVerification{rebuilt.value().header, crc32Buffer(image.data(), image.size())};
}

// Both images of a run, read whole.
struct Images {
    std::vector<uchar> oldImage;
    std::vector<uchar> newImage;
};

// Reads both images, the old one first.
Result<Images> readImages(const QString &oldPath, const QString &newPath)
{
    // The old image is read first, so when both files are bad the old one's failure is the one
    // reported.
    Result<std::vector<uchar>> oldImage = readDeltaImage(oldPath, coreText("the old image"));
    if (!oldImage.ok()) {
        return oldImage.status();
    }
    Result<std::vector<uchar>> newImage = readDeltaImage(newPath, coreText("the new image"));
    if (!newImage.ok()) {
        return newImage.status();
    }
    return Images{std::move(oldImage.value()), std::move(newImage.value())};
}

// What the manifest and the signature say of a delta package made of the images.
PackageFacts packageFacts(const DeltaHeader &header, const std::vector<uchar> &oldImage,
                          const std::vector<uchar> &newImage, bool withSha256)
{
    PackageFacts facts;
    PackageManifest &manifest = facts.manifest;
    manifest.kind = PackageKind::delta;
    // The new image's digest is always built with true; the old image's digest takes withSha256 as
    // given, which is outputs.writesManifest() in makeDeltaPackage.
    RunningDigest newDigest(true);
    newDigest.add(newImage.data(), static_cast<qint64>(newImage.size()));
    manifest.newImage = newDigest.digest();
    // A delta package carries every byte: the device holds the new image.
    manifest.deviceImage = manifest.newImage;
    RunningDigest oldDigest(withSha256);
    oldDigest.add(oldImage.data(), static_cast<qint64>(oldImage.size()));
    manifest.oldImage = oldDigest.digest();
    manifest.deltaMode = deltaModeName(header.mode);
    manifest.eraseUnit = header.eraseUnit;
    manifest.segments = header.segmentCount;
    // The old image's CRC comes from its digest over the whole file, because the header's oldCrc
    // covers only the erase units the package reads.
    facts.oldImage = {header.oldLength, manifest.oldImage.crc};
    facts.newImage = {header.newLength, header.newCrc};
    return facts;
}

// Reads the package back from storage: it must be the bytes written, and give
// the new image from the old one.
Result<DeltaReading> readBack(const OutputFile &package, const std::vector<uchar> &bytes,
                              const DeltaRequest &request, const std::vector<uchar> &oldImage,
                              const std::vector<uchar> &newImage)
{
    // Reads the temporary file the output wrote, since nothing has replaced packagePath yet.
    const Result<DeltaReading> reading = checked(readDeltaPackageFile(package.temporaryPath()));
    if (!reading.ok()) {
        return reading;
    }
    // A byte-for-byte comparison with the encoder's output catches storage that altered the file,
    // before any apply is tried.
    if (reading.value().package.bytes != bytes) {
        return Status::failure(
            coreText("The package read back from storage is not what was written, so it did "
                     "not replace \"%1\".")
                .arg(request.packagePath));
    }
    // Applies the package as it was read back, not the encoder's bytes, to a copy of the old
    // image.
    const Result<std::vector<uchar>> rebuilt = rebuild(reading.value().package, oldImage, request.oldPath);
    if (!rebuilt.ok()) {
        return rebuilt.status();
    }
    const Status same = compareWithNew(rebuilt.value(), newImage, request.newPath);
    if (!same.ok()) {
        return same;
    }
    // Returning the reading lets makeDeltaPackage keep the package exactly as read from storage.
    return reading;
}

} // namespace

Result<std::vector<uchar>> readDeltaImage(const QString &path, const QString &description)
{
    return readWhole(
        path, description, maxDeltaImageLength,
        coreText("the delta kind takes images of up to %1 bytes (128 MiB)").arg(maxDeltaImageLength));
}

Result<std::vector<DeltaSize>> deltaPackageSizes(const QString &newPath, const QString &oldPath,
                                                 const StopCheck &stopRequested)
{
    // Both images are read once and encoded twice, changing only the mode. The first failure, a
    // stop included, is returned and discards any size already found.
    const Result<Images> images = readImages(oldPath, newPath);
    if (!images.ok()) {
        return images.status();
    }
    std::vector<DeltaSize> sizes;
    for (const DeltaMode mode : {DeltaMode::inPlace, DeltaMode::twoSlots}) {
        DeltaOptions options;
        options.mode = mode;
        const Result<std::vector<uchar>> package =
            encodeDelta(images.value().oldImage, images.value().newImage, options, stopRequested);
        if (!package.ok()) {
            return package.status();
        }
        sizes.push_back({mode, static_cast<qint64>(package.value().size())});
    }
    return sizes;
}

Result<DeltaReading> readDeltaPackageFile(const QString &path)
{
    QFile file(path);
    const Status opened = openInputFile(file, coreText("the package"));
    if (!opened.ok()) {
        return opened;
    }
    return readPackage(file, path);
}

// Steps run in a fixed order: paths, signature key, images, empty and identical checks, package
// output, encoding, write, then commit. Every early return comes before anything is committed.
Result<DeltaMade> makeDeltaPackage(const DeltaRequest &request, RunObserver &observer)
{
    PackageOutputs outputs(request);
    Status status = outputs.checkPaths();
    // The secret key first: a key that cannot be used stops the run before
    // any image is read or file created.
    if (status.ok()) {
        status = outputs.openSignature();
    }
    if (!status.ok()) {
        return status;
    }
    const Result<Images> images = readImages(request.oldPath, request.newPath);
    if (!images.ok()) {
        return images.status();
    }
    const std::vector<uchar> &oldImage = images.value().oldImage;
    const std::vector<uchar> &newImage = images.value().newImage;
    // An empty new image is refused even when the old one is empty too, because this check comes
    // before the identical check.
    if (newImage.empty()) {
        return Status::failure(
            coreText("The new image \"%1\" is empty; a delta package rebuilds an image of at "
                     "least one byte.")
                .arg(request.newPath),
            FailureKind::badRequest);
    }
    DeltaMade made;
    // Identical images return before openPackage, so no output file is created.
    if (newImage == oldImage) {
        made.identical = true;
        return made;
    }
    status = outputs.openPackage();
    if (!status.ok()) {
        return status;
    }
    RunStages stages(observer);
    // Encoding runs inside the encoding stage and takes that stage's stop check, so a stop request
    // ends encodeDelta with a failure.
    const Result<std::vector<uchar>> encoded = stages.inStage(RunStage::encoding, [&] {
        return encodeDelta(oldImage, newImage, request.options, stages.stopCheck());
    });
    if (!encoded.ok()) {
        return encoded.status();
    }
    const std::vector<uchar> &bytes = encoded.value();
    status = outputs.package().write(bytes.data(), static_cast<qint64>(bytes.size()));
    if (!status.ok()) {
        return status;
    }
    // The callbacks capture bytes, made and outputs by reference, so they are only valid during
    // this call. facts reads the header that readBack stored in made.package, so it is only
    // meaningful after readBack has run.
    PackageSteps steps;
    steps.finish = [&] { return outputs.package().finish(); };
    steps.readBack = [&]() -> Status {
        const Result<DeltaReading> reading = readBack(outputs.package(), bytes, request, oldImage, newImage);
        if (reading.ok()) {
            made.package = reading.value().package;
        }
        return reading.status();
    };
    steps.facts = [&]() -> Result<PackageFacts> {
        return packageFacts(made.package.header, oldImage, newImage, outputs.writesManifest());
    };
    const Result<std::optional<signing::Statement>> committed = outputs.commit(stages, steps);
    if (!committed.ok()) {
        return committed.status();
    }
    made.statement = committed.value();
    return made;
}

Result<DeltaVerification> verifyDeltaFiles(const QString &packagePath, const QString &oldPath,
                                           const std::optional<QString> &newPath)
{
    // A package that cannot be read or fails its own checks is reported before the old image is
    // read.
    return verifyOverOld(readDeltaPackageFile(packagePath), oldPath, newPath);
}

Result<DeltaVerification> checkDeltaOverOld(QFile &package, const QString &packagePath,
                                            const QString &oldPath)
{
    // Uses the file the caller already opened, so the package is read from that handle and
    // packagePath only names it in messages.
    return verifyOverOld(readPackage(package, packagePath), oldPath, std::nullopt);
}

Result<DeltaVerification> applyDeltaFile(const QString &packagePath, const QString &oldPath,
                                         const QString &outputPath, const StopCheck &stopRequested)
{
    OutputFile output(outputPath, coreText("the new image"));
    // The output is opened before any package or image is read, so an unusable output path fails
    // first.
    Status status = openAppliedImage(output, packagePath, oldPath);
    if (!status.ok()) {
        return status;
    }
    const Result<RebuiltFromFiles> rebuilt = rebuildOverOld(readDeltaPackageFile(packagePath), oldPath);
    if (!rebuilt.ok()) {
        return rebuilt.status();
    }
    const std::vector<uchar> &image = rebuilt.value().image;
    // The CRC is computed before the write and handed to finishAppliedImage together with the
    // length.
    const quint32 crc = crc32Buffer(image.data(), image.size());
    status = output.write(image.data(), static_cast<qint64>(image.size()));
    if (status.ok()) {
        // finish runs only after a good write; either failure is returned below and nothing is
        // reported as applied.
        status = finishAppliedImage(output, static_cast<qint64>(image.size()), crc, stopRequested);
    }
    if (!status.ok()) {
        return status;
    }
    return DeltaVerification{rebuilt.value().header, crc};
}

} // namespace brenvik::delta
