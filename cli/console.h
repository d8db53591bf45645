#pragma once

#include "common/status.h"
#include "packager/runobserver.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

// The exit codes of brenvik-cli, as its help and the README list them. A
// command stopped by a signal exits with 128 plus the signal's number.
enum ExitCode : int {
    exitSuccess = 0,
    exitNothingToPackage = 1,
    exitUsage = 2,
    exitFileAccess = 3,
    exitInvalidPackage = 4,
    exitUnconfirmed = 5,
    // The package is sound, but a device that applies it holds 0xFF at bytes
    // 372 to 383 where the new image holds other bytes.
    exitBlankedOnDevice = 6,
};

// Where the command line speaks: results on stdout, errors and notes on
// stderr, progress only where stderr is a terminal. --quiet leaves errors only.
class Console
{
public:
    Console();

    void setQuiet(bool quiet) { m_quiet = quiet; }

    // One line of results on stdout. A line that cannot be written is kept as
    // the command's failure (see finish).
    void line(const QString &text);
    // A note or warning on stderr: "brenvik-cli: <text>".
    void note(const QString &text);
    // The same for an outcome that is not a success, shown under --quiet too.
    void alert(const QString &text);
    // The one error line "brenvik-cli: error: <message>"; returns the exit code
    // for the failure's kind.
    int error(const brenvik::Status &failure);
    int usageError(const QString &message);

    // Whether a command should stop now: a stop signal arrived, or stdout can
    // no longer take its results.
    bool stopRequested() const;

    // The exit code of a command that ended with code: stdout is flushed, and a
    // result that could not be written is an error (exit 3) where the command
    // had succeeded; a stop signal gives 128 plus its number.
    int finish(int code);

    // Progress is shown in place on stderr when it is a terminal and not --quiet.
    bool showsProgress() const { return m_terminal && !m_quiet; }
    void progress(const QString &text);
    void clearProgress();

private:
    void writeError(const QString &text);
    void writeOutput(const QByteArray &bytes);

    bool m_quiet = false;
    bool m_terminal = false;
    int m_progressWidth = 0;
    // Why stdout could not be written; empty while it can.
    QString m_outputFailure;
};

// Prints a run's log lines and shows which block it is at. The lines before
// the first record (the package path and the plan) are held back until a
// record is written, so that a run with nothing to package prints no result.
class ConsoleRunObserver : public brenvik::RunObserver
{
public:
    ConsoleRunObserver(Console &console, const QString &packagePath, qint64 wholeBlocks);
    ~ConsoleRunObserver() override;

    void logLine(const QString &line) override;
    void blockDone() override;
    bool stopRequested() override { return m_console.stopRequested(); }
    void stageStarted(brenvik::RunStage stage) override;

private:
    static constexpr qint64 progressIntervalMs = 200;

    Console &m_console;
    qint64 m_wholeBlocks;
    qint64 m_blocksDone = 0;
    QElapsedTimer m_sinceProgress;
    QStringList m_heldLines;
    bool m_comparing = false;
};
