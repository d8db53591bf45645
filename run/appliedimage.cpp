/*
 * Opens and closes the output file of an apply, around the rebuild that writes it.
 * openAppliedImage refuses to open the output when its target names the package or the old image.
 * finishAppliedImage syncs the output and checksums the temporary file as it now reads from
 * storage. It compares that length and CRC with the caller's figures before the file may replace
 * its target, so the open must come before any write and the finish after the last.
 */
#include "run/appliedimage.h"

#include "files/filekind.h"
#include "image/crc.h"
#include "image/hextext.h"

namespace brenvik {

Status openAppliedImage(OutputFile &output, const QString &packagePath, const QString &oldPath)
{
    Status status =
        checkOutputApart(output.targetPath(), output.description(), packagePath, coreText("the package"));
    // The old image is checked only when the package check passed, so only the first clash is
    // reported.
    if (status.ok()) {
        status =
            checkOutputApart(output.targetPath(), output.description(), oldPath, coreText("the old image"));
    }
    return status.ok() ? output.open() : status;
}

Status finishAppliedImage(OutputFile &output, qint64 length, quint32 crc, const StopCheck &stopRequested)
{
    Status status = output.finish();
    if (!status.ok()) {
        return status;
    }
    // The checksum is taken from the temporary file because the target still holds its old content
    // until replaceTarget.
    const Result<FileChecksum> readBack = checksumFile(output.temporaryPath());
    if (!readBack.ok()) {
        return readBack.status();
    }
    if (readBack.value().length != length || readBack.value().crc != crc) {
        return Status::failure(
            coreText("The image read back from storage is not what was written (%1 bytes with "
                     "CRC %2, where %3 bytes with CRC %4 were written), so it did not replace "
                     "\"%5\".")
                .arg(readBack.value().length)
                .arg(hexText(readBack.value().crc))
                .arg(length)
                .arg(hexText(crc), output.targetPath()));
    }
    // The last moment a stop leaves every file as it was.
    if (stopRequested && stopRequested()) {
        return stoppedBeforeWriting();
    }
    // Nothing has touched the target until this call, so every failure above leaves it as it was.
    return output.replaceTarget();
}

} // namespace brenvik
