#include "console.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

const char programPrefix[] = "brenvik-cli: ";

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

Console::Console() : m_terminal(isatty(fileno(stderr)) != 0) {}

void Console::line(const QString &text)
{
    if (!m_quiet) {
        clearProgress();
        write(stdout, text + QLatin1Char('\n'));
    }
}

void Console::note(const QString &text)
{
    if (!m_quiet) {
        clearProgress();
        write(stderr, QLatin1String(programPrefix) + text + QLatin1Char('\n'));
    }
}

void Console::writeError(const QString &text)
{
    clearProgress();
    // One line, whatever the message holds.
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    write(stderr, QLatin1String(programPrefix) + QStringLiteral("error: ") + oneLine + QLatin1Char('\n'));
}

int Console::error(const brenvik::Status &failure)
{
    writeError(failure.message());
    return failure.kind() == brenvik::FailureKind::invalidPackage ? exitInvalidPackage : exitFileAccess;
}

int Console::usageError(const QString &message)
{
    writeError(message + QStringLiteral(" (see brenvik-cli --help)"));
    return exitUsage;
}

void Console::progress(const QString &text)
{
    if (!showsProgress()) {
        return;
    }
    const int padding = std::max(0, m_progressWidth - text.size());
    write(stderr, QLatin1Char('\r') + text + QString(padding, QLatin1Char(' ')));
    m_progressWidth = text.size();
}

void Console::clearProgress()
{
    if (m_progressWidth > 0) {
        write(stderr, QLatin1Char('\r') + QString(m_progressWidth, QLatin1Char(' ')) + QLatin1Char('\r'));
        m_progressWidth = 0;
    }
}

ConsoleRunObserver::ConsoleRunObserver(Console &console, qint64 wholeBlocks)
    : m_console(console), m_wholeBlocks(wholeBlocks)
{
    m_sinceProgress.start();
}

ConsoleRunObserver::~ConsoleRunObserver()
{
    m_console.clearProgress();
}

void ConsoleRunObserver::logLine(const QString &line)
{
    m_console.line(line);
}

void ConsoleRunObserver::blockDone()
{
    ++m_blocksDone;
    // A terminal redrawn per block would slow a run of many small blocks.
    if (!m_console.showsProgress() || m_sinceProgress.elapsed() < progressIntervalMs) {
        return;
    }
    m_sinceProgress.restart();
    m_console.progress(QStringLiteral("block %1 of %2 (%3%)")
                           .arg(m_blocksDone)
                           .arg(m_wholeBlocks)
                           .arg(m_wholeBlocks > 0 ? m_blocksDone * 100 / m_wholeBlocks : 100));
}
