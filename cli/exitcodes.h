#pragma once

#include <QList>
#include <QString>

// The exit codes of brenvik-cli, shared with brenvik-device-apply where the
// outcome is the same, as the README's table lists them. A command stopped by
// a signal exits with 128 plus the signal's number.
enum ExitCode : int {
    exitSuccess = 0,
    exitNothingToPackage = 1,
    exitUsage = 2,
    exitFileAccess = 3,
    exitInvalidPackage = 4,
    exitUnconfirmed = 5,
    // The package is sound, but a device that applies it holds 0xFF at bytes
    // 372 to 383 where the new image holds other bytes.
    exitBlankedOnDevice = 6,
    // The command's files are written and in place, but standard output could
    // not take its results.
    exitOutputLost = 8,
    // Stands for 128 plus the number of the stop signal in the help.
    exitStopped = 128,
};

// The "Exit codes:" part of a help text, listing the given codes.
[[nodiscard]] QString exitCodesHelp(const QList<ExitCode> &codes);

// Every code brenvik-cli can return, for the program's own help.
[[nodiscard]] QList<ExitCode> allExitCodes();
