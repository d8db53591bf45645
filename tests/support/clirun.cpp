/*
 * Runs the built brenvik-cli, either directly or as "$0" of a bash script, and waits up to two
 * minutes for it. It then gathers its exit code, standard output and standard error into a CliRun;
 * both entry points share finish for the waiting and collecting.
 */
#include "support/clirun.h"

#include <QProcess>

namespace clirun {

namespace {

CliRun finish(QProcess &process, const QString &what)
{
    CliRun run;
    // The 120000 ms limit covers a hang, and a crash also lands here. In both cases exitCode stays
    // -1, out stays empty and err carries the reason instead of the program's own output.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        run.err = what.toLocal8Bit() + " did not finish normally: " + process.errorString().toLocal8Bit();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

QStringList CliRun::outLines() const
{
    return QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList CliRun::errLines() const
{
    return QString::fromLocal8Bit(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString program()
{
    return QStringLiteral(BRENVIK_CLI_PATH);
}

CliRun run(const QStringList &arguments, const QString &workingDirectory)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.start(program(), arguments);
    return finish(process, QStringLiteral("brenvik-cli"));
}

CliRun runScript(const QString &script, const QString &workingDirectory)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    // With bash -c, the argument after the script becomes "$0", so the script names the CLI as
    // "$0" rather than by its path.
    process.start(QStringLiteral("bash"), {QStringLiteral("-c"), script, program()});
    return finish(process, QStringLiteral("bash"));
}

} // namespace clirun
