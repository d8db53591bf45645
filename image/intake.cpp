#include "mainwindow/mainwindow.h"

#include "files/filekind.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

using namespace brenvik;

MainWindow::ImageChoice MainWindow::chooseImage(const QString &caption, QLineEdit *pathField)
{
    const QString path = QFileDialog::getOpenFileName(this, caption, lastImagePath, tr("file(*.bin)"));
    if (path.isEmpty()) {
        return {};
    }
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
    const Result<ImageFacts> facts = scanImage(path);
    if (!facts.ok()) {
        readFailed();
        return {};
    }
    lastImagePath = path;
    pathField->setText(path);
    return {facts.value(), false};
}

void MainWindow::on_pushButton_InputNew_clicked()
{
    const ImageChoice choice = chooseImage(tr("Select New Code"), form->lineEdit_NewFile);
    if (choice.openFailed) {
        // The path field now names a file whose figures are not shown; the run
        // will not package it until it is chosen again successfully.
        chosenNewImage.reset();
    }
    if (!choice.facts) {
        return;
    }
    const ImageFacts *facts = &*choice.facts;
    newImageCrc = facts->crc;
    uiCrc = facts->uiCrc;
    chosenNewImage = ChosenImage{facts->length, facts->crc, facts->uiCrc, facts->stamp};
    form->lineEdit_2->setText(hexText(newImageCrc));
    form->lineEdit_3->setText(QString::number(facts->length));
    form->textEdit->append(newImageLogLine(newImageCrc, uiCrc));
}

void MainWindow::on_pushButton_InputOld_clicked()
{
    const ImageChoice choice = chooseImage(tr("Select Old Code"), form->lineEdit_OldFile);
    if (!choice.facts) {
        return;
    }
    const ImageFacts *facts = &*choice.facts;
    form->lineEdit_5->setText(hexText(facts->crc));
    form->lineEdit_6->setText(QString::number(facts->length));
}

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
