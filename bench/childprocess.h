#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Runs a program as a child process and measures it from outside.
namespace bench {

struct ChildResult {
    bool ok = false;        // started and exited with code 0
    int exitCode = -1;      // its exit code; -1 when it did not exit normally
    double wallSeconds = 0; // from start to exit
    double peakRssMiB = 0;  // the child's peak resident set
    // Bytes the child moved through read and write system calls (rchar and
    // wchar of /proc/PID/io); -1 where the system does not tell them.
    qint64 bytesRead = -1;
    qint64 bytesWritten = -1;
    QString output;         // the start of what it wrote to stdout
    qint64 outputBytes = 0; // how many bytes it wrote to stdout
    QString errors;         // what it wrote to stderr
};

// Runs program with arguments, its output collected through files in scratchDir.
[[nodiscard]] ChildResult runChild(const QString &program, const QStringList &arguments,
                                   const QString &scratchDir);

// The best of several runs of one command, each a process of its own.
struct BestRun {
    bool ok = false;
    // What the first run that failed or whose time could not be read said.
    QString problem;
    // The fastest run, its time as timeOf read it, and the highest peak RSS of all runs.
    ChildResult fastest;
    double seconds = 0;
    double peakRssMiB = 0;
};

// A run's time as its result gives it (the wall time, or what a probe
// prints); negative when it cannot be read.
using TimeOf = std::function<double(const ChildResult &)>;

// Runs program timedRuns times, after one warm-up run when warmUp is set, and
// keeps the fastest; stops at the first run that fails.
[[nodiscard]] BestRun bestOf(const QString &program, const QStringList &arguments, const QString &scratchDir,
                             int timedRuns, bool warmUp, const TimeOf &timeOf);

} // namespace bench
