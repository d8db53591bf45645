#pragma once

#include "mainwindow/mainwindow.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

// Reaches the private intake state of a window under test.
class MainWindowProbe
{
public:
    static quint32 newImageCrc(const MainWindow &window) { return window.newImageCrc; }
    static quint32 uiCrc(const MainWindow &window) { return window.uiCrc; }
    static QString lastImagePath(const MainWindow &window) { return window.lastImagePath; }
    // The status bar's summary of a run with this block size and outcome (none: failed).
    static QString runSummary(MainWindow &window, qint32 blockSize, const brenvik::DiffOutcome *outcome,
                              qint64 elapsedMs)
    {
        window.blockSize = blockSize;
        return window.runSummary(outcome, elapsedMs);
    }
};

// Drives the real window by its widgets' object names.
namespace windowtest {

// The child of window with this object name and class; null when there is none.
template <typename Widget>
Widget *child(const QWidget &window, const char *objectName)
{
    return window.findChild<Widget *>(QLatin1String(objectName));
}

// Clicks the push button with this object name.
void click(QWidget &window, const char *buttonName);

// The text of the line edit with this object name.
QString fieldText(const QWidget &window, const char *lineEditName);

// Drags urls onto the widget with this object name and drops them there, as the
// window system does: drag enter, drag move and drop events at its centre.
// Whether the window accepted the drop.
bool drop(QWidget &window, const char *targetName, const QList<QUrl> &urls);

// The lines of the log pane; none when it is empty.
QStringList logLines(const QWidget &window);

// Makes a file that exists, so that the open dialog accepts it, but that cannot
// be opened for reading, whoever runs the test (root included): a Unix socket.
// False when it cannot be made.
bool makeUnreadableFile(const QString &path);

} // namespace windowtest
