/*
 * Drives a diff run from the window. The button handler checks that both images are chosen and
 * that the new one was readable, disables the run controls, asks for the package path and builds a
 * DiffRequest. The DiffRun then calls back through WindowSteps into the window's pass and package
 * methods. Those forward to activeRun and keep the first failure in runFailure, which decides the
 * closing message and whether an empty output file is taken back.
 */
#include "mainwindow/mainwindow.h"

#include "mainwindow/runlog.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QFileInfo>

using namespace brenvik;

// The block size is taken from the combo box at the press, so the run uses the size shown then;
// with no current item the index gives 131072.
void MainWindow::on_pushButton_7_clicked()
{
    blockSize = static_cast<qint32>(blockSizeForIndex(form->comboBox_SIZE->currentIndex()));
    const QString oldPath = form->lineEdit_OldFile->text();
    const QString newPath = form->lineEdit_NewFile->text();
    const QString missing = missingImageReason();
    if (!missing.isEmpty()) {
        showMessage(missing);
        return;
    }
    // The controls stay disabled for the whole run, while each block gives the event loop a turn,
    // so the images and block size cannot be changed mid-run.
    setRunControlsEnabled(false);
    runDiff(oldPath, newPath);
    setRunControlsEnabled(true);
}

// Returns an empty string when a run may start, otherwise the first reason it may not: the new
// path, then the old path, then whether the new image's CRC and length were known when it was
// chosen.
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
    // workInProgress is true exactly while the run controls are disabled.
    workInProgress = !enabled;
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
    // Only choice 0 goes on to a run; any other value returns without a message.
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
    // The window's own buffers are lent to the run, so every run reuses one pair; the run is a
    // local here and cannot outlive them.
    DiffRun run(request, log, BlockBuffers{oldBlock.data(), newBlock.data()});

    // The run takes its steps through the window's own operations.
    struct WindowSteps final : RunSteps {
        // These are references because the steps, the request and the run are all locals of
        // runDiff, and they end together after execute() returns.
        MainWindow &window;
        const DiffRequest &request;
        const DiffRun &run;
        WindowSteps(MainWindow &window, const DiffRequest &request, const DiffRun &run)
            : window(window), request(request), run(run)
        {
        }
        // The window's pass methods return -1 on failure and keep the Status in runFailure;
        // passesResult turns that back into a Result. The casts narrow the plan's 64-bit counts to
        // qint32.
        Result<qint32> growthPasses(qint64 commonBlocks, qint64 extraBlocks, qint64 tailLength) override
        {
            return window.passesResult(window.growthPasses(
                request.oldPath, request.newPath, run.tempPath(), static_cast<qint32>(commonBlocks),
                static_cast<qint32>(extraBlocks), static_cast<qint32>(tailLength)));
        }
        Result<qint32> nonGrowthPasses(qint64 commonBlocks, qint64 tailLength) override
        {
            return window.passesResult(window.nonGrowthPasses(request.oldPath, request.newPath, run.tempPath(),
                                                              static_cast<qint32>(commonBlocks),
                                                              static_cast<qint32>(tailLength)));
        }
        Result<PackageHeader> writePackage(qint32 diffNum, qint64 nFileLen) override
        {
            // writePackage reports only through runFailure, so on success the header is decoded
            // again from the bytes it encoded into packageHeader.
            window.writePackage(run.tempPath(), diffNum, static_cast<qint32>(nFileLen));
            if (!window.runFailure.ok()) {
                return window.runFailure;
            }
            return decodePackageHeader(window.packageHeader.data());
        }
    } steps(*this, request, run);

    // activeRun lets the window's methods reach the run; it is set only while execute() runs and
    // cleared before the run is destroyed at the end of this function.
    activeRun = &run;
    // This is cleared first so that keepRunFailure keeps this run's first failure, not one left by
    // an earlier run.
    runFailure = Status::success();
    // The steps may already have kept a failure; the same failure returned by execute() then
    // changes nothing.
    keepRunFailure(run.execute(steps).status());
    activeRun = nullptr;
    log.flush();

    if (!runFailure.ok() && outputCreatedByChoice) {
        // Nothing was packaged: take back the empty file the choice created.
        QFile created(outputPath);
        // Only an empty file is removed; a file that received any bytes is left as it is.
        if (created.size() == 0) {
            created.remove();
        }
    }
    // The window was closed, so the run stopped at its next block; no message is shown for a
    // hidden window.
    if (!isVisible()) {
        return;
    }
    showMessage(runFailure.ok() ? QStringLiteral("Combine over") : runFailure.message());
}

// A negative count returns the failure already kept in runFailure; zero and above pass through as
// the record count.
Result<qint32> MainWindow::passesResult(qint32 diffNum) const
{
    if (diffNum < 0) {
        return runFailure;
    }
    return diffNum;
}

// Keeps only the first failure: a later failure never overwrites it, and a success never clears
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
    // The path arguments need only name the active run's temporary file; the run already holds
    // both images, so the paths are otherwise ignored.
    Q_ASSERT(activeRun && tempPath == activeRun->tempPath());
    Q_UNUSED(oldPath)
    Q_UNUSED(newPath)
    Q_UNUSED(tempPath)
    const Result<qint32> diffNum = activeRun->growthPasses(commonBlocks, extraBlocks, tailLength);
    keepRunFailure(diffNum.status());
    // -1 signals failure, since a record count is never negative.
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

// On success, this stores the header as encoded bytes in packageHeader, with its diff block length
// and CRC kept apart; on failure those fields keep their previous values.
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
