// The operations of MainWindow that keep the names and signatures firmware
// teams' scripts and tests know the window by: each hands its work to the core.
#include "mainwindow/mainwindow.h"

#include "files/blockfile.h"
#include "image/crc.h"
#include "image/hextext.h"

quint32 MainWindow::crc32Buffer(const void *data, quint32 length) const
{
    return brenvik::crc32Buffer(data, length);
}

quint32 MainWindow::fileCrc32(const QString &path) const
{
    return brenvik::fileCrc32(path);
}

QString MainWindow::hexText(quint32 value) const
{
    return brenvik::hexText(value);
}

qint32 MainWindow::fileSize(const QString &path) const
{
    return static_cast<qint32>(brenvik::fileSize(path));
}

qint32 MainWindow::readBlock(const QString &path, qint32 offset, uchar *destination) const
{
    return brenvik::readBlock(path, offset, destination, blockSize);
}

qint32 MainWindow::appendToFile(const void *data, qint32 length, const QString &path) const
{
    return brenvik::appendToFile(data, length, path);
}

qint32 MainWindow::appendFileToFile(const QString &destinationPath, const QString &sourcePath) const
{
    return brenvik::appendFileToFile(destinationPath, sourcePath);
}

// The passes and the package of the block run in progress (none outside a
// run): the run already holds both images open and writes its package's
// temporary file, so the paths these signatures carry are not needed again.
brenvik::DiffRun *MainWindow::activeBlockRun() const
{
    return activeRun ? activeRun->blockRun() : nullptr;
}

qint32 MainWindow::growthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                                qint32 commonBlocks, qint32 extraBlocks, qint32 tailLength)
{
    Q_UNUSED(oldPath)
    Q_UNUSED(newPath)
    Q_UNUSED(tempPath)
    brenvik::DiffRun *run = activeBlockRun();
    const brenvik::Result<qint32> diffNum =
        run ? run->growthPasses(commonBlocks, extraBlocks, tailLength) : brenvik::Result<qint32>(-1);
    return diffNum.ok() ? diffNum.value() : -1;
}

qint32 MainWindow::nonGrowthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                                   qint32 commonBlocks, qint32 tailLength)
{
    Q_UNUSED(oldPath)
    Q_UNUSED(newPath)
    Q_UNUSED(tempPath)
    brenvik::DiffRun *run = activeBlockRun();
    const brenvik::Result<qint32> diffNum =
        run ? run->nonGrowthPasses(commonBlocks, tailLength) : brenvik::Result<qint32>(-1);
    return diffNum.ok() ? diffNum.value() : -1;
}

void MainWindow::writePackage(const QString &tempPath, qint32 diffNum, qint32 nFileLen)
{
    Q_UNUSED(tempPath)
    brenvik::DiffRun *run = activeBlockRun();
    if (!run) {
        return;
    }
    const brenvik::Result<brenvik::PackageHeader> header = run->writePackage(diffNum, nFileLen);
    if (header.ok()) {
        keepPackageHeader(header.value());
    }
}
