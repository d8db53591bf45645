/*
 * Builds the "Exit codes:" part of a help text from one table of codes and meanings, so the
 * program's help and each command's help describe a code with the same words, and allExitCodes
 * takes the program's full list from that same table.
 */
#include "exitcodes.h"

namespace {

struct ExitCodeMeaning {
    ExitCode code;
    const char *meaning;
};

// Each line after the first is indented under the meaning.
constexpr ExitCodeMeaning meanings[] = {
    {exitSuccess, "success"},
    {exitNothingToPackage, "nothing to package: the images agree over the new image's length"},
    {exitUsage, "usage error, or a path that cannot be used as asked; nothing was read or written"},
    {exitFileAccess, "a file cannot be read or written, or standard output cannot be written"},
    {exitInvalidPackage, "invalid package, or failed verification"},
    {exitUnconfirmed, "unconfirmed: the package is sound, but the image it gives cannot be checked\n"
                      "(pass --new to verify to check it); apply has written it"},
    {exitBlankedOnDevice, "the package is sound, but a device that applies it holds 0xFF at bytes\n"
                          "372 to 383, where the new image holds other bytes"},
    {exitOutputLost, "the files are written and in place, but standard output could not take the\n"
                     "results"},
    {exitStopped, "stopped by signal N (130 for SIGINT, 143 for SIGTERM, 141 for SIGPIPE);\n"
                  "no file was changed"},
};

} // namespace

QString exitCodesHelp(const QList<ExitCode> &codes)
{
    QString help = QStringLiteral("Exit codes:\n");
    for (const ExitCodeMeaning &entry : meanings) {
        // Codes not asked for are skipped; the order printed is the table's, not that of codes.
        if (!codes.contains(entry.code)) {
            continue;
        }
        // exitStopped is shown as "128+N", as the real code depends on the signal.
        const QString code =
            entry.code == exitStopped ? QStringLiteral("128+N") : QString::number(entry.code);
        // The code column is the code's length plus two, at least 3: "0" gives 3, "128+N" gives 7.
        const int width = std::max(3, static_cast<int>(code.size()) + 2);
        QString meaning = QString::fromLatin1(entry.meaning);
        // Continuation lines are indented by the two leading spaces plus the code column, so they
        // line up under the meaning's first line.
        meaning.replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(2 + width, QLatin1Char(' ')));
        help += QStringLiteral("  %1%2\n").arg(code, -width).arg(meaning);
    }
    return help;
}

QList<ExitCode> allExitCodes()
{
    QList<ExitCode> codes;
    for (const ExitCodeMeaning &entry : meanings) {
        codes.append(entry.code);
    }
    return codes;
}
