#include "probes.h"

#include "image/crc.h"
#include "image/imagescan.h"
#include "mainwindow/mainwindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace bench {

namespace {

constexpr qint64 readChunkSize = 1 << 20;

// Results are stored here so that the work producing them cannot be optimised away.
volatile qint64 resultSink = 0;

double secondsOf(const QElapsedTimer &clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// The best throughput of repeats passes of checksum over bytes, in GB/s.
double bestThroughput(const std::vector<uchar> &bytes, int repeats, const std::function<quint32()> &checksum)
{
    double best = 0;
    for (int pass = 0; pass <= repeats; ++pass) { // the first pass warms up
        QElapsedTimer clock;
        clock.start();
        resultSink = checksum();
        if (pass > 0) {
            best = std::max(best, static_cast<double>(bytes.size()) / secondsOf(clock) / 1e9);
        }
    }
    return best;
}

} // namespace

CrcThroughput measureCrc(qint64 length, int repeats)
{
    std::vector<uchar> bytes(static_cast<std::size_t>(length));
    quint32 state = 1;
    for (uchar &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uchar>(state >> 24);
    }
    CrcThroughput result;
    result.ours = bestThroughput(bytes, repeats, [&bytes] {
        return brenvik::crc32Buffer(bytes.data(), static_cast<quint32>(bytes.size()));
    });
    result.zlib = bestThroughput(bytes, repeats, [&bytes] {
        return static_cast<quint32>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    });
    return result;
}

double referenceDiff(const QString &newPath, const QString &oldPath, qint64 blockSize)
{
    QElapsedTimer clock;
    clock.start();
    QFile newFile(newPath);
    QFile oldFile(oldPath);
    if (!newFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ||
        !oldFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return -1;
    }
    std::vector<char> newChunk(readChunkSize);
    std::vector<char> oldChunk(readChunkSize);
    qint64 differing = 0;
    for (;;) {
        const qint64 newGot = newFile.read(newChunk.data(), readChunkSize);
        const qint64 oldGot = oldFile.read(oldChunk.data(), readChunkSize);
        if (newGot < 0 || oldGot < 0) {
            return -1;
        }
        if (newGot == 0 && oldGot == 0) {
            break;
        }
        const qint64 common = std::min(newGot, oldGot);
        for (qint64 offset = 0; offset < common; offset += blockSize) {
            const auto length = static_cast<std::size_t>(std::min(blockSize, common - offset));
            differing += std::memcmp(newChunk.data() + offset, oldChunk.data() + offset, length) != 0;
        }
    }
    resultSink = differing;
    return secondsOf(clock);
}

double referenceIntake(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return -1;
    }
    std::vector<char> chunk(readChunkSize);
    uLong crc = ::crc32(0, nullptr, 0);
    qint64 got = 0;
    while ((got = file.read(chunk.data(), readChunkSize)) > 0) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef *>(chunk.data()), static_cast<uInt>(got));
    }
    resultSink = static_cast<qint64>(crc);
    return got == 0 ? secondsOf(clock) : -1;
}

double intake(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    return brenvik::scanImage(path).ok() ? secondsOf(clock) : -1;
}

namespace {

// Answers the window's modal dialogs as a user would, the moment each is shown:
// the open and save dialogs with the next path, the final message by closing it.
// Records the time of the save dialog's answer and of the final message, and
// the longest time between two event-loop turns in between.
class DialogAnswerer : public QObject
{
public:
    explicit DialogAnswerer(QStringList paths) : m_paths(std::move(paths))
    {
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
                [this] { noteTurn(); });
        m_clock.start();
    }

    WindowRun result() const
    {
        WindowRun run;
        run.message = m_message;
        run.ok = m_message == QStringLiteral("Combine over");
        run.seconds = static_cast<double>(m_messageAt - m_runStartedAt) / 1e9;
        run.longestGapMs = static_cast<double>(m_longestGap) / 1e6;
        return run;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<QFileDialog *>(watched)) {
                QTimer::singleShot(0, dialog, [this, dialog] { answer(dialog); });
            } else if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                finish(box);
            }
        }
        return false;
    }

private:
    void answer(QFileDialog *dialog)
    {
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(m_paths.takeFirst());
        if (m_paths.isEmpty()) {
            // The last dialog is the package's: the run starts when it closes.
            m_runStartedAt = m_clock.nsecsElapsed();
            m_lastTurnAt = m_runStartedAt;
            m_timing = true;
        }
        static_cast<QDialog *>(dialog)->accept();
    }

    void finish(QMessageBox *box)
    {
        if (m_timing) {
            noteTurn();
            m_messageAt = m_lastTurnAt;
            m_message = box->text();
            m_timing = false;
        }
        QTimer::singleShot(0, box, [box] { box->accept(); });
    }

    void noteTurn()
    {
        if (!m_timing) {
            return;
        }
        const qint64 now = m_clock.nsecsElapsed();
        m_longestGap = std::max(m_longestGap, now - m_lastTurnAt);
        m_lastTurnAt = now;
    }

    QStringList m_paths;
    QElapsedTimer m_clock;
    bool m_timing = false;
    qint64 m_runStartedAt = 0;
    qint64 m_lastTurnAt = 0;
    qint64 m_messageAt = 0;
    qint64 m_longestGap = 0;
    QString m_message;
};

} // namespace

WindowRun windowDiff(const QString &newPath, const QString &oldPath, const QString &packagePath,
                     const QString &blockSizeText)
{
    // An existing package would make the save dialog ask before replacing it.
    QFile::remove(packagePath);
    MainWindow window;
    window.show();
    DialogAnswerer answerer({newPath, oldPath, packagePath});
    qApp->installEventFilter(&answerer);
    const auto click = [&window](const char *name) {
        QTest::mouseClick(window.findChild<QPushButton *>(QLatin1String(name)), Qt::LeftButton);
    };
    click("pushButton_InputNew");
    click("pushButton_InputOld");
    auto *sizes = window.findChild<QComboBox *>(QStringLiteral("comboBox_SIZE"));
    sizes->setCurrentIndex(sizes->findText(blockSizeText));
    click("pushButton_7");
    qApp->removeEventFilter(&answerer);
    return answerer.result();
}

} // namespace bench
