/*
 * Drives a diff run from the window by taking the run's steps itself. It calls prepare, then the
 * passes of the plan's branch, then writes the package only when some record was written, and
 * calls finish in every case. Each window method forwards to activeRun and keeps the first failure
 * in runFailure. That failure decides the closing message and whether an empty output file is
 * removed.
 */
#include "mainwindow/mainwindow.h"

#include "mainwindow/runlog.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QFileInfo>

using namespace brenvik;

void MainWindow::on_pushButton_7_clicked()
{
    // The size shown in the combo box when the button is pressed is the one the run uses; with no
    // current item the index gives 131072.
    blockSize = static_cast<qint32>(blockSizeForIndex(form->comboBox_SIZE->currentIndex()));
    const QString oldPath = form->lineEdit_OldFile->text();
    const QString newPath = form->lineEdit_NewFile->text();
    const QString missing = missingImageReason();
    if (!missing.isEmpty()) {
        showMessage(missing);
        return;
    }
    // The controls are disabled around the whole run, so the chosen images and block size stay
    // fixed while blocks give the event loop turns.
    setRunControlsEnabled(false);
    runDiff(oldPath, newPath);
    setRunControlsEnabled(true);
}

// Checks in order: the new path, the old path, then whether the new image was read when chosen. An
// empty result means the run may start.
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
    form->pushButton_InputNew->setEnabled(enabled);
    form->pushButton_InputOld->setEnabled(enabled);
    form->pushButton_7->setEnabled(enabled);
    form->comboBox_SIZE->setEnabled(enabled);
}

void MainWindow::runDiff(const QString &oldPath, const QString &newPath)
{
    const qint32 choice = chooseOutputFile();
    if (outputPath.isEmpty()) {
        showMessage(QStringLiteral("Illegal file name:") + outputPath);
        return;
    }
    // Only choice 0 starts a run; any other value returns silently.
    if (choice != 0) {
        return;
    }
    // Plain text: a path is shown as it is, never read as markup.
    form->textEdit->setPlainText(outputPath);

    DiffRequest request;
    request.newPath = newPath;
    request.oldPath = oldPath;
    request.packagePath = outputPath;
    request.blockSize = blockSize;
    request.chosenNewImage = chosenNewImage;
    // Closing the window, by "Close" or the title bar, stops the run at its next block.
    RunLog log(form->textEdit, [this] { return !isVisible(); });
    // The run borrows the window's buffer pair instead of allocating one; it is destroyed at the
    // end of this function, before the buffers.
    DiffRun run(request, log, BlockBuffers{oldBlock.data(), newBlock.data()});
    // activeRun is what the window's pass and package methods use to reach this run; it is cleared
    // before the run goes out of scope.
    activeRun = &run;
    runFailure = Status::success();
    const Result<PassPlan> plan = run.prepare();
    if (plan.ok()) {
        const PassPlan &p = plan.value();
        // The pass methods return -1 on failure, so a negative diffNum skips the package just as
        // zero does; zero means no block differed.
        const qint32 diffNum =
            p.growth ? growthPasses(oldPath, newPath, run.tempPath(), static_cast<qint32>(p.commonBlocks),
                                    static_cast<qint32>(p.extraBlocks), static_cast<qint32>(p.tailLength))
                     : nonGrowthPasses(oldPath, newPath, run.tempPath(), static_cast<qint32>(p.commonBlocks),
                                       static_cast<qint32>(p.tailLength));
        if (diffNum > 0) {
            // nFileLen is the new image's length from the plan, narrowed to 32 bits.
            writePackage(run.tempPath(), diffNum, static_cast<qint32>(p.newLength));
        }
    } else {
        keepRunFailure(plan.status());
    }
    // finish() runs on every path, so the temporary records file is removed even after a failure;
    // a failure to remove it is kept only when nothing failed earlier.
    keepRunFailure(run.finish());
    activeRun = nullptr;
    log.flush();

    // An empty output file is removed only when the run failed and the choice itself had created
    // that file.
    if (!runFailure.ok() && outputCreatedByChoice) {
        // Nothing was packaged: take back the empty file the choice created.
        QFile created(outputPath);
        if (created.size() == 0) {
            created.remove();
        }
    }
    // A closed window stops the run at its next block; no message is shown for a hidden window.
    if (!isVisible()) {
        return;
    }
    showMessage(runFailure.ok() ? QStringLiteral("Combine over") : runFailure.message());
}

// Only the first failure is kept, so later failures never overwrite it and a success never clears
// it.
void MainWindow::keepRunFailure(const Status &status)
{
    if (runFailure.ok() && !status.ok()) {
        runFailure = status;
    }
}

qint32 MainWindow::growthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                                qint32 commonBlocks, qint32 extraBlocks, qint32 tailLength)
{
    // The paths must match the active run's temporary file; the run already holds both images, so
    // they are otherwise unused.
    Q_ASSERT(activeRun && tempPath == activeRun->tempPath());
    Q_UNUSED(oldPath)
    Q_UNUSED(newPath)
    Q_UNUSED(tempPath)
    const Result<qint32> diffNum = activeRun->growthPasses(commonBlocks, extraBlocks, tailLength);
    keepRunFailure(diffNum.status());
    // -1 marks failure, since a record count is never negative.
    return diffNum.ok() ? diffNum.value() : -1;
}

qint32 MainWindow::nonGrowthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                                   qint32 commonBlocks, qint32 tailLength)
{
    Q_ASSERT(activeRun && tempPath == activeRun->tempPath());
    Q_UNUSED(oldPath)
    Q_UNUSED(newPath)
    Q_UNUSED(tempPath)
    const Result<qint32> diffNum = activeRun->nonGrowthPasses(commonBlocks, tailLength);
    keepRunFailure(diffNum.status());
    return diffNum.ok() ? diffNum.value() : -1;
}

// On success, this keeps the encoded header in packageHeader and its diff block length and CRC
// apart; on failure the fields keep their old values.
void MainWindow::writePackage(const QString &tempPath, qint32 diffNum, qint32 nFileLen)
{
    Q_ASSERT(activeRun && tempPath == activeRun->tempPath());
    Q_UNUSED(tempPath)
    const Result<PackageHeader> header = activeRun->writePackage(diffNum, nFileLen);
    keepRunFailure(header.status());
    if (header.ok()) {
        packageHeader = encodePackageHeader(header.value());
        diffBlockLen = header.value().diffBlockLen;
        diffBlockCrc = header.value().diffBlockCrc;
    }
}
