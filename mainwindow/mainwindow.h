#pragma once

#include "image/imagescan.h"
#include "kinds/makepackage.h"
#include "mainwindow/imagedrop.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace Ui {
class MainWindowForm;
}
class QLineEdit;
class StatusProgress;
using MainWindowForm = Ui::MainWindowForm;

// The one window of the program: it holds the working state, and its slots
// choose the images and run the diff. The format itself lives in the core
// library; the operations below are the window's access to it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    // The window tests read the intake state through it.
    friend class MainWindowProbe;

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Shows text in a modal box titled "Message" and returns once it is dismissed.
    void showMessage(const QString &text);

    // The operations below keep the names and signatures of the window's
    // established design, which its users and tests know it by; some take
    // parameters the core does not need (paths the run already holds), and
    // each only hands its work to the core library.

    // The system's CRC of length bytes (see brenvik::crc32Buffer).
    quint32 crc32Buffer(const void *data, quint32 length) const;
    // The CRC of a whole file; 0 for an empty path or an unreadable file.
    quint32 fileCrc32(const QString &path) const;
    // "0x" and eight upper-case hexadecimal digits.
    QString hexText(quint32 value) const;

    // Size of a file in bytes; 0 for an empty path or a missing file.
    qint32 fileSize(const QString &path) const;
    // Reads up to blockSize bytes at offset into destination; the count read.
    qint32 readBlock(const QString &path, qint32 offset, uchar *destination) const;
    // Appends bytes to a file: 0, -2 when it cannot be opened, -3 when not all were written.
    qint32 appendToFile(const void *data, qint32 length, const QString &path) const;
    // Appends a whole file to another: 0, or negative when the copy failed.
    qint32 appendFileToFile(const QString &destinationPath, const QString &sourcePath) const;

    // Asks for the package file and checks that it can be written. 0 when it
    // can; -1 when the dialog was cancelled (outputPath is then empty) or the
    // chosen file cannot be used (a message has been shown).
    qint32 chooseOutputFile();

    // The passes of the run in progress; the number of records written, or -1
    // when the run failed or was stopped.
    qint32 growthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                        qint32 commonBlocks, qint32 extraBlocks, qint32 tailLength);
    qint32 nonGrowthPasses(const QString &oldPath, const QString &newPath, const QString &tempPath,
                           qint32 commonBlocks, qint32 tailLength);
    // Writes the package of the run in progress from its temporary file.
    void writePackage(const QString &tempPath, qint32 diffNum, qint32 nFileLen);

private slots:
    void on_pushButton_InputNew_clicked();
    void on_pushButton_InputOld_clicked();
    void on_pushButton_7_clicked();
    void on_pushButton_8_clicked();

private:
    // Image intake, the same for an image chosen in its dialog and one dropped
    // on its row: reads the image at path and shows it in row, or tells the
    // user why not.
    void takeInImage(ImageRow row, const QString &path);
    // The facts of the image at path, shown in row's path field, or none when
    // the image was refused or could not be read (the user has been told) or
    // the window was closed meanwhile.
    struct ImageChoice {
        std::optional<brenvik::ImageFacts> facts;
        bool openFailed = false; // the path was shown, but the file could not be opened
    };
    ImageChoice readImage(ImageRow row, const QString &path);
    // Reads the image with its progress in the status bar and the controls off.
    brenvik::Result<brenvik::ImageFacts> scanWithProgress(ImageRow row, const QString &path);
    // A drop on row: taken in when it is one image file and the window is idle.
    void takeInDrop(ImageRow row, const QList<QUrl> &urls);
    // Why a drop cannot be taken in now, with what to drop where; empty when it can.
    QString dropRefusal(const QList<QUrl> &urls) const;
    // The diff run after the package path is chosen; reports its own failures.
    void runDiff(const QString &oldPath, const QString &newPath);
    // The reason the images cannot be packaged yet, or an empty text.
    QString missingImageReason() const;
    void setRunControlsEnabled(bool enabled);
    // Keeps the header of the package a run wrote, in packageHeader and its
    // record area's fields beside it.
    void keepPackageHeader(const brenvik::PackageHeader &header);
    // After a package that leaves bytes 372 to 383 0xFF on the device where the
    // new image holds other bytes: one warning box that says so.
    void warnBlankedOnDevice();
    // The status bar's line after a run: what the package holds, or that there
    // was nothing to package; for a failed run (no outcome), that it failed.
    QString runSummary(const brenvik::DiffOutcome *outcome, qint64 elapsedMs) const;
    // The block kind's run in the run in progress, whose passes the operations
    // kept by name reach; none outside a run.
    brenvik::DiffRun *activeBlockRun() const;

    // The window's working state, under the names of its established design.
    MainWindowForm *form;
    // The header of the last package written, kept after its run.
    brenvik::PackageHeaderBytes packageHeader{};
    // One block of each image, at the largest block size, for every run.
    std::array<uchar, brenvik::maxBlockSize> oldBlock{};
    std::array<uchar, brenvik::maxBlockSize> newBlock{};
    qint32 blockSize = 0;
    QString outputPath;
    QString lastImagePath;
    // The CRCs of the new image as chosen: a run packages it only as long as it
    // still has them.
    quint32 newImageCrc = 0;
    quint32 uiCrc = 0;
    // The record area's length and CRC of the last package written: the
    // header's fields, kept beside it as the last run left them; the status
    // bar's summary counts the bytes carried from them.
    quint32 diffBlockLen = 0;
    quint32 diffBlockCrc = 0;

    // The rest of what a run checks of the new image as last read
    // successfully; none when the last choice failed.
    struct ChosenNewImage {
        qint64 length = 0;
        std::optional<brenvik::FileStamp> stamp;
    };
    std::optional<ChosenNewImage> chosenNewImage;
    // The package file did not exist before this run's choice created it.
    bool outputCreatedByChoice = false;
    // The run in progress.
    brenvik::PackageRun *activeRun = nullptr;

    // A run or an intake is in progress, and the controls are off; which one.
    bool workInProgress = false;
    bool intakeInProgress = false;
    std::unique_ptr<StatusProgress> statusProgress;
    std::unique_ptr<ImageDropArea> imageDrops;
};
