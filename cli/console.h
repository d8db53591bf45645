#pragma once

#include "common/status.h"
#include "packager/blockpasses.h"

#include <QElapsedTimer>
#include <QString>

// The exit codes of brenvik-cli, as its help and the README list them.
enum ExitCode : int {
    exitSuccess = 0,
    exitNothingToPackage = 1,
    exitUsage = 2,
    exitFileAccess = 3,
    exitInvalidPackage = 4,
};

// Where the command line speaks: results on stdout, errors and notes on
// stderr, progress only where stderr is a terminal. --quiet leaves errors only.
class Console
{
public:
    Console();

    void setQuiet(bool quiet) { m_quiet = quiet; }

    // One line of results on stdout.
    void line(const QString &text);
    // A note or warning on stderr: "brenvik-cli: <text>".
    void note(const QString &text);
    // The one error line "brenvik-cli: error: <message>"; returns the exit code
    // for the failure's kind.
    int error(const brenvik::Status &failure);
    int usageError(const QString &message);

    // Progress is shown in place on stderr when it is a terminal and not --quiet.
    bool showsProgress() const { return m_terminal && !m_quiet; }
    void progress(const QString &text);
    void clearProgress();

private:
    void writeError(const QString &text);

    bool m_quiet = false;
    bool m_terminal = false;
    int m_progressWidth = 0;
};

// Prints a run's log lines as they come and shows which block it is at.
class ConsoleRunObserver : public brenvik::RunObserver
{
public:
    // wholeBlocks: the number of whole blocks the run compares or ships.
    ConsoleRunObserver(Console &console, qint64 wholeBlocks);
    ~ConsoleRunObserver() override;

    void logLine(const QString &line) override;
    void blockDone() override;
    bool stopRequested() override { return false; }

private:
    static constexpr qint64 progressIntervalMs = 200;

    Console &m_console;
    qint64 m_wholeBlocks;
    qint64 m_blocksDone = 0;
    QElapsedTimer m_sinceProgress;
};
