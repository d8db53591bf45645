#include "childprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace bench {

namespace {

// The start of what a child wrote: the probes print a few lines, and holding a
// long log would raise the peak that the next child inherits when it forks.
QString readText(const QString &path)
{
    constexpr qint64 enough = 64 * 1024;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.read(enough)) : QString();
}

// Reads rchar and wchar of an ended child that is not yet reaped.
void readIoCounters(pid_t pid, ChildResult *result)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly)) {
        return;
    }
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar: ")) {
            result->bytesRead = line.mid(7).toLongLong();
        } else if (line.startsWith("wchar: ")) {
            result->bytesWritten = line.mid(7).toLongLong();
        }
    }
}

} // namespace

ChildResult runChild(const QString &program, const QStringList &arguments, const QString &scratchDir)
{
    // wait4 gives this child's own peak RSS, which QProcess does not report.
    const QByteArray outPath = QFile::encodeName(QDir(scratchDir).filePath(QStringLiteral("child.out")));
    const QByteArray errPath = QFile::encodeName(QDir(scratchDir).filePath(QStringLiteral("child.err")));
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments) {
        words.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv;
    for (QByteArray &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // fork rather than posix_spawn: a child spawned with a shared address
    // space until exec reports this process's peak as its own.
    ChildResult result;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        result.errors = QStringLiteral("cannot start %1").arg(program);
        return result;
    }
    // Waited for without reaping first: an ended child's I/O counters stay
    // readable until it is reaped.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) == 0) {
        readIoCounters(pid, &result);
    }
    int status = 0;
    rusage usage{};
    const bool waited = wait4(pid, &status, 0, &usage) == pid;
    result.wallSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    result.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    result.exitCode = waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.ok = result.exitCode == 0;
    result.output = readText(QString::fromLocal8Bit(outPath));
    result.outputBytes = QFileInfo(QString::fromLocal8Bit(outPath)).size();
    result.errors = readText(QString::fromLocal8Bit(errPath));
    return result;
}

BestRun bestOf(const QString &program, const QStringList &arguments, const QString &scratchDir, int timedRuns,
               bool warmUp, const TimeOf &timeOf)
{
    BestRun best;
    best.seconds = -1;
    for (int run = warmUp ? 0 : 1; run <= timedRuns; ++run) {
        const ChildResult child = runChild(program, arguments, scratchDir);
        const double seconds = timeOf(child);
        if (!child.ok || seconds < 0) {
            best.ok = false;
            best.problem = child.errors.trimmed().isEmpty() ? child.output.trimmed() : child.errors.trimmed();
            return best;
        }
        best.peakRssMiB = std::max(best.peakRssMiB, child.peakRssMiB);
        if (run > 0 && (best.seconds < 0 || seconds < best.seconds)) {
            best.seconds = seconds;
            best.fastest = child;
        }
    }
    best.ok = best.seconds >= 0;
    return best;
}

} // namespace bench
