/*
 * Builds a block-kind package from the window. The button handler checks that both images are
 * chosen and the new one was read, then disables the run controls around runDiff. runDiff asks for
 * an output file and fills a PackageRequest with the block size and the new image's figures
 * recorded when it was chosen. It executes a PackageRun over the window's buffers while activeRun
 * points at it. Afterwards it keeps the header and shows a summary in the status bar, and when the
 * run fails it removes an empty output file that the choice created.
 */
#include "mainwindow/mainwindow.h"

#include "mainwindow/runlog.h"
#include "mainwindow/statusprogress.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

using namespace brenvik;

void MainWindow::on_pushButton_7_clicked()
{
    // The block size is read when the button is pressed, so runSummary's label names the size this
    // run used.
    blockSize = static_cast<qint32>(blockSizeForIndex(form->comboBox_SIZE->currentIndex()));
    const QString oldPath = form->lineEdit_OldFile->text();
    const QString newPath = form->lineEdit_NewFile->text();
    const QString missing = missingImageReason();
    if (!missing.isEmpty()) {
        showMessage(missing);
        return;
    }
    // The controls come back whether runDiff finishes or returns early.
    setRunControlsEnabled(false);
    runDiff(oldPath, newPath);
    setRunControlsEnabled(true);
}

QString MainWindow::missingImageReason() const
{
    if (form->lineEdit_NewFile->text().isEmpty()) {
        return tr("Choose the new image first (\"Input new code\").");
    }
    if (form->lineEdit_OldFile->text().isEmpty()) {
        return tr("Choose the old image first (\"Input old code\").");
    }
    if (!chosenNewImage) {
        return tr("The new image \"%1\" could not be read when it was chosen, so its CRC and length are not "
                  "known. Choose the new image again.")
            .arg(form->lineEdit_NewFile->text());
    }
    return QString();
}

void MainWindow::setRunControlsEnabled(bool enabled)
{
    // dropRefusal reads workInProgress to refuse drops while a package is built.
    workInProgress = !enabled;
    form->pushButton_InputNew->setEnabled(enabled);
    form->pushButton_InputOld->setEnabled(enabled);
    form->pushButton_7->setEnabled(enabled);
    form->comboBox_SIZE->setEnabled(enabled);
}

void MainWindow::runDiff(const QString &oldPath, const QString &newPath)
{
    const qint32 choice = chooseOutputFile();
    // An empty path is reported; a nonzero choice ends the run with no message.
    if (outputPath.isEmpty()) {
        showMessage(QStringLiteral("Illegal file name:") + outputPath);
        return;
    }
    if (choice != 0) {
        return;
    }
    // Plain text: a path is shown as it is, never read as markup.
    form->textEdit->setPlainText(outputPath);

    PackageRequest request;
    request.newPath = newPath;
    request.oldPath = oldPath;
    request.packagePath = outputPath;
    request.blockSize = blockSize;
    // missingImageReason has already refused a missing chosenNewImage before runDiff is reached.
    if (chosenNewImage) {
        request.chosenNewImage =
            ChosenImage{chosenNewImage->length, newImageCrc, uiCrc, chosenNewImage->stamp};
    }
    // Closing the window, by "Close" or the title bar, stops the run at its next block.
    RunLog log(form->textEdit, *statusProgress, [this] { return !isVisible(); });
    PackageRun run(request, log, BlockBuffers{oldBlock.data(), newBlock.data()});

    QElapsedTimer runTime;
    runTime.start();
    // activeRun points at the stack-held run only while execute runs, and is cleared before run
    // goes out of scope.
    activeRun = &run;
    const Result<MadePackage> made = run.execute();
    activeRun = nullptr;
    log.flush();
    // The window makes the block kind, whose run tells its passes and header.
    const DiffOutcome *outcome = made.ok() ? std::get_if<DiffOutcome>(&made.value()) : nullptr;
    if (outcome && outcome->header) {
        keepPackageHeader(*outcome->header);
    }
    statusProgress->end(runSummary(outcome, runTime.elapsed()));

    if (!made.ok() && outputCreatedByChoice) {
        // Nothing was packaged: take back the empty file the choice created.
        QFile created(outputPath);
        // Only an empty file is removed, so a file the run did write is kept.
        if (created.size() == 0) {
            created.remove();
        }
    }
    // Once the window has been closed, the run has been stopped, and no warning or message box is
    // shown.
    if (!isVisible()) {
        return;
    }
    if (outcome && outcome->headerWordsNotCarried) {
        warnBlankedOnDevice();
    }
    showMessage(made.ok() ? QStringLiteral("Combine over") : made.message());
}

void MainWindow::keepPackageHeader(const PackageHeader &header)
{
    packageHeader = encodePackageHeader(header);
    diffBlockLen = header.diffBlockLen;
    diffBlockCrc = header.diffBlockCrc;
}

void MainWindow::warnBlankedOnDevice()
{
    QMessageBox::warning(
        this, tr("Warning"),
        tr("The package is written, but a device that applies it will hold 0xFF at bytes 372 to 383, where "
           "the new image holds other bytes: on Cortex-M firmware, part of its vector table or code. The "
           "block kind suits only images whose bytes 372 to 383 hold valid header words (or 0xFF)."));
}

QString MainWindow::runSummary(const DiffOutcome *outcome, qint64 elapsedMs) const
{
    const QString seconds = QString::number(static_cast<double>(elapsedMs) / 1000, 'f', 1);
    if (!outcome) {
        return tr("The run failed after %1 s (the message says why); no package was written.").arg(seconds);
    }
    const QString blocks = blockSizeLabel(blockSize);
    if (!outcome->header) {
        // The choice opened the package file without writing to it: a new file
        // is empty, an earlier one is left as it was.
        if (QFileInfo(outputPath).size() == 0) {
            return tr("Nothing to package: the images agree over the new image's length, so the package file "
                      "is empty. %1 blocks, %2 s.")
                .arg(blocks, seconds);
        }
        return tr("Nothing to package: the images agree over the new image's length, so \"%1\" was left as "
                  "it "
                  "was. %2 blocks, %3 s.")
            .arg(outputPath, blocks, seconds);
    }
    const PackageHeader &header = *outcome->header;
    // Uses the diffBlockLen that keepPackageHeader just stored. For example, 3 records with a
    // diffBlockLen of 3000 and a recordHeaderSize of 16 give 3000 - 48 = 2952 carried bytes; over
    // a newLength of 29520 that is 10.0%.
    const qint64 carried = diffBlockLen - recordHeaderSize * header.diffNum;
    const double share = 100.0 * static_cast<double>(carried) / static_cast<double>(outcome->plan.newLength);
    return tr("%1 records, package %2 bytes, %3% of the new image carried, %4 blocks, %5 s.")
        .arg(header.diffNum)
        .arg(packageHeaderSize + diffBlockLen)
        .arg(QString::number(share, 'f', 1), blocks, seconds);
}
