#pragma once

#include <QString>
#include <QStringList>

// Runs a program as a child process and measures it from outside.
namespace bench {

struct ChildResult {
    bool ok = false;        // started and exited with code 0
    double wallSeconds = 0; // from start to exit
    double peakRssMiB = 0;  // the child's peak resident set
    // Bytes the child moved through read and write system calls (rchar and
    // wchar of /proc/PID/io); -1 where the system does not tell them.
    qint64 bytesRead = -1;
    qint64 bytesWritten = -1;
    QString output; // what it wrote to stdout
    QString errors; // what it wrote to stderr
};

// Runs program with arguments, its output collected through files in scratchDir.
[[nodiscard]] ChildResult runChild(const QString &program, const QStringList &arguments,
                                   const QString &scratchDir);

} // namespace bench
