/*
 * Produces packages the way the program does: it writes both images under fixed names in a folder,
 * runs a real DiffRun on them with an observer that never asks to stop, and reads back
 * update.diff. The damage fixture is one such package over fixed pseudo-random images.
 */
#include "support/packagemaker.h"

#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/recordingobserver.h"

#include <QDir>
#include <QFile>

using namespace brenvik;

namespace packagemaker {

DiffRequest writeImages(const QString &folder, const QByteArray &oldImage, const QByteArray &newImage,
                        qint64 blockSize)
{
    const QDir dir(folder);
    DiffRequest request;
    request.oldPath = dir.filePath(QStringLiteral("old.bin"));
    request.newPath = dir.filePath(QStringLiteral("new.bin"));
    request.packagePath = dir.filePath(QStringLiteral("update.diff"));
    request.blockSize = blockSize;
    testfiles::write(request.oldPath, oldImage);
    testfiles::write(request.newPath, newImage);
    return request;
}

QByteArray packageOf(const QString &folder, const QByteArray &oldImage, const QByteArray &newImage,
                     qint64 blockSize)
{
    const DiffRequest request = writeImages(folder, oldImage, newImage, blockSize);
    // Removes any earlier update.diff in the folder, so the bytes read after a successful run come
    // from this run.
    QFile::remove(request.packagePath);
    RecordingObserver observer;
    const Result<DiffOutcome> outcome = DiffRun(request, observer).execute();
    return outcome.ok() ? testfiles::read(request.packagePath) : QByteArray();
}

QByteArray damageOldImage()
{
    // 6 × 4096 + 100 = 24676 bytes: six whole 4K blocks and a 100-byte tail, always the same
    // content from seed 41.
    return testfiles::pseudoRandom(6 * 4096 + 100, 41);
}

QByteArray damageNewImage()
{
    // Complements bytes 4103, 12297 and 24626, one each in block 1, block 3 and the tail, leaving
    // block 0 equal.
    return packagebytes::withBytesChanged(damageOldImage(), {4096 + 7, 3 * 4096 + 9, 6 * 4096 + 50});
}

QByteArray damageFixture(const QString &folder)
{
    return packageOf(folder, damageOldImage(), damageNewImage(), 4096);
}

} // namespace packagemaker
