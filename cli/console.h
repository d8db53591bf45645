#pragma once

#include "exitcodes.h"

#include "common/status.h"
#include "run/runobserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Where the command line speaks: results on stdout, errors and notes on
// stderr, progress only where stderr is a terminal. --quiet leaves errors and
// the warnings of outcomes that are not a success. With --json the results go
// into one JSON object on stdout instead of lines, printed by finish().
class Console
{
public:
    Console();

    void setQuiet(bool quiet) { m_quiet = quiet; }
    // Collects a JSON report for command instead of printing result lines.
    void setJson(const QString &command);
    bool json() const { return m_json; }
    // Sets a field of the JSON report; nothing without --json.
    void report(const QString &key, const QJsonValue &value);

    // One line of results on stdout (none with --json). A line that cannot be
    // written is kept as the command's failure (see finish).
    void line(const QString &text);
    // A note or warning on stderr: "brenvik-cli: <text>".
    void note(const QString &text);
    // The same for an outcome that is not a success, shown under --quiet too
    // and kept in the JSON report's warnings.
    void alert(const QString &text);
    // The one error line "brenvik-cli: error: <message>", also the JSON
    // report's error; returns the exit code for the failure's kind.
    int error(const brenvik::Status &failure);
    // A usage error, pointing to the help of command (the program's when empty).
    int usageError(const QString &message, const QString &command = QString());

    // Whether a command should stop now: a stop signal arrived, or stdout can
    // no longer take its results.
    bool stopRequested() const;

    // The command's outputs have replaced their targets: from now on a stop
    // signal or a broken stdout no longer means that no file was changed.
    void outputsInPlace() { m_outputsInPlace = true; }

    // The exit code of a command that ended with code: the JSON report is
    // printed, stdout is flushed, and a result that could not be written is an
    // error where the command had succeeded (exit 3, or 8 once its outputs are
    // in place); a stop signal gives 128 plus its number unless the outputs
    // are in place, which is then said.
    int finish(int code);

    // Progress is shown in place on stderr when it is a terminal and not --quiet.
    bool showsProgress() const { return m_terminal && !m_quiet; }
    void progress(const QString &text);
    void clearProgress();

private:
    void writeError(const QString &text);
    void writeOutput(const QByteArray &bytes);
    void writeReport(int code);

    bool m_quiet = false;
    bool m_json = false;
    bool m_outputsInPlace = false;
    QJsonObject m_report;
    QJsonArray m_warnings;
    QString m_error;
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
    // A stage that no block divides shows how long it has run, once it has
    // run for a second.
    void stillWorking() override;

private:
    static constexpr qint64 progressIntervalMs = 200;

    Console &m_console;
    qint64 m_wholeBlocks;
    qint64 m_blocksDone = 0;
    QElapsedTimer m_sinceProgress;
    QStringList m_heldLines;
    bool m_comparing = false;
    brenvik::RunStage m_stage = brenvik::RunStage::comparing;
    QElapsedTimer m_sinceStage;
};
