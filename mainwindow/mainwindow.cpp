#include "mainwindow/mainwindow.h"

#include "mainwindow/desktop.h"
#include "mainwindow/statusprogress.h"
#include "ui_mainwindow.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QMessageBox>

namespace {

// The desktop's fixed-pitch font at the size of the window's other texts. In
// it every hexadecimal digit is as wide as a decimal one, so that the widest
// CRC fits the field as well as "0x0", and the figures of the two images line
// up digit under digit.
QFont figuresFont(const QFont &textFont)
{
    QFont figures = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!QFontInfo(figures).fixedPitch()) {
        // A platform without a desktop theme names no fixed-pitch font.
        figures.setFamily(QStringLiteral("monospace"));
        figures.setStyleHint(QFont::TypeWriter);
    }
    if (textFont.pointSizeF() > 0) {
        figures.setPointSizeF(textFont.pointSizeF());
    } else {
        figures.setPixelSize(textFont.pixelSize());
    }
    return figures;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), form(new MainWindowForm)
{
    form->setupUi(this);
    setWindowFlags(windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    lastImagePath = QStringLiteral("./");
    for (const brenvik::BlockSizeChoice &choice : brenvik::blockSizeChoices) {
        form->comboBox_SIZE->addItem(QString::fromLatin1(choice.label));
    }
    form->comboBox_SIZE->setCurrentIndex(0);
    form->lineEdit_2->setText(QStringLiteral("0x0"));
    form->lineEdit_3->setText(QStringLiteral("0"));
    form->lineEdit_5->setText(QStringLiteral("0x0"));
    form->lineEdit_6->setText(QStringLiteral("0"));
    const QFont figures = figuresFont(font());
    for (QLineEdit *field : {form->lineEdit_2, form->lineEdit_3, form->lineEdit_5, form->lineEdit_6}) {
        field->setFont(figures);
    }
    setWindowIcon(brenvik::applicationIcon());
    statusProgress = std::make_unique<StatusProgress>(form->statusbar);
    imageDrops = std::make_unique<ImageDropArea>(
        form->centralwidget, [this](ImageRow row, const QList<QUrl> &urls) { takeInDrop(row, urls); });
    imageDrops->addTarget(form->pushButton_InputNew, ImageRow::newImage);
    imageDrops->addTarget(form->lineEdit_NewFile, ImageRow::newImage);
    imageDrops->addTarget(form->pushButton_InputOld, ImageRow::oldImage);
    imageDrops->addTarget(form->lineEdit_OldFile, ImageRow::oldImage);
}

MainWindow::~MainWindow()
{
    delete form;
}

void MainWindow::showMessage(const QString &text)
{
    QMessageBox::about(this, tr("Message"), text);
}

void MainWindow::on_pushButton_8_clicked()
{
    // During a run this also stops it: the run sees the window closed at its
    // next block and cleans up.
    close();
}
