/*
 * Asks the user for a .diff path for the package, refuses one that names the same file as the new
 * or old image, and creates the file when it does not exist yet. Returns 0 on success and -1 when
 * the dialog is cancelled or a check or the open fails.
 */
#include "mainwindow/mainwindow.h"

#include "ui_mainwindow.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

using namespace brenvik;

qint32 MainWindow::chooseOutputFile()
{
    // Reset first, so every early return leaves it false.
    outputCreatedByChoice = false;
    outputPath = QFileDialog::getSaveFileName(this, tr("Save bin files"), QStringLiteral("./brenvik.diff"),
                                              tr("file(*.diff)"));
    if (outputPath.isEmpty()) {
        return -1;
    }
    // Checked before the file is created: the package must never be written
    // over an image.
    const Status apart =
        DiffRun::checkPathsApart(outputPath, form->lineEdit_NewFile->text(), form->lineEdit_OldFile->text());
    if (!apart.ok()) {
        showMessage(apart.message());
        return -1;
    }
    const bool existed = QFileInfo::exists(outputPath);
    QFile file(outputPath);
    // Append keeps the content of an existing file rather than truncating it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        showMessage(QStringLiteral("打开文件失败"));
        return -1;
    }
    file.close();
    // True only when this call created the file.
    outputCreatedByChoice = !existed;
    return 0;
}
