#include "support/windowdriver.h"

#include <QLineEdit>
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
    QVERIFY2(button, buttonName);
    QTest::mouseClick(button, Qt::LeftButton);
}

QString fieldText(const QWidget &window, const char *lineEditName)
{
    const auto *field = child<QLineEdit>(window, lineEditName);
    return field ? field->text() : QStringLiteral("<no %1>").arg(QLatin1String(lineEditName));
}

QStringList logLines(const QWidget &window)
{
    const QString text = child<QTextEdit>(window, "textEdit")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

bool makeUnreadableFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
