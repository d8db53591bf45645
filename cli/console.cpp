/*
 * Console gathers a command's output: text lines go to standard output, while notes, alerts and
 * errors go to standard error behind the program prefix. In JSON mode, report collects keys into
 * one object that finish writes once, with the exit code, first error and warnings. The first
 * failed write to standard output is remembered and ends all later output there, and finish and
 * error turn that failure and any stop signal into exit codes. A one-line progress display on
 * standard error is redrawn in place and wiped before any other message, and ConsoleRunObserver
 * feeds it and the run's log lines from a package run.
 */
#include "console.h"

#include "stopsignals.h"

#include <QJsonDocument>

#include <cerrno>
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

void writeTo(FILE *stream, const QString &text)
{
    // Each write is flushed at once, so standard error messages and progress redraws appear in the
    // order they are made.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString stageName(brenvik::RunStage stage)
{
    switch (stage) {
    case brenvik::RunStage::comparing:
        return QStringLiteral("comparing");
    case brenvik::RunStage::encoding:
        return QStringLiteral("encoding");
    case brenvik::RunStage::writingPackage:
        return QStringLiteral("writing the package");
    case brenvik::RunStage::readingBack:
        return QStringLiteral("reading the package back");
    case brenvik::RunStage::replacing:
        return QStringLiteral("replacing the files");
    }
    return QString();
}

} // namespace

// Whether standard error is a terminal is fixed here, once, for the Console's life.
Console::Console() : m_terminal(isatty(fileno(stderr)) != 0) {}

void Console::writeOutput(const QByteArray &bytes)
{
    // After the first failure nothing more is written, so the reason kept is the first failure's.
    if (!m_outputFailure.isEmpty()) {
        return;
    }
    // errno is cleared so that a short write which sets no errno reads as "write error" rather
    // than an earlier reason.
    errno = 0;
    const std::size_t written =
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    if (written != static_cast<std::size_t>(bytes.size()) || std::fflush(stdout) != 0) {
        m_outputFailure = errno != 0 ? qt_error_string(errno) : QStringLiteral("write error");
    }
}

void Console::setJson(const QString &command)
{
    m_json = true;
    m_report.insert(QStringLiteral("command"), command);
}

void Console::report(const QString &key, const QJsonValue &value)
{
    // Reports made before setJson are dropped, so setJson must come first.
    if (m_json) {
        m_report.insert(key, value);
    }
}

void Console::line(const QString &text)
{
    // Text lines are dropped in JSON mode so that standard output holds only the JSON document.
    if (!m_quiet && !m_json) {
        clearProgress();
        writeOutput((text + QLatin1Char('\n')).toLocal8Bit());
    }
}

void Console::note(const QString &text)
{
    if (!m_quiet) {
        clearProgress();
        writeTo(stderr, QLatin1String(programPrefix) + text + QLatin1Char('\n'));
    }
}

void Console::alert(const QString &text)
{
    // Unlike note, an alert ignores quiet and is also kept for the report's warnings.
    m_warnings.append(text);
    clearProgress();
    writeTo(stderr, QLatin1String(programPrefix) + text + QLatin1Char('\n'));
}

void Console::writeError(const QString &text)
{
    clearProgress();
    // One line, whatever the message holds.
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Only the first error goes into the report; later errors are still printed.
    if (m_error.isEmpty()) {
        m_error = oneLine;
    }
    writeTo(stderr, QLatin1String(programPrefix) + QStringLiteral("error: ") + oneLine + QLatin1Char('\n'));
}

int Console::error(const brenvik::Status &failure)
{
    using brenvik::FailureKind;
    // A stop that came only from a failed write to standard output, with no signal received, is
    // reported as that write failure with exitFileAccess rather than as a stop.
    if (failure.kind() == FailureKind::stopped && !m_outputFailure.isEmpty()
        && StopSignals::received() == 0) {
        writeError(QStringLiteral("cannot write to standard output (%1). %2")
                       .arg(m_outputFailure, failure.message()));
        return exitFileAccess;
    }
    writeError(failure.message());
    switch (failure.kind()) {
    case FailureKind::invalidPackage:
        return exitInvalidPackage;
    case FailureKind::badRequest:
        return exitUsage;
    case FailureKind::stopped:
        return StopSignals::exitCode();
    case FailureKind::general:
        break;
    }
    // general ends here with exitFileAccess.
    return exitFileAccess;
}

int Console::usageError(const QString &message, const QString &command)
{
    // E.g. message "diff needs --old FILE" with command "diff" prints "diff needs --old FILE (see
    // brenvik-cli diff --help)"; an empty command gives "(see brenvik-cli --help)".
    writeError(message
               + QStringLiteral(" (see brenvik-cli %1--help)")
                     .arg(command.isEmpty() ? QString() : command + QLatin1Char(' ')));
    return exitUsage;
}

bool Console::stopRequested() const
{
    return StopSignals::received() != 0 || !m_outputFailure.isEmpty();
}

void Console::writeReport(int code)
{
    QJsonObject report = m_report;
    report.insert(QStringLiteral("schemaVersion"), 1);
    report.insert(QStringLiteral("exitCode"), code);
    report.insert(QStringLiteral("error"), m_error.isEmpty() ? QJsonValue() : QJsonValue(m_error));
    report.insert(QStringLiteral("warnings"), m_warnings);
    writeOutput(QJsonDocument(report).toJson(QJsonDocument::Indented));
}

int Console::finish(int code)
{
    // A signal that came before the outputs were in place replaces the code with the signal's exit
    // code and skips the checks of standard output below. A signal after that leaves the code and
    // adds a warning.
    const int signal = StopSignals::received();
    if (signal != 0 && !m_outputsInPlace) {
        code = StopSignals::exitCode();
    } else if (signal != 0) {
        alert(QStringLiteral("signal %1 came after the new files had replaced the old ones; the command "
                             "finished, and its outcome stands.")
                  .arg(signal));
    }
    if (m_json) {
        writeReport(code);
    }
    if (signal != 0 && !m_outputsInPlace) {
        return code;
    }
    // A final flush catches a buffered write error that no earlier write reported.
    if (m_outputFailure.isEmpty() && std::fflush(stdout) != 0) {
        m_outputFailure = qt_error_string(errno);
    }
    // Only a code counted as success here can turn into an output error; any other code is
    // returned unchanged.
    const bool succeeded = code == exitSuccess || code == exitNothingToPackage || code == exitUnconfirmed
                           || code == exitBlankedOnDevice;
    if (m_outputFailure.isEmpty() || !succeeded) {
        return code;
    }
    // With the files in place the command's work is done, so exitOutputLost tells the caller that
    // only output was lost; otherwise the failure gives exitFileAccess.
    if (m_outputsInPlace) {
        writeError(QStringLiteral("cannot write to standard output (%1), but the files are written and in "
                                  "place: the command's outcome was exit code %2.")
                       .arg(m_outputFailure)
                       .arg(code));
        return exitOutputLost;
    }
    writeError(QStringLiteral("cannot write to standard output: %1.").arg(m_outputFailure));
    return exitFileAccess;
}

void Console::progress(const QString &text)
{
    if (!showsProgress()) {
        return;
    }
    // Spaces cover what the previous, longer text left behind; e.g. a width of 20 followed by a
    // 12-character text adds 8 spaces.
    const int padding = std::max(0, m_progressWidth - text.size());
    writeTo(stderr, QLatin1Char('\r') + text + QString(padding, QLatin1Char(' ')));
    m_progressWidth = text.size();
}

void Console::clearProgress()
{
    if (m_progressWidth > 0) {
        writeTo(stderr, QLatin1Char('\r') + QString(m_progressWidth, QLatin1Char(' ')) + QLatin1Char('\r'));
        m_progressWidth = 0;
    }
}

ConsoleRunObserver::ConsoleRunObserver(Console &console, const QString &packagePath, qint64 wholeBlocks)
    : m_console(console), m_wholeBlocks(wholeBlocks), m_heldLines{packagePath}
{
    m_sinceProgress.start();
}

ConsoleRunObserver::~ConsoleRunObserver()
{
    m_console.clearProgress();
}

void ConsoleRunObserver::stageStarted(brenvik::RunStage stage)
{
    m_stage = stage;
    m_sinceStage.start();
    // Once comparing has started, m_comparing stays true through later stages.
    m_comparing = m_comparing || stage == brenvik::RunStage::comparing;
}

void ConsoleRunObserver::logLine(const QString &line)
{
    // Lines before the comparing stage are held, then printed in order ahead of the first line
    // after it.
    if (!m_comparing) {
        m_heldLines.append(line);
        return;
    }
    for (const QString &held : std::as_const(m_heldLines)) {
        m_console.line(held);
    }
    m_heldLines.clear();
    m_console.line(line);
}

void ConsoleRunObserver::stillWorking()
{
    constexpr qint64 quietMs = 1000;
    // Progress shows only after one second in a stage, and at most once per progressIntervalMs;
    // e.g. 2,345 ms into comparing shows "comparing: 2.3 s".
    if (!m_console.showsProgress() || m_sinceStage.elapsed() < quietMs
        || m_sinceProgress.elapsed() < progressIntervalMs) {
        return;
    }
    m_sinceProgress.restart();
    m_console.progress(QStringLiteral("%1: %2 s")
                           .arg(stageName(m_stage))
                           .arg(static_cast<double>(m_sinceStage.elapsed()) / 1000, 0, 'f', 1));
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
