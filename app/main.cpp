/*
 * Starts the desktop application: it sets up scaling, the window icon and a translation for the
 * system locale, then shows the main window and runs the event loop.
 */
#include "mainwindow/desktop.h"
#include "mainwindow/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    brenvik::enableHighDpiScaling();
    QApplication application(argc, argv);
    application.setWindowIcon(brenvik::applicationIcon());
    brenvik::installTranslation(application, QLocale::system());
    MainWindow window;
    window.show();
    return application.exec();
}
