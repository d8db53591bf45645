#include "mainwindow/desktop.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

// Resources live in the window library, which the program links statically, so
// they are registered by hand before their first use.
static void registerWindowResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(window);
        return true;
    }();
    Q_UNUSED(registered)
}

namespace brenvik {

void enableHighDpiScaling()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Qt rounds 1.5 to 2 by default, which makes the window a third larger than
    // the desktop asks for.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

bool installTranslation(QCoreApplication &application, const QLocale &locale)
{
    // One translation serves every Chinese-speaking system: the window's texts
    // are technical, and simplified characters are read everywhere.
    if (locale.language() != QLocale::Chinese) {
        return false;
    }
    registerWindowResources();
    auto window = std::make_unique<QTranslator>(&application);
    if (!window->load(QStringLiteral(":/i18n/brenvik_zh_CN.qm"))) {
        return false;
    }
    application.installTranslator(window.release());
    // The buttons of Qt's file dialogs and message boxes; absent on systems
    // without Qt's translations, where they stay in English.
    auto qt = std::make_unique<QTranslator>(&application);
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
        application.installTranslator(qt.release());
    }
    return true;
}

QIcon applicationIcon()
{
    registerWindowResources();
    QIcon icon;
    const QDir drawings(QStringLiteral(":/icons"));
    for (const QString &name : drawings.entryList(QDir::Files)) {
        icon.addFile(drawings.filePath(name));
    }
    return icon;
}

} // namespace brenvik
