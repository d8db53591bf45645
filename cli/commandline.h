#pragma once

#include <QStringList>

// Runs brenvik-cli with its arguments (the program's name first) and returns
// the exit code.
[[nodiscard]] int runCommandLine(const QStringList &arguments);
