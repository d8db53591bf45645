#include "commandline.h"

#include "commands.h"
#include "console.h"

#include <algorithm>

namespace {

const QString exitCodesHelp =
    QStringLiteral("Exit codes:\n"
                   "  0  success\n"
                   "  1  nothing to package: the images agree over the new image's length\n"
                   "  2  usage error\n"
                   "  3  a file cannot be read or written\n"
                   "  4  invalid package, or failed verification\n"
                   "  5  unconfirmed: the package is sound, but the image it gives cannot be checked\n"
                   "     (pass --new to verify to check it); apply has written it\n"
                   "  6  the package is sound, but a device that applies it holds 0xFF at bytes\n"
                   "     372 to 383, where the new image holds other bytes\n"
                   "  128+N  stopped by signal N (130 for SIGINT, 143 for SIGTERM, 141 for SIGPIPE);\n"
                   "         no file was changed\n");

QString programHelp(const QList<Command> &commands)
{
    QString help =
        QStringLiteral("Usage: brenvik-cli COMMAND [options]\n"
                       "       brenvik-cli --help | --version\n\n"
                       "Builds, checks, applies and inspects differential firmware update packages.\n\n"
                       "Commands:\n");
    for (const Command &command : commands) {
        help += QStringLiteral("  %1 %2\n").arg(command.name, -8).arg(command.summary);
    }
    return help + QStringLiteral("\nRun brenvik-cli COMMAND --help for a command's options.\n\n")
           + exitCodesHelp;
}

QString commandHelp(const Command &command, const QCommandLineParser &parser)
{
    // Qt's usage line names the program as it was started; the command's own is clearer.
    QString help = parser.helpText();
    const int usageEnd = help.indexOf(QLatin1Char('\n'));
    const QString usage =
        QStringLiteral("Usage: brenvik-cli %1 [options]%2")
            .arg(command.name,
                 command.positionalName.isEmpty() ? QString() : QLatin1Char(' ') + command.positionalName);
    return usage + help.mid(usageEnd) + QLatin1Char('\n') + exitCodesHelp;
}

// Why the options as given cannot be taken: one given twice (which of the two
// should count?), or a value given as an empty text. Empty when they can.
QString optionProblem(const QCommandLineParser &parser, const QList<QCommandLineOption> &options)
{
    const QStringList found = parser.optionNames();
    for (const QCommandLineOption &option : options) {
        int occurrences = 0;
        for (const QString &name : option.names()) {
            occurrences += found.count(name);
        }
        const QString shown = QStringLiteral("--") + option.names().last();
        if (occurrences > 1) {
            return QStringLiteral("%1 is given %2 times; give it once").arg(shown).arg(occurrences);
        }
        if (occurrences == 1 && !option.valueName().isEmpty() && parser.value(option).isEmpty()) {
            return QStringLiteral("%1 needs a %2, not an empty text").arg(shown, option.valueName());
        }
    }
    return QString();
}

int runCommand(const Command &command, const QStringList &arguments, Console &console)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(command.summary);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Print nothing but errors."));
    parser.addOptions(command.options);
    parser.addOption(quiet);
    parser.addOption(help);
    if (!command.positionalName.isEmpty()) {
        parser.addPositionalArgument(command.positionalName, command.positionalHelp);
    }
    if (!parser.parse(arguments)) {
        return console.usageError(QStringLiteral("%1: %2").arg(command.name, parser.errorText()));
    }
    const QString problem = optionProblem(parser, command.options + QList<QCommandLineOption>{quiet, help});
    if (!problem.isEmpty()) {
        return console.usageError(QStringLiteral("%1: %2").arg(command.name, problem));
    }
    if (parser.isSet(help)) {
        console.line(commandHelp(command, parser).trimmed());
        return console.finish(exitSuccess);
    }
    const int wanted = command.positionalName.isEmpty() ? 0 : 1;
    const QStringList given = parser.positionalArguments();
    if (given.size() == 1 && given.first().isEmpty()) {
        return console.usageError(
            QStringLiteral("%1 needs a %2, not an empty text").arg(command.name, command.positionalName));
    }
    if (given.size() != wanted) {
        return console.usageError(
            wanted == 0
                ? QStringLiteral("%1 takes no argument, but got \"%2\"").arg(command.name, given.first())
                : QStringLiteral("%1 needs exactly one %2").arg(command.name, command.positionalName));
    }
    console.setQuiet(parser.isSet(quiet));
    return console.finish(command.run(parser, console));
}

} // namespace

int runCommandLine(const QStringList &arguments)
{
    Console console;
    const QList<Command> all = commands();
    const QString first = arguments.value(1);
    const bool programOption = first == QLatin1String("--help") || first == QLatin1String("-h")
                               || first == QLatin1String("--version") || first == QLatin1String("-v");
    if (programOption && arguments.size() > 2) {
        return console.usageError(QStringLiteral("%1 takes no other argument").arg(first));
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        console.line(programHelp(all).trimmed());
        return console.finish(exitSuccess);
    }
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        console.line(QStringLiteral("brenvik-cli %1").arg(QStringLiteral(BRENVIK_VERSION)));
        return console.finish(exitSuccess);
    }
    if (first.isEmpty()) {
        return console.usageError(QStringLiteral("no command given"));
    }
    const auto command = std::find_if(all.begin(), all.end(),
                                      [&first](const Command &candidate) { return candidate.name == first; });
    if (command == all.end()) {
        return console.usageError(QStringLiteral("unknown command \"%1\"").arg(first));
    }
    // The parser expects the program's name before the command's own arguments.
    return runCommand(*command, QStringList{arguments.first()} + arguments.mid(2), console);
}
