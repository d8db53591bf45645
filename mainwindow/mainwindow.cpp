#include "mainwindow/mainwindow.h"

#include "ui_mainwindow.h"

#include <QMessageBox>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), form(new MainWindowForm)
{
    form->setupUi(this);
    setWindowFlags(windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    lastImagePath = QStringLiteral("./");
    form->comboBox_SIZE->addItem(QStringLiteral("128K"));
    form->comboBox_SIZE->addItem(QStringLiteral("64K"));
    form->comboBox_SIZE->addItem(QStringLiteral("4K"));
    form->comboBox_SIZE->setCurrentIndex(0);
    form->lineEdit_2->setText(QStringLiteral("0x0"));
    form->lineEdit_3->setText(QStringLiteral("0"));
    form->lineEdit_5->setText(QStringLiteral("0x0"));
    form->lineEdit_6->setText(QStringLiteral("0"));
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
