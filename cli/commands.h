#pragma once

#include "console.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <functional>

// One subcommand of brenvik-cli: its name, what it does, its one positional
// argument when it takes one, its options, the exit codes it can return and
// what runs it.
struct Command {
    QString name;
    QString summary;
    QString positionalName; // empty when the command takes none
    QString positionalHelp;
    QList<QCommandLineOption> options;
    QList<ExitCode> exitCodes;
    std::function<int(const QCommandLineParser &, Console &)> run;
};

// diff, verify, apply, inspect, image and sizes, in the order the help lists them.
[[nodiscard]] QList<Command> commands();
