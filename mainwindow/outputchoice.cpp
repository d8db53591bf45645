#include "mainwindow/mainwindow.h"

#include "ui_mainwindow.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

using namespace brenvik;

qint32 MainWindow::chooseOutputFile()
{
    outputCreatedByChoice = false;
    outputPath = QFileDialog::getSaveFileName(this, tr("Save bin files"), QStringLiteral("./brenvik.diff"),
                                              tr("file(*.diff)"));
    if (outputPath.isEmpty()) {
        return -1;
    }
    // Checked before the file is created: the package is never written over an
    // image, through a link, or into a FIFO or a device (opening a FIFO would
    // wait for a reader).
    PackageRequest request;
    request.newPath = form->lineEdit_NewFile->text();
    request.oldPath = form->lineEdit_OldFile->text();
    request.packagePath = outputPath;
    const Status allowed = PackageRun::checkOutputPaths(request);
    if (!allowed.ok()) {
        showMessage(allowed.message());
        return -1;
    }
    const bool existed = QFileInfo::exists(outputPath);
    QFile file(outputPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        showMessage(QStringLiteral("打开文件失败"));
        return -1;
    }
    file.close();
    outputCreatedByChoice = !existed;
    return 0;
}
