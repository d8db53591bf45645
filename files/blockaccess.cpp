/*
 * Gives MainWindow its block file operations by handing each call to the brenvik function of the
 * same name and returning its result as qint32.
 */
#include "mainwindow/mainwindow.h"

#include "files/blockfile.h"

qint32 MainWindow::fileSize(const QString &path) const
{
    return static_cast<qint32>(brenvik::fileSize(path));
}

qint32 MainWindow::readBlock(const QString &path, qint32 offset, uchar *destination) const
{
    // The read length is the window's blockSize, so destination must have room for that many
    // bytes.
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
