/*
 * Drives the real window through widgets found by object name: clicking buttons, reading line
 * edits and the log pane, and dropping URLs with the same enter, move and drop sequence the window
 * system sends. It also makes a file node that exists but cannot be opened for reading, by binding
 * a Unix socket at the path.
 */
#include "support/windowdriver.h"

#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace windowtest {

void click(QWidget &window, const char *buttonName)
{
    auto *button = child<QPushButton>(window, buttonName);
    // On a missing button this fails the test with the button's name and returns before clicking.
    QVERIFY2(button, buttonName);
    QTest::mouseClick(button, Qt::LeftButton);
}

QString fieldText(const QWidget &window, const char *lineEditName)
{
    const auto *field = child<QLineEdit>(window, lineEditName);
    // A missing field yields a "<no name>" text rather than empty text, so a failed comparison
    // names the field.
    return field ? field->text() : QStringLiteral("<no %1>").arg(QLatin1String(lineEditName));
}

bool drop(QWidget &window, const char *targetName, const QList<QUrl> &urls)
{
    auto *target = child<QWidget>(window, targetName);
    if (!target) {
        return false;
    }
    QMimeData data;
    data.setUrls(urls);
    const QPoint centre = target->rect().center();
    const Qt::DropActions actions = Qt::CopyAction;
    QDragEnterEvent enter(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    // Without an accepted move no drop follows, just as the window system stops a refused drag.
    if (!move.isAccepted()) {
        return false;
    }
    QDropEvent dropped(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
}

QStringList logLines(const QWidget &window)
{
    // The window must have a QTextEdit named textEdit; splitting empty text would give one empty
    // line, hence the check.
    const QString text = child<QTextEdit>(window, "textEdit")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

bool makeUnreadableFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must leave room for a trailing zero byte in the zeroed address; the socket node
    // stays on disk after the handle is closed.
    if (static_cast<std::size_t>(name.size()) >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int socketHandle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socketHandle < 0) {
        return false;
    }
    const bool bound =
        ::bind(socketHandle, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(socketHandle);
    return bound;
}

} // namespace windowtest
