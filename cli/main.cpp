#include "commandline.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brenvik-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRENVIK_VERSION));
    return runCommandLine(QCoreApplication::arguments());
}
