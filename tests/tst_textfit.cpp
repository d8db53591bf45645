// Every text of the window whole, at the scale factor the suite runs with: CTest
// runs it offscreen with QT_SCALE_FACTOR 1, 1.5 and 2, and under an X server
// whose screen has 96, 144 and 192 DPI. Each text is measured with its widget's
// font metrics against the room the widget's style gives it.

#include "mainwindow/desktop.h"
#include "mainwindow/mainwindow.h"
#include "support/windowdriver.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTest>

#include <memory>

namespace {

// QLineEdit keeps its text this many pixels from the sides of its contents, and
// needs one more pixel for the cursor.
constexpr int lineEditSideMargin = 2;
constexpr int lineEditCursorWidth = 1;

// The scale factor CTest runs the suite with; 1 when run by hand.
qreal expectedScale()
{
    bool ok = false;
    const qreal scale = qEnvironmentVariable("BRENVIK_EXPECTED_SCALE").toDouble(&ok);
    return ok ? scale : 1.0;
}

QString tooSmall(const QString &text, const QSize &needed, const QSize &room)
{
    return QStringLiteral("\"%1\" needs %2 x %3 pixels, but has %4 x %5")
        .arg(text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(room.width())
        .arg(room.height());
}

QString fitProblem(const QString &text, const QSize &needed, const QSize &room)
{
    return needed.width() <= room.width() && needed.height() <= room.height() ? QString()
                                                                              : tooSmall(text, needed, room);
}

// Empty when widget shows text whole; else how much room it lacks.
QString textProblem(QWidget *widget, const QString &text)
{
    const QFontMetrics metrics = widget->fontMetrics();
    const QSize textSize(metrics.horizontalAdvance(text), metrics.height());
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        // The style's own answer to how large the button must be for the text
        // it shows, with its bevel and margins.
        return fitProblem(text, button->sizeHint(), button->size());
    }
    if (auto *field = qobject_cast<QLineEdit *>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
        const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field)
                               - field->textMargins();
        const int bearings = qMax(0, -metrics.minLeftBearing()) + qMax(0, -metrics.minRightBearing());
        const QSize needed(textSize.width() + 2 * lineEditSideMargin + lineEditCursorWidth + bearings,
                           textSize.height());
        return fitProblem(text, needed, contents.size());
    }
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.currentText = text;
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        // The label is drawn one pixel inside the field on either side.
        return fitProblem(text, textSize + QSize(2, 0), field.size());
    }
    return fitProblem(text, textSize, widget->contentsRect().size());
}

} // namespace

class TestTextFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowScalesWithTheScreen();
    void textIsWhole_data();
    void textIsWhole();
    void statusBarSummaryIsWhole_data();
    void statusBarSummaryIsWhole();

private:
    std::unique_ptr<MainWindow> m_window;
};

void TestTextFit::initTestCase()
{
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestTextFit::windowScalesWithTheScreen()
{
    const qreal scale = expectedScale();
    QCOMPARE(m_window->devicePixelRatioF(), scale);
    // Widgets keep their geometry in device-independent pixels...
    QCOMPARE(m_window->size(), QSize(879, 612));
    // ...and the window covers that many times more pixels of the screen.
    QCOMPARE(m_window->grab().size(), QSize(qRound(879 * scale), qRound(612 * scale)));
    // Fonts grow by the same factor and no more: they are laid out at 96 DPI in
    // device-independent pixels, whatever the screen's DPI.
    QCOMPARE(m_window->logicalDpiY(), 96);
}

void TestTextFit::textIsWhole_data()
{
    QTest::addColumn<QString>("widgetName");
    QTest::addColumn<QString>("text");

    // The widest value of each field: in most fonts every digit is as wide as
    // every other, but not every hexadecimal digit.
    const QFontMetrics metrics = windowtest::child<QLineEdit>(*m_window, "lineEdit_2")->fontMetrics();
    QString widestCrc = QStringLiteral("0xFFFFFFFF");
    for (const QChar digit : QStringLiteral("0123456789ABCDEF")) {
        const QString crc = QStringLiteral("0x") + QString(8, digit);
        if (metrics.horizontalAdvance(crc) > metrics.horizontalAdvance(widestCrc)) {
            widestCrc = crc;
        }
    }
    for (const char *crcField : {"lineEdit_2", "lineEdit_5"}) {
        QTest::addRow("%s 0xFFFFFFFF", crcField) << crcField << QStringLiteral("0xFFFFFFFF");
        QTest::addRow("%s widest CRC", crcField) << crcField << widestCrc;
    }
    for (const char *lengthField : {"lineEdit_3", "lineEdit_6"}) {
        QTest::addRow("%s", lengthField) << lengthField << QStringLiteral("2147483647");
    }
    for (const char *shown : {"label", "label_2", "label_3", "pushButton_InputNew", "pushButton_InputOld",
                              "pushButton_7", "pushButton_8"}) {
        QTest::addRow("%s", shown) << shown << QString();
    }
    auto *combo = windowtest::child<QComboBox>(*m_window, "comboBox_SIZE");
    for (int index = 0; index < combo->count(); ++index) {
        QTest::addRow("comboBox_SIZE %s", qPrintable(combo->itemText(index)))
            << "comboBox_SIZE" << combo->itemText(index);
    }
}

void TestTextFit::textIsWhole()
{
    QFETCH(QString, widgetName);
    QFETCH(QString, text);
    auto *widget = m_window->findChild<QWidget *>(widgetName);
    QVERIFY(widget);
    if (text.isEmpty()) {
        // A label or button: the text it shows.
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
        } else {
            text = static_cast<QAbstractButton *>(widget)->text();
        }
        QVERIFY(!text.isEmpty());
    }
    const QString problem = textProblem(widget, text);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestTextFit::statusBarSummaryIsWhole_data()
{
    QTest::addColumn<QString>("summary");
    // The longest figures a run can have: an image of 2 GiB - 1 whose every
    // block is carried, after a run of hours.
    brenvik::DiffOutcome everything;
    everything.plan.newLength = brenvik::maxImageLength;
    everything.diffNum = 16384;
    brenvik::PackageHeader header;
    header.diffNum = 16384;
    header.diffBlockLen = static_cast<quint32>(brenvik::maxImageLength + 16 * 16384);
    everything.header = header;
    constexpr qint64 hours = 99 * 3600 * 1000;
    QTest::newRow("package") << MainWindowProbe::runSummary(*m_window, 131072, &everything, hours);
    brenvik::DiffOutcome nothing;
    nothing.plan.newLength = brenvik::maxImageLength;
    QTest::newRow("nothing to package") << MainWindowProbe::runSummary(*m_window, 131072, &nothing, hours);
    QTest::newRow("failed") << MainWindowProbe::runSummary(*m_window, 131072, nullptr, hours);
}

void TestTextFit::statusBarSummaryIsWhole()
{
    QFETCH(QString, summary);
    // QStatusBar draws its message from 6 pixels in to its size grip.
    QStatusBar *bar = m_window->statusBar();
    const QWidget *grip = bar->findChild<QSizeGrip *>();
    const int right = grip && grip->isVisible() ? grip->x() : bar->width() - 12;
    const QString problem = fitProblem(summary, QSize(bar->fontMetrics().horizontalAdvance(summary), 0),
                                       QSize(right - 6, bar->height()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

int main(int argc, char *argv[])
{
    brenvik::enableHighDpiScaling();
    QApplication application(argc, argv);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // The offscreen platform has no desktop theme, and its default font (12
        // points) is no desktop's: measure with the one Qt's desktop theme gives
        // on an X11 desktop, the system's default sans at 9 points.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
    }
    TestTextFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_textfit.moc"
