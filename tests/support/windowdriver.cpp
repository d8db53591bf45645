#include "support/windowdriver.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace windowtest
{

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

QString hex8(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace windowtest
