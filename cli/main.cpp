#include "commandline.h"
#include "exitcodes.h"

#include <QCoreApplication>

#include <cstdio>
#include <new>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brenvik-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRENVIK_VERSION));
    // Every buffer is bounded by what the format allows, so this is a machine
    // short of memory; unwinding has removed every temporary file the command
    // made, and a target is replaced only as its last step.
    try {
        return runCommandLine(QCoreApplication::arguments());
    } catch (const std::bad_alloc &) {
        std::fputs("brenvik-cli: error: out of memory; no file this command was writing was left behind. "
                   "Free memory or raise the limit (ulimit -v) and run it again.\n",
                   stderr);
        return exitFileAccess;
    }
}
