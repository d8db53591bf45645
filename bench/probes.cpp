#include "probes.h"

#include "blocks/diffrun.h"
#include "image/crc.h"
#include "image/imagescan.h"
#include "mainwindow/mainwindow.h"
#include "mainwindow/runlog.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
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

namespace {

// The least work of a durable, checked package, in plain POSIX calls: both
// images read once, each differing block written once as a record behind a
// header filled in at the end, synced, its cached pages dropped, and read back
// with every record's CRC checked.
class ReferencePackager
{
public:
    ReferencePackager(qint64 blockSize) : m_blockSize(blockSize) {}
    ~ReferencePackager()
    {
        for (const int handle : {m_new, m_old, m_package}) {
            if (handle >= 0) {
                ::close(handle);
            }
        }
    }

    bool run(const QString &newPath, const QString &oldPath, const QString &packagePath)
    {
        m_new = ::open(QFile::encodeName(newPath).constData(), O_RDONLY);
        m_old = ::open(QFile::encodeName(oldPath).constData(), O_RDONLY);
        m_package = ::open(QFile::encodeName(packagePath).constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        struct stat newStatus {
        };
        struct stat oldStatus {
        };
        if (m_new < 0 || m_old < 0 || m_package < 0 || ::fstat(m_new, &newStatus) != 0
            || ::fstat(m_old, &oldStatus) != 0) {
            return false;
        }
        const qint64 newLength = newStatus.st_size;
        // The growth branch compares only the old image's whole blocks.
        const qint64 compared =
            newLength > oldStatus.st_size ? oldStatus.st_size / m_blockSize * m_blockSize : newLength;
        uchar header[32] = {};
        return write(header, sizeof header) && writeRecords(newLength, compared) && flush()
               && ::pwrite(m_package, header, sizeof header, 0) == sizeof header && ::fsync(m_package) == 0
               && ::posix_fadvise(m_package, 0, 0, POSIX_FADV_DONTNEED) == 0 && readBack();
    }

private:
    bool writeRecords(qint64 newLength, qint64 compared)
    {
        std::vector<uchar> newChunk(readChunkSize);
        std::vector<uchar> oldChunk(readChunkSize);
        quint32 newCrc = 0;
        for (qint64 chunkStart = 0; chunkStart < newLength; chunkStart += readChunkSize) {
            const qint64 length = std::min(readChunkSize, newLength - chunkStart);
            const qint64 oldLength = std::clamp<qint64>(compared - chunkStart, 0, length);
            if (::read(m_new, newChunk.data(), static_cast<std::size_t>(length)) != length
                || (oldLength > 0
                    && ::read(m_old, oldChunk.data(), static_cast<std::size_t>(oldLength)) != oldLength)) {
                return false;
            }
            newCrc = brenvik::crc32Update(newCrc, newChunk.data(), static_cast<std::size_t>(length));
            for (qint64 offset = 0; offset < length; offset += m_blockSize) {
                const qint64 blockLength = std::min(m_blockSize, length - offset);
                const bool same = offset + blockLength <= oldLength
                                  && std::memcmp(newChunk.data() + offset, oldChunk.data() + offset,
                                                 static_cast<std::size_t>(blockLength))
                                         == 0;
                if (!same && !writeRecord(chunkStart + offset, newChunk.data() + offset, blockLength)) {
                    return false;
                }
            }
        }
        resultSink = newCrc;
        return true;
    }

    bool writeRecord(qint64 offset, const uchar *data, qint64 length)
    {
        const quint32 crc = brenvik::crc32Update(0, data, static_cast<std::size_t>(length));
        uchar header[16];
        qToBigEndian<quint32>(static_cast<quint32>(offset), header);
        qToBigEndian<quint32>(static_cast<quint32>(length), header + 4);
        qToBigEndian<quint32>(crc, header + 8);
        qToBigEndian<quint32>(~crc, header + 12);
        return write(header, sizeof header) && write(data, length);
    }

    bool write(const uchar *data, qint64 length)
    {
        if (m_pending.size() + static_cast<std::size_t>(length) > static_cast<std::size_t>(readChunkSize)
            && !flush()) {
            return false;
        }
        m_pending.insert(m_pending.end(), data, data + length);
        return true;
    }

    bool flush()
    {
        const auto size = static_cast<ssize_t>(m_pending.size());
        const bool written = ::write(m_package, m_pending.data(), m_pending.size()) == size;
        m_pending.clear();
        return written;
    }

    bool readBack()
    {
        std::vector<uchar> area;
        if (::lseek(m_package, 32, SEEK_SET) != 32) {
            return false;
        }
        std::vector<uchar> chunk(readChunkSize);
        ssize_t got = 0;
        while ((got = ::read(m_package, chunk.data(), chunk.size())) > 0) {
            area.insert(area.end(), chunk.begin(), chunk.begin() + got);
            std::size_t position = 0;
            while (area.size() - position >= 16) {
                const quint32 length = qFromBigEndian<quint32>(area.data() + position + 4);
                if (area.size() - position < 16 + length) {
                    break;
                }
                const quint32 crc = qFromBigEndian<quint32>(area.data() + position + 8);
                if (brenvik::crc32Update(0, area.data() + position + 16, length) != crc) {
                    return false;
                }
                position += 16 + length;
            }
            area.erase(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(position));
        }
        return got == 0 && area.empty();
    }

    qint64 m_blockSize;
    int m_new = -1;
    int m_old = -1;
    int m_package = -1;
    std::vector<uchar> m_pending;
};

} // namespace

double referencePackage(const QString &newPath, const QString &oldPath, const QString &packagePath,
                        qint64 blockSize)
{
    QElapsedTimer clock;
    clock.start();
    ReferencePackager packager(blockSize);
    return packager.run(newPath, oldPath, packagePath) ? secondsOf(clock) : -1;
}

namespace {

// Counts a run's whole blocks and, when asked, gives the event loop a turn
// after each, as the window does; it shows nothing.
class TurningObserver : public brenvik::RunObserver
{
public:
    explicit TurningObserver(bool turns) : m_turns(turns) {}
    void logLine(const QString &) override {}
    void blockDone() override
    {
        ++blocks;
        if (m_turns) {
            QCoreApplication::processEvents();
        }
    }
    bool stopRequested() override { return false; }

    qint64 blocks = 0;

private:
    bool m_turns;
};

// The seconds the core's run of request takes in this process as it is now,
// with a turn of the event loop after every whole block or without; blocks
// receives the number of whole blocks. Returns -1 on failure.
double coreRunSeconds(const brenvik::DiffRequest &request, bool turns, qint64 &blocks)
{
    TurningObserver observer(turns);
    QElapsedTimer clock;
    clock.start();
    if (!brenvik::DiffRun(request, observer).execute().ok()) {
        return -1;
    }
    const double seconds = secondsOf(clock);
    blocks = observer.blocks;
    QFile::remove(request.packagePath);
    return seconds;
}

} // namespace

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
    DialogAnswerer()
    {
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
                [this] { noteTurn(); });
        m_clock.start();
    }

    // The next file dialogs are answered with paths, in order; the span of the
    // work starts when the last of them closes.
    void expect(const QStringList &paths) { m_paths += paths; }

    // Runs work while timing the gaps between turns as in the window's run, so
    // that a turn measured in work costs what a turn of that run costs,
    // this probe's own look at the clock included; the gaps are then forgotten.
    template <typename Work>
    auto timingTurns(Work work)
    {
        m_timing = true;
        m_lastTurnAt = m_clock.nsecsElapsed();
        const auto result = work();
        m_timing = false;
        m_longestGap = 0;
        return result;
    }

    // Ends the span without a message: the action ended when its click returned.
    void stop()
    {
        if (m_timing) {
            noteTurn();
            m_messageAt = m_lastTurnAt;
            m_timing = false;
        }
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
            // The last dialog is the package's (or the image's, for an intake):
            // the work starts when it closes.
            m_runStartedAt = m_clock.nsecsElapsed();
            m_lastTurnAt = m_runStartedAt;
            m_longestGap = 0;
            m_message.clear();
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

// What the log pane alone cost a run that took runSeconds: the lines the run
// left in it appended again as the run hands them over (one edit per repaint
// interval at the run's pace, at most RunLog::maxLinesPerEdit lines), each edit
// followed by a turn that draws it.
double paneSeconds(QTextEdit &pane, double runSeconds)
{
    QStringList lines = pane.toPlainText().split(QLatin1Char('\n'));
    const QString packagePathLine = lines.takeFirst();
    const double edits = std::max(1.0, runSeconds * 1000 / static_cast<double>(RunLog::repaintIntervalMs));
    const int linesPerEdit =
        std::clamp(static_cast<int>(std::ceil(lines.size() / edits)), 1, RunLog::maxLinesPerEdit);
    pane.setPlainText(packagePathLine);
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    for (int first = 0; first < lines.size(); first += linesPerEdit) {
        pane.append(lines.mid(first, linesPerEdit).join(QLatin1Char('\n')));
        QCoreApplication::processEvents();
    }
    return secondsOf(clock);
}

} // namespace

WindowRun windowDiff(const QString &newPath, const QString &oldPath, const QString &packagePath,
                     const QString &blockSizeText, int rounds)
{
    rounds = std::max(rounds, 1);
    MainWindow window;
    window.show();
    DialogAnswerer answerer;
    qApp->installEventFilter(&answerer);
    const auto click = [&window](const char *name) {
        QTest::mouseClick(window.findChild<QPushButton *>(QLatin1String(name)), Qt::LeftButton);
    };
    answerer.expect({newPath, oldPath});
    click("pushButton_InputNew");
    click("pushButton_InputOld");
    auto *sizes = window.findChild<QComboBox *>(QStringLiteral("comboBox_SIZE"));
    sizes->setCurrentIndex(sizes->findText(blockSizeText));

    brenvik::DiffRequest core;
    core.newPath = newPath;
    core.oldPath = oldPath;
    core.packagePath = packagePath + QStringLiteral(".core");
    core.blockSize = brenvik::blockSizeForText(blockSizeText).value_or(0);
    // The core's runs without and with turns, and the window's, taken in turns
    // in the window as its run finds it (both images chosen, nothing to do),
    // so that a slower spell of a shared machine touches all three alike.
    double coreBest[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    qint64 blocks = 0;
    WindowRun best;
    best.seconds = std::numeric_limits<double>::max();
    double longestGapMs = 0;
    std::vector<double> beyondCoreWithTurns;
    for (int round = 0; round < rounds; ++round) {
        double coreWithTurns = 0;
        for (const bool turns : {false, true}) {
            const double seconds = answerer.timingTurns([&] { return coreRunSeconds(core, turns, blocks); });
            if (seconds < 0) {
                WindowRun failed;
                failed.message = QStringLiteral("the core's run of the same images failed");
                return failed;
            }
            coreBest[turns] = std::min(coreBest[turns], seconds);
            coreWithTurns = seconds;
        }
        // An existing package would make the save dialog ask before replacing it.
        QFile::remove(packagePath);
        answerer.expect({packagePath});
        click("pushButton_7");
        const WindowRun run = answerer.result();
        if (!run.ok) {
            return run;
        }
        longestGapMs = std::max(longestGapMs, run.longestGapMs);
        beyondCoreWithTurns.push_back(run.seconds - coreWithTurns);
        best = run.seconds < best.seconds ? run : best;
    }
    std::nth_element(beyondCoreWithTurns.begin(), beyondCoreWithTurns.begin() + rounds / 2,
                     beyondCoreWithTurns.end());
    qApp->removeEventFilter(&answerer);
    best.longestGapMs = longestGapMs;
    best.beyondCoreWithTurnsSeconds = beyondCoreWithTurns[static_cast<std::size_t>(rounds / 2)];
    best.emptyTurnSeconds =
        blocks > 0 ? std::max(0.0, coreBest[1] - coreBest[0]) / static_cast<double>(blocks) : 0;
    best.paneSeconds = paneSeconds(*window.findChild<QTextEdit *>(QStringLiteral("textEdit")), best.seconds);
    return best;
}

WindowRun windowIntake(const QString &imagePath)
{
    MainWindow window;
    window.show();
    DialogAnswerer answerer;
    answerer.expect({imagePath});
    qApp->installEventFilter(&answerer);
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("pushButton_InputNew")), Qt::LeftButton);
    answerer.stop();
    qApp->removeEventFilter(&answerer);
    WindowRun run = answerer.result();
    const QString shownLength = window.findChild<QLineEdit *>(QStringLiteral("lineEdit_3"))->text();
    run.ok = shownLength == QString::number(QFileInfo(imagePath).size());
    run.message = run.ok ? QString() : QStringLiteral("the window shows a length of ") + shownLength;
    return run;
}

} // namespace bench
