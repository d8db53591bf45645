/*
 * Runs the command line. It handles the program-wide --help and --version, finds the command by
 * exact name and suggests a near name on a slip, then parses the command's options together with
 * the shared --json, --quiet and --help. Before a command runs, options are checked for repeats
 * and empty values and the positional argument is counted; each usage failure goes through
 * console.usageError. The quiet and JSON settings are applied only once every check has passed.
 * Stop signals are caught only for commands whose exit codes include exitStopped, for as long as
 * that command runs.
 */
#include "commandline.h"

#include "commands.h"
#include "console.h"
#include "stopsignals.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

namespace {

QString programHelp(const QList<Command> &commands)
{
    QString help =
        QStringLiteral("Usage: brenvik-cli COMMAND [options]\n"
                       "       brenvik-cli --help | --version\n\n"
                       "Builds, checks, applies and inspects differential firmware update packages.\n\n"
                       "Commands:\n");
    for (const Command &command : commands) {
        // Command names are left-aligned in 8 characters so the summaries line up.
        help += QStringLiteral("  %1 %2\n").arg(command.name, -8).arg(command.summary);
    }
    return help + QStringLiteral("\nRun brenvik-cli COMMAND --help for a command's options.\n\n")
           + exitCodesHelp(allExitCodes());
}

QString commandHelp(const Command &command, const QCommandLineParser &parser)
{
    // Qt's usage line names the program as it was started; the command's own is clearer.
    QString help = parser.helpText();
    // help.mid(usageEnd) keeps the newline and everything after Qt's own first line.
    const int usageEnd = help.indexOf(QLatin1Char('\n'));
    const QString usage =
        QStringLiteral("Usage: brenvik-cli %1 [options]%2")
            .arg(command.name,
                 command.positionalName.isEmpty() ? QString() : QLatin1Char(' ') + command.positionalName);
    return usage + help.mid(usageEnd) + QLatin1Char('\n') + exitCodesHelp(command.exitCodes);
}

// How many single-character edits turn one text into the other.
int editDistance(const QString &from, const QString &to)
{
    // Edit distance with two rows: previous holds the distances from the first i - 1 characters of
    // from to each prefix of to. For example, "aply" to "apply" is 1.
    std::vector<int> previous(static_cast<std::size_t>(to.size()) + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (int i = 1; i <= from.size(); ++i) {
        std::vector<int> current(previous.size());
        current[0] = i;
        for (int j = 1; j <= to.size(); ++j) {
            const int substitution = previous[j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1);
            // These are the three edits: deleting from from, inserting into it, or substituting
            // (free when the characters match).
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        previous = std::move(current);
    }
    return previous.back();
}

// The known name closest to name, when it is close enough to be a slip; else empty.
QString closestName(const QString &name, const QStringList &known)
{
    QString closest;
    // A candidate must be strictly closer than max(2, size / 3) + 1. For "aply" that bound is 3,
    // so distances up to 2 pass. A candidate that starts with name also wins while nothing has
    // matched, if name has at least two characters, so "ins" can suggest a longer name.
    int best = std::max(2, static_cast<int>(name.size()) / 3) + 1;
    for (const QString &candidate : known) {
        const int distance = editDistance(name, candidate);
        if (distance < best || (candidate.startsWith(name) && name.size() >= 2 && closest.isEmpty())) {
            best = std::min(best, distance);
            closest = candidate;
        }
    }
    return closest;
}

// The usage message for options the command does not know, naming the
// closest known one.
QString unknownOptionProblem(const QString &unknown, const QList<QCommandLineOption> &options)
{
    QStringList known;
    for (const QCommandLineOption &option : options) {
        // Uses the last name, which for the options built here as {short, long} is the long one.
        known.append(option.names().last());
    }
    // Qt reports unknown names without dashes; a single character is shown as a short option.
    const QString shown = (unknown.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + unknown;
    const QString closest = closestName(unknown, known);
    if (closest.isEmpty()) {
        return QStringLiteral("unknown option %1").arg(shown);
    }
    return QStringLiteral("unknown option %1; did you mean --%2?").arg(shown, closest);
}

// Why the options as given cannot be taken: one given twice (which of the two
// should count?), or a value given as an empty text. Empty when they can.
QString optionProblem(const QCommandLineParser &parser, const QList<QCommandLineOption> &options)
{
    // optionNames lists a name once for each time it was found, so "-q --quiet" counts as 2
    // occurrences.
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
        // Applies only to options that take a value; flags have an empty valueName.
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
                                   QStringLiteral("Print nothing but errors and the warnings of outcomes "
                                                  "that are not a success."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object instead of lines: the command, its exitCode, error and "
                       "warnings, and its results (see the README), also when it fails."));
    // The command's own options come first, so they lead its help text.
    const QList<QCommandLineOption> options = command.options + QList<QCommandLineOption>{json, quiet, help};
    parser.addOptions(options);
    if (!command.positionalName.isEmpty()) {
        parser.addPositionalArgument(command.positionalName, command.positionalHelp);
    }
    if (!parser.parse(arguments)) {
        // Only the first unknown option is named. Other parse errors use Qt's own text.
        const QStringList unknown = parser.unknownOptionNames();
        return console.usageError(
            QStringLiteral("%1: %2").arg(command.name, unknown.isEmpty()
                                                           ? parser.errorText()
                                                           : unknownOptionProblem(unknown.first(), options)),
            command.name);
    }
    const QString problem = optionProblem(parser, options);
    if (!problem.isEmpty()) {
        return console.usageError(QStringLiteral("%1: %2").arg(command.name, problem), command.name);
    }
    // Help is checked only after the option problems, so a repeated option is a usage error even
    // with --help.
    if (parser.isSet(help)) {
        console.line(commandHelp(command, parser).trimmed());
        return console.finish(exitSuccess);
    }
    const int wanted = command.positionalName.isEmpty() ? 0 : 1;
    const QStringList given = parser.positionalArguments();
    // A single empty argument gets its own message before the count is checked.
    if (given.size() == 1 && given.first().isEmpty()) {
        return console.usageError(
            QStringLiteral("%1 needs a %2, not an empty text").arg(command.name, command.positionalName),
            command.name);
    }
    // When wanted is 0 here, given holds at least one argument, so given.first() exists.
    if (given.size() != wanted) {
        return console.usageError(
            wanted == 0
                ? QStringLiteral("%1 takes no argument, but got \"%2\"").arg(command.name, given.first())
                : QStringLiteral("%1 needs exactly one %2").arg(command.name, command.positionalName),
            command.name);
    }
    // Set only after every check has passed.
    console.setQuiet(parser.isSet(quiet));
    if (parser.isSet(json)) {
        console.setJson(command.name);
    }
    // A command that writes files turns stop signals into a stop at its next
    // step, until its results are printed, so that it cleans up, or says what
    // it finished once its files are in place.
    std::optional<StopSignals> stopSignals;
    // The optional keeps StopSignals alive until runCommand returns, which is after console.finish
    // has printed the results.
    if (command.exitCodes.contains(exitStopped)) {
        stopSignals.emplace();
    }
    return console.finish(command.run(parser, console));
}

} // namespace

int runCommandLine(const QStringList &arguments)
{
    Console console;
    const QList<Command> all = commands();
    // value(1) gives an empty text when nothing follows the program name.
    const QString first = arguments.value(1);
    const bool programOption = first == QLatin1String("--help") || first == QLatin1String("-h")
                               || first == QLatin1String("--version") || first == QLatin1String("-v");
    // For example, "brenvik-cli --help diff" is a usage error.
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
        QStringList names;
        for (const Command &candidate : all) {
            names.append(candidate.name);
        }
        const QString closest = closestName(first, names);
        return console.usageError(QStringLiteral("unknown command \"%1\"%2")
                                      .arg(first, closest.isEmpty()
                                                      ? QString()
                                                      : QStringLiteral("; did you mean %1?").arg(closest)));
    }
    // The parser expects the program's name before the command's own arguments.
    return runCommand(*command, QStringList{arguments.first()} + arguments.mid(2), console);
}
