#include "mainwindow/mainwindow.h"

#include "files/filekind.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "mainwindow/statusprogress.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

using namespace brenvik;

namespace {

constexpr qint64 mebibyte = 1 << 20;

} // namespace

void MainWindow::on_pushButton_InputNew_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Select New Code"), lastImagePath, tr("file(*.bin)"));
    if (!path.isEmpty()) {
        takeInImage(ImageRow::newImage, path);
    }
}

void MainWindow::on_pushButton_InputOld_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Select Old Code"), lastImagePath, tr("file(*.bin)"));
    if (!path.isEmpty()) {
        takeInImage(ImageRow::oldImage, path);
    }
}

void MainWindow::takeInImage(ImageRow row, const QString &path)
{
    const bool newImage = row == ImageRow::newImage;
    const ImageChoice choice = readImage(row, path);
    if (newImage && choice.openFailed) {
        // The path field now names a file whose figures are not shown; the run
        // will not package it until it is chosen again successfully.
        chosenNewImage.reset();
    }
    if (!choice.facts) {
        return;
    }
    const ImageFacts &facts = *choice.facts;
    if (newImage) {
        newImageCrc = facts.crc;
        uiCrc = facts.uiCrc;
        chosenNewImage = ChosenNewImage{facts.length, facts.stamp};
        form->lineEdit_2->setText(hexText(newImageCrc));
        form->lineEdit_3->setText(QString::number(facts.length));
        form->textEdit->append(newImageLogLine(newImageCrc, uiCrc));
    } else {
        form->lineEdit_5->setText(hexText(facts.crc));
        form->lineEdit_6->setText(QString::number(facts.length));
    }
}

MainWindow::ImageChoice MainWindow::readImage(ImageRow row, const QString &path)
{
    QLineEdit *pathField = row == ImageRow::newImage ? form->lineEdit_NewFile : form->lineEdit_OldFile;
    // Refused before anything changes: the package cannot describe such an image.
    const Status lengthAllowed = checkImageLength(path, QFileInfo(path).size());
    if (!lengthAllowed.ok()) {
        showMessage(lengthAllowed.message());
        return {};
    }
    const auto readFailed = [this] {
        QMessageBox::critical(this, tr("Error"), tr("Read fail,please check the path!"), QMessageBox::Ok,
                              QMessageBox::NoButton);
    };
    // A FIFO, a device or a folder is refused before anything changes: opening
    // a FIFO to read it would wait for a writer, and a device never ends.
    QFile image(path);
    const Status opened = openInputFile(image, tr("the image"));
    if (opened.kind() == FailureKind::badRequest) {
        showMessage(opened.message());
        return {};
    }
    if (!opened.ok()) {
        lastImagePath = path;
        pathField->setText(path);
        readFailed();
        return {std::nullopt, true};
    }
    image.close();
    // A read that ends early (the file shrank or failed) changes nothing at all,
    // so the fields keep describing the image they show.
    const Result<ImageFacts> facts = scanWithProgress(row, path);
    if (facts.status().kind() == FailureKind::stopped) {
        // Closed while reading: nothing more to show.
        return {};
    }
    if (!facts.ok()) {
        readFailed();
        return {};
    }
    lastImagePath = path;
    pathField->setText(path);
    return {facts.value(), false};
}

Result<ImageFacts> MainWindow::scanWithProgress(ImageRow row, const QString &path)
{
    // Reading a large image takes seconds: the event loop gets a turn after
    // every chunk, so that the window repaints, shows how far the reading is
    // and sees a Close, which stops it. Nothing else can start meanwhile.
    const QString progressText = row == ImageRow::newImage ? tr("Reading the new image: %1 of %2 MiB")
                                                           : tr("Reading the old image: %1 of %2 MiB");
    statusProgress->begin(QFileInfo(path).size(), [progressText](qint64 done, qint64 total) {
        return progressText.arg(done / mebibyte).arg((total + mebibyte - 1) / mebibyte);
    });
    intakeInProgress = true;
    setRunControlsEnabled(false);
    const Result<ImageFacts> facts = scanImage(path, [this](qint64 done, qint64) {
        statusProgress->advance(done);
        QCoreApplication::processEvents();
        return !isVisible();
    });
    setRunControlsEnabled(true);
    intakeInProgress = false;
    statusProgress->end(QString());
    return facts;
}

void MainWindow::takeInDrop(ImageRow row, const QList<QUrl> &urls)
{
    const QString refusal = dropRefusal(urls);
    if (!refusal.isEmpty()) {
        // Not modal for the application: a run in progress goes on meanwhile.
        auto *box = new QMessageBox(QMessageBox::Information, tr("Message"), refusal, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    takeInImage(row, QFileInfo(urls.first().toLocalFile()).absoluteFilePath());
}

QString MainWindow::dropRefusal(const QList<QUrl> &urls) const
{
    const QString where =
        tr("Drop one image file: the new image on \"%1\" or its path field, the old image on "
           "\"%2\" or its path field.")
            .arg(form->pushButton_InputNew->text(), form->pushButton_InputOld->text());
    if (intakeInProgress) {
        return tr("An image is being read. Wait until it is done.") + QLatin1Char(' ') + where;
    }
    if (workInProgress) {
        return tr("A package is being built. Wait until it is done.") + QLatin1Char(' ') + where;
    }
    if (urls.size() != 1) {
        return tr("%1 files were dropped at once.").arg(urls.size()) + QLatin1Char(' ') + where;
    }
    const QUrl &url = urls.first();
    if (!url.isLocalFile()) {
        return tr("\"%1\" is not a file on this computer.").arg(url.toDisplayString()) + QLatin1Char(' ')
               + where;
    }
    if (QFileInfo(url.toLocalFile()).isDir()) {
        return tr("\"%1\" is a folder.").arg(url.toLocalFile()) + QLatin1Char(' ') + where;
    }
    return QString();
}
