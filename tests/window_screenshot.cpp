// Makes a real run in the window, as a user would through its own dialogs, and
// saves a picture of the window as the screen shows it: both images chosen,
// the run's log and the status bar's summary. tools/screenshot.sh runs it under
// an X server at 96 and 192 DPI for the README.
// Usage: window_screenshot NEW_IMAGE OLD_IMAGE PACKAGE OUTPUT_PNG

#include "mainwindow/desktop.h"
#include "mainwindow/mainwindow.h"
#include "support/dialogs.h"
#include "support/windowdriver.h"

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    brenvik::enableHighDpiScaling();
    QApplication application(argc, argv);
    application.setWindowIcon(brenvik::applicationIcon());
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: window_screenshot NEW_IMAGE OLD_IMAGE PACKAGE OUTPUT_PNG\n");
        return 2;
    }
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "window_screenshot: the window was not shown\n");
        return 1;
    }

    dialogs::DialogScript script;
    script.acceptFile(arguments[1]);
    windowtest::click(window, "pushButton_InputNew");
    script.acceptFile(arguments[2]);
    windowtest::click(window, "pushButton_InputOld");
    windowtest::child<QComboBox>(window, "comboBox_SIZE")->setCurrentIndex(2);
    script.acceptFile(arguments[3]);
    script.clickMessage();
    windowtest::click(window, "pushButton_7");
    if (!script.problems().isEmpty()
        || script.messageTexts() != QStringList(QStringLiteral("Combine over"))) {
        std::fprintf(stderr, "window_screenshot: the run did not end with \"Combine over\": %s %s\n",
                     qPrintable(script.problems()), qPrintable(script.messageTexts().join(QLatin1Char('|'))));
        return 1;
    }
    // Let the window repaint after the last message box.
    QTest::qWait(500);
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const QSize expected = window.size() * window.devicePixelRatioF();
    if (shot.size() != expected) {
        std::fprintf(stderr, "window_screenshot: the picture is %dx%d pixels, the window %dx%d\n",
                     shot.width(), shot.height(), expected.width(), expected.height());
        return 1;
    }
    if (!shot.save(arguments[4], "PNG")) {
        std::fprintf(stderr, "window_screenshot: cannot write %s\n", qPrintable(arguments[4]));
        return 1;
    }
    std::printf("%s: %dx%d pixels at scale %g\n", qPrintable(arguments[4]), shot.width(), shot.height(),
                window.devicePixelRatioF());
    return 0;
}
