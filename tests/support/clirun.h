#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// brenvik-cli run as a program, as a script runs it.
namespace clirun {

struct CliRun {
    // The exit code; -1 when the program did not end normally.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    QStringList outLines() const;
    QStringList errLines() const;
};

// The path of the built brenvik-cli.
QString program();

// Runs brenvik-cli with arguments in workingDirectory (the test's own when empty).
CliRun run(const QStringList &arguments, const QString &workingDirectory = QString());

// Runs a bash script in which "$0" is brenvik-cli, for what only a shell
// sets up: redirections, pipes, limits, names that are not valid text.
CliRun runScript(const QString &script, const QString &workingDirectory = QString());

} // namespace clirun
