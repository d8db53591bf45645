// The window after start, closing it, and image intake through the real open
// dialogs and message boxes.

#include "mainwindow/mainwindow.h"
#include "mainwindow/statusprogress.h"
#include "support/dialogs.h"
#include "support/hostilefiles.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/referencecheck.h"
#include "support/windowdriver.h"
#include "support/windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>

#include <initializer_list>
#include <memory>

using dialogs::DialogScript;
using dialogs::Seen;
using packagebytes::hex8;
using windowtest::click;
using windowtest::fieldText;
using windowtest::logLines;

namespace {

// Turns a brace list of C string literals into a QStringList, so that the expected object names
// and slot names below can each be written as a single list. An empty brace list gives an empty
// QStringList.
QStringList latin1List(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts) {
        list.append(QLatin1String(text));
    }
    return list;
}

// The text a widget shows, whatever its class.
QString shownText(const QWidget *widget)
{
    // Each cast is tried in turn. A widget of none of these classes, such as the central widget,
    // the menu bar or the status bar, gives an empty string, which is the text the table rows
    // expect for them.
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        return label->text();
    }
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
        return button->text();
    }
    if (const auto *field = qobject_cast<const QLineEdit *>(widget)) {
        return field->text();
    }
    if (const auto *pane = qobject_cast<const QTextEdit *>(widget)) {
        return pane->toPlainText();
    }
    // For the combo box this is the selected item's text, not its list, so the comboBox_SIZE row
    // checks that "128K" is selected at start.
    if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
        return combo->currentText();
    }
    return QString();
}

// The figures of the image fields of one row of the window.
struct ImageFields {
    // All three figures are compared as shown text: before any choice a row reads an empty path,
    // "0x0" and "0".
    QString path;
    QString crc;
    QString length;
    // Needed so that QCOMPARE can compare a whole row at once and print both sides when they
    // differ.
    bool operator==(const ImageFields &other) const
    {
        return path == other.path && crc == other.crc && length == other.length;
    }
};

// The new image's row sits at y 50 in the widget table: its path field, then lineEdit_2 for the
// CRC and lineEdit_3 for the length.
ImageFields newImageFields(const QWidget &window)
{
    return {fieldText(window, "lineEdit_NewFile"), fieldText(window, "lineEdit_2"),
            fieldText(window, "lineEdit_3")};
}

// The old image's row sits at y 80, with lineEdit_5 and lineEdit_6 as its CRC and length fields.
ImageFields oldImageFields(const QWidget &window)
{
    return {fieldText(window, "lineEdit_OldFile"), fieldText(window, "lineEdit_5"),
            fieldText(window, "lineEdit_6")};
}

// Everything an image choice may change.
struct IntakeState {
    ImageFields newImage;
    ImageFields oldImage;
    // newImageCrc is the CRC of the new image's bytes. uiCrc is the declared CRC when the header
    // words are valid and the computed one otherwise, as newImageIntake checks. No member here
    // tracks an old-image CRC beyond its fields.
    quint32 newImageCrc;
    quint32 uiCrc;
    // Starts as "./" and becomes the path of each image taken in, including one that could not be
    // opened.
    QString lastImagePath;
    QStringList log;
    // Covers every member, so that a cancel, a refusal or a failed read can be shown to leave both
    // rows, both CRCs, the dialog start path and the log exactly as they were.
    bool operator==(const IntakeState &other) const
    {
        return newImage == other.newImage && oldImage == other.oldImage && newImageCrc == other.newImageCrc
               && uiCrc == other.uiCrc && lastImagePath == other.lastImagePath && log == other.log;
    }
};

// Taken before and after an action; equal snapshots mean the action changed nothing a user or a
// later run could see.
IntakeState intakeState(const MainWindow &window)
{
    return {newImageFields(window),
            oldImageFields(window),
            MainWindowProbe::newImageCrc(window),
            MainWindowProbe::uiCrc(window),
            MainWindowProbe::lastImagePath(window),
            logLines(window)};
}

// One row for each image button.
void addImageRows()
{
    // One bool column named newImage, which the tests read with QFETCH and pass to buttonFor.
    QTest::addColumn<bool>("newImage");
    QTest::newRow("new image") << true;
    QTest::newRow("old image") << false;
}

// Maps a row's flag to the object name of the button whose dialog takes in that image.
const char *buttonFor(bool newImage)
{
    return newImage ? "pushButton_InputNew" : "pushButton_InputOld";
}

} // namespace

// Members such as m_window, m_dir, path, writeFile and the choose helpers are used without being
// declared here, so they come from the private WindowFixture base.
class TestMainWindow : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    // Runs once for the whole case, before any window is made.
    void initTestCase();
    // Runs before every test function and every data row, so each row starts with a new window
    // whose intake state is that of a fresh start.
    void init();
    void cleanup();

    void widgetsAfterStart_data();
    void widgetsAfterStart();
    void windowAfterStart();
    void metaObjectHoldsOnlyTheFourSlots();
    void closingEndsEventLoopWithZero_data();
    void closingEndsEventLoopWithZero();

    void newImageIntake_data();
    void newImageIntake();
    void oldImageLeavesNewImageStateAlone();
    void unreadableImage_data();
    void unreadableImage();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void imageIsRefused_data();
    void imageIsRefused();
    void dialogsStartAtLastImagePath();

    void dropTakesInAsTheDialogDoes_data();
    void dropTakesInAsTheDialogDoes();
    void dropIsRefused_data();
    void dropIsRefused();
    void dropDuringRunIsRefused();
    void intakeKeepsTheWindowResponsive();
    void closingDuringIntakeStopsIt();

private:
    // Takes in the image in the row through the window's dialog, or a drop on
    // dropTarget when given; boxes receives what each message box showed.
    void takeIn(MainWindow &window, bool newImage, const QString &imagePath, const char *dropTarget,
                QList<Seen> &boxes);
    // Writes a sparse image of length bytes, fast to make and to read.
    QString writeSparseImage(const QString &name, qint64 length);
};

// Done once; the window and all of its rows are made after it.
void TestMainWindow::initTestCase()
{
    enterWorkingFolder();
}

void TestMainWindow::init()
{
    // A new window for each row, so that a lastImagePath or a log line left by one row cannot
    // reach the next.
    setUpWindow();
}

void TestMainWindow::cleanup()
{
    tearDownWindow();
}

// The row tag is the widget's object name; widgetsAfterStart reads it back with currentDataTag.
void TestMainWindow::widgetsAfterStart_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("text");

    const QString central = QStringLiteral("centralwidget");
    const QString window = QStringLiteral("MainWindow");
    // The table in creation order; an invalid geometry is QMainWindow's to choose.
    // The figure columns and the image buttons are wide enough for their
    // longest texts (tst_textfit), the path column gave up the room.
    QTest::newRow("centralwidget") << "QWidget" << window << QRect() << false << "";
    QTest::newRow("label") << "QLabel" << central << QRect(230, 20, 72, 20) << false << "Files";
    QTest::newRow("label_2") << "QLabel" << central << QRect(660, 20, 86, 20) << false << "CRC Value";
    QTest::newRow("label_3") << "QLabel" << central << QRect(755, 20, 110, 20) << false << "Length(bytes)";
    // Every line edit is read-only, while the log pane is not; the readOnly column is ignored for
    // labels, buttons and the combo box.
    QTest::newRow("lineEdit_NewFile") << "QLineEdit" << central << QRect(160, 50, 483, 21) << true << "";
    QTest::newRow("lineEdit_2") << "QLineEdit" << central << QRect(650, 50, 96, 21) << true << "0x0";
    QTest::newRow("lineEdit_3") << "QLineEdit" << central << QRect(757, 50, 96, 21) << true << "0";
    QTest::newRow("lineEdit_OldFile") << "QLineEdit" << central << QRect(160, 80, 483, 21) << true << "";
    QTest::newRow("lineEdit_5") << "QLineEdit" << central << QRect(650, 80, 96, 21) << true << "0x0";
    QTest::newRow("lineEdit_6") << "QLineEdit" << central << QRect(757, 80, 96, 21) << true << "0";
    QTest::newRow("pushButton_InputNew")
        << "QPushButton" << central << QRect(30, 50, 118, 25) << false << "Input new code";
    QTest::newRow("pushButton_InputOld")
        << "QPushButton" << central << QRect(30, 80, 118, 25) << false << "Input old code";
    QTest::newRow("pushButton_7") << "QPushButton" << central << QRect(270, 130, 113, 28) << false
                                  << "diff output";
    QTest::newRow("pushButton_8") << "QPushButton" << central << QRect(450, 130, 113, 28) << false << "Close";
    QTest::newRow("textEdit") << "QTextEdit" << central << QRect(30, 180, 821, 411) << false << "";
    // At start the combo box shows its first item.
    QTest::newRow("comboBox_SIZE") << "QComboBox" << central << QRect(650, 130, 96, 22) << false << "128K";
    QTest::newRow("menubar") << "QMenuBar" << window << QRect() << false << "";
    QTest::newRow("statusbar") << "QStatusBar" << window << QRect() << false << "";
}

void TestMainWindow::widgetsAfterStart()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(bool, readOnly);
    QFETCH(QString, text);

    // findChildren searches the whole window tree, so requiring exactly one match also rules out
    // two widgets that share a name.
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const QList<QWidget *> matches = m_window->findChildren<QWidget *>(name);
    QCOMPARE(matches.size(), 1);
    const QWidget *widget = matches.first();
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // The menu bar and the status bar belong to the window itself, and the rest belong to the
    // central widget.
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    // Rows with an invalid geometry are left to the window's layout and are not compared.
    if (geometry.isValid()) {
        QCOMPARE(widget->geometry(), geometry);
    }
    // Only line edits and the text edit have a read-only state to check.
    if (const auto *field = qobject_cast<const QLineEdit *>(widget)) {
        QCOMPARE(field->isReadOnly(), readOnly);
    }
    if (const auto *pane = qobject_cast<const QTextEdit *>(widget)) {
        QCOMPARE(pane->isReadOnly(), readOnly);
    }
    QCOMPARE(shownText(widget), text);
}

void TestMainWindow::windowAfterStart()
{
    // The title, the size and the flags as the window shows them right after start.
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Brenvik V1.02"));
    QCOMPARE(m_window->size(), QSize(879, 612));
    const Qt::WindowFlags flags = m_window->windowFlags();
    // No minimize or maximize hints, but a close button and a system menu.
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    // The maximum size exceeds 879 by 612, so the window can be enlarged; the resize check below
    // relies on this.
    QVERIFY(m_window->maximumSize().width() > 879 && m_window->maximumSize().height() > 612);

    // children() keeps creation order, so the list below pins the order in which the central
    // widget's children are created, not just the set of them.
    auto *central = windowtest::child<QWidget>(*m_window, "centralwidget");
    QCOMPARE(m_window->centralWidget(), central);
    QStringList childOrder;
    for (const QObject *child : central->children()) {
        childOrder.append(child->objectName());
    }
    QCOMPARE(childOrder, latin1List({"label", "label_2", "label_3", "lineEdit_NewFile", "lineEdit_2",
                                     "lineEdit_3", "lineEdit_OldFile", "lineEdit_5", "lineEdit_6",
                                     "pushButton_InputNew", "pushButton_InputOld", "pushButton_7",
                                     "pushButton_8", "textEdit", "comboBox_SIZE"}));

    auto *combo = windowtest::child<QComboBox>(*m_window, "comboBox_SIZE");
    // Exactly three sizes, largest first, with the first one selected.
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QStringLiteral("128K"));
    QCOMPARE(combo->itemText(1), QStringLiteral("64K"));
    QCOMPARE(combo->itemText(2), QStringLiteral("4K"));
    QCOMPARE(combo->currentIndex(), 0);
    // The items hold text only, with no user data and no icon.
    for (int index = 0; index < 3; ++index) {
        QVERIFY(!combo->itemData(index).isValid());
        QVERIFY(combo->itemIcon(index).isNull());
    }

    // The window icon must offer each of these square sizes; the failure message names the side
    // that is missing.
    const QList<QSize> iconSizes = m_window->windowIcon().availableSizes();
    for (const int side : {16, 32, 48, 256}) {
        QVERIFY2(iconSizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
    }

    // The menu bar has no actions, the status bar has no message, and dialogs would start from
    // "./".
    QCOMPARE(m_window->menuBar()->actions().size(), 0);
    QCOMPARE(m_window->statusBar()->currentMessage(), QString());
    QCOMPARE(MainWindowProbe::lastImagePath(*m_window), QStringLiteral("./"));

    // The read-only fields take no typing.
    auto *pathField = windowtest::child<QLineEdit>(*m_window, "lineEdit_NewFile");
    // Real key events sent to a read-only field must leave it empty.
    QTest::keyClicks(pathField, QStringLiteral("typed"));
    QCOMPARE(pathField->text(), QString());

    // Enlarging the window moves nothing inside it.
    const QRect logGeometry = windowtest::child<QTextEdit>(*m_window, "textEdit")->geometry();
    // QTRY_COMPARE waits because the window system may apply the resize only later.
    m_window->resize(1200, 900);
    QTRY_COMPARE(m_window->size(), QSize(1200, 900));
    // Widgets are placed at fixed geometries, so enlarging the window leaves the log pane where it
    // was.
    QCOMPARE(windowtest::child<QTextEdit>(*m_window, "textEdit")->geometry(), logGeometry);
}

void TestMainWindow::metaObjectHoldsOnlyTheFourSlots()
{
    // Each offset equal to its count means MainWindow adds no properties, class infos or
    // enumerators of its own to QMainWindow's.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("MainWindow"));
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.constructorCount(), 0);

    QStringList slotNames;
    // Every method MainWindow adds must be a private slot with no parameters that returns void.
    // This rules out any signal or any other slot.
    for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.parameterCount(), 0);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        slotNames.append(QString::fromLatin1(method.name()));
    }
    // The names follow Qt's on_<objectName>_clicked pattern for automatic connection by name.
    QCOMPARE(slotNames, latin1List({"on_pushButton_InputNew_clicked", "on_pushButton_InputOld_clicked",
                                    "on_pushButton_7_clicked", "on_pushButton_8_clicked"}));
}

void TestMainWindow::closingEndsEventLoopWithZero_data()
{
    // Both ways of closing a window: the Close button, and the window handle's close, as the title
    // bar does.
    QTest::addColumn<bool>("byTitleBar");
    QTest::newRow("Close button") << false;
    QTest::newRow("title bar") << true;
}

void TestMainWindow::closingEndsEventLoopWithZero()
{
    QFETCH(bool, byTitleBar);
    // Precondition: closing the last window must end exec(), or the exec() below would never
    // return.
    QVERIFY(QApplication::quitOnLastWindowClosed());
    // Queued with a zero delay, so it runs only once QApplication::exec() below has started its
    // loop. With m_window as its context, it is dropped if the window is gone first.
    QTimer::singleShot(0, m_window.get(), [this, byTitleBar] {
        if (byTitleBar) {
            // What the window system does for the title bar's close button.
            m_window->windowHandle()->close();
        } else {
            click(*m_window, "pushButton_8");
        }
    });
    // The application's own event loop, as the program runs it: closing the
    // last window ends it, and its result is the exit code.
    QCOMPARE(QApplication::exec(), 0);
    // exec() has returned 0 and the window is hidden.
    QVERIFY(!m_window->isVisible());
}

void TestMainWindow::newImageIntake_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("declaredCrcUsed");

    // 1000 pseudo-random bytes from seed 7, shared by the first three rows so that only the header
    // words differ between them.
    const QByteArray random = testfiles::pseudoRandom(1000, 7);
    const quint32 declared = 0x12345678;
    // Header words are valid when the length word equals the image's size and the complement word
    // is the bitwise NOT of the declared CRC. Then uiCrc takes the declared 0x12345678, otherwise
    // the CRC computed over the bytes.
    QTest::newRow("valid header words")
        << testfiles::withHeaderWords(random, 1000, declared, ~declared) << true;
    // The length 1000 matches, but the complement equals the declared value instead of its NOT, so
    // the computed CRC is used.
    QTest::newRow("only the length right")
        << testfiles::withHeaderWords(random, 1000, declared, declared) << false;
    // The complement matches, but 999 is not the 1000 bytes, so the computed CRC is used.
    QTest::newRow("only the complement right")
        << testfiles::withHeaderWords(random, 999, declared, ~declared) << false;
    // Since 383 bytes cut the complement word, 384 bytes is the shortest image whose header words
    // are whole.
    QTest::newRow("384 bytes, header words valid")
        << testfiles::withHeaderWords(random.left(384), 384, declared, ~declared) << true;
    // The same words one byte short: the complement word is cut, so there are none.
    QTest::newRow("383 bytes")
        << testfiles::withHeaderWords(random.left(384), 383, declared, ~declared).left(383) << false;
    // An empty image shows its length as "0" and the CRC of no bytes, and a log line is still
    // added.
    QTest::newRow("empty image") << QByteArray() << false;
    // 128 KiB of random bytes with no header words written, so the computed CRC is used.
    QTest::newRow("131072 bytes") << testfiles::pseudoRandom(131072, 8) << false;
}

void TestMainWindow::newImageIntake()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, declaredCrcUsed);
    const QString imagePath = writeFile(QStringLiteral("new.bin"), image);
    const quint32 crc = reference::crc(image);
    // The UI CRC that the test expects: the declared value only for the valid rows.
    const quint32 expectedUiCrc = declaredCrcUsed ? 0x12345678 : crc;
    const QStringList logBefore = logLines(*m_window);

    chooseImage("pushButton_InputNew", imagePath);

    QCOMPARE(newImageFields(*m_window).path, imagePath);
    QCOMPARE(newImageFields(*m_window).crc, hex8(crc));
    QCOMPARE(newImageFields(*m_window).length, QString::number(image.size()));
    // Taking in a new image leaves the old row at its start values.
    QCOMPARE(oldImageFields(*m_window), (ImageFields{QString(), QStringLiteral("0x0"), QStringLiteral("0")}));
    QCOMPARE(MainWindowProbe::newImageCrc(*m_window), crc);
    QCOMPARE(MainWindowProbe::uiCrc(*m_window), expectedUiCrc);
    QCOMPARE(MainWindowProbe::lastImagePath(*m_window), imagePath);
    const QString logLine =
        QStringLiteral("New File CRC:") + hex8(crc) + QStringLiteral(",UI CRC:") + hex8(expectedUiCrc);
    // "New File CRC:" has 13 characters and ",UI CRC:" has 8, so 41 leaves 10 characters for each
    // hex8 figure. The line has the same width whatever the values are.
    QCOMPARE(logLine.size(), 41);
    // Exactly one line is appended, and the earlier lines stay as they were.
    QCOMPARE(logLines(*m_window), logBefore + QStringList(logLine));
}

void TestMainWindow::oldImageLeavesNewImageStateAlone()
{
    // A new image with valid header words that declare 0xCAFE, so uiCrc differs from the computed
    // CRC and any overwrite would show.
    const QByteArray newImage =
        testfiles::withHeaderWords(testfiles::pseudoRandom(500, 1), 500, 0xCAFE, ~0xCAFEu);
    chooseImage("pushButton_InputNew", writeFile(QStringLiteral("new.bin"), newImage));
    const IntakeState before = intakeState(*m_window);
    const QByteArray oldImage = testfiles::pseudoRandom(4100, 2);
    // The old image lies in a subfolder, so lastImagePath visibly moves to it.
    const QString oldPath = writeFile(QStringLiteral("old/old.bin"), oldImage);

    chooseImage("pushButton_InputOld", oldPath);

    QCOMPARE(oldImageFields(*m_window),
             (ImageFields{oldPath, hex8(reference::crc(oldImage)), QStringLiteral("4100")}));
    QCOMPARE(newImageFields(*m_window), before.newImage);
    QCOMPARE(MainWindowProbe::newImageCrc(*m_window), before.newImageCrc);
    // uiCrc keeps the new image's declared value, and taking in the old image adds no log line.
    QCOMPARE(MainWindowProbe::uiCrc(*m_window), 0xCAFEu);
    QCOMPARE(logLines(*m_window), before.log);
    QCOMPARE(MainWindowProbe::lastImagePath(*m_window), oldPath);
}

void TestMainWindow::unreadableImage_data()
{
    QTest::addColumn<bool>("newImage");
    QTest::addColumn<bool>("opens");
    // Cannot be opened: the path is shown, and the dialogs start there next.
    QTest::newRow("new image that cannot be opened") << true << false;
    QTest::newRow("old image that cannot be opened") << false << false;
    // Opens, but delivers another number of bytes than its size: nothing changes.
    QTest::newRow("new image of another length than it reads") << true << true;
    QTest::newRow("old image of another length than it reads") << false << true;
}

void TestMainWindow::unreadableImage()
{
    QFETCH(bool, newImage);
    QFETCH(bool, opens);
    // A good image is taken in first, so there are non-start values that the failure must keep.
    chooseImage(buttonFor(newImage), writeFile(QStringLiteral("good.bin"), testfiles::pseudoRandom(1234, 3)));
    const IntakeState before = intakeState(*m_window);
    // The kernel gives a size of 0 for this file, but it reads its content.
    const QString refusedPath =
        opens ? QStringLiteral("/proc/self/stat") : path(QStringLiteral("socket.bin"));
    // The short-circuit makes the unopenable file only for the rows that need one.
    QVERIFY(opens || windowtest::makeUnreadableFile(refusedPath));

    Seen box;
    chooseRefusedImage(buttonFor(newImage), refusedPath, box);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("Read fail,please check the path!"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttonCount, 1);
    IntakeState expected = before;
    // A file that cannot be opened still moves its row's path field and lastImagePath to it, but
    // not its CRC, length or log. A length mismatch leaves all of them alone.
    if (!opens) {
        (newImage ? expected.newImage : expected.oldImage).path = refusedPath;
        expected.lastImagePath = refusedPath;
    }
    QCOMPARE(intakeState(*m_window), expected);
}

void TestMainWindow::cancelChangesNothing_data()
{
    addImageRows();
}

void TestMainWindow::cancelChangesNothing()
{
    QFETCH(bool, newImage);
    // Both rows are filled first, from different folders, so that a cancel resetting either row or
    // the dialog start path would show.
    chooseImage("pushButton_InputNew",
                writeFile(QStringLiteral("first/new.bin"), testfiles::pseudoRandom(300, 4)));
    chooseImage("pushButton_InputOld",
                writeFile(QStringLiteral("second/old.bin"), testfiles::pseudoRandom(301, 5)));
    const IntakeState before = intakeState(*m_window);

    DialogScript script;
    // One cancel is queued. A single seen dialog means that no message box followed the cancel.
    script.cancelFile();
    click(*m_window, buttonFor(newImage));
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(intakeState(*m_window), before);
}

void TestMainWindow::imageIsRefused_data()
{
    QTest::addColumn<bool>("newImage");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("textPart");
    for (const bool newImage : {true, false}) {
        const char *which = newImage ? "new" : "old";
        // qint64(1) << 31 is 2147483648 bytes, and the message has to quote that number.
        QTest::addRow("%s image of 2 GiB", which) << newImage << "huge"
                                                  << "2147483648";
        // Opening a FIFO to read it would wait for a writer forever.
        QTest::addRow("%s image is a FIFO", which) << newImage << "fifo"
                                                   << "FIFO";
        QTest::addRow("%s image is a device", which) << newImage << "device"
                                                     << "character device";
    }
}

void TestMainWindow::imageIsRefused()
{
    QFETCH(bool, newImage);
    QFETCH(QString, refused);
    QFETCH(QString, textPart);
    chooseImage(buttonFor(newImage), writeFile(QStringLiteral("small.bin"), testfiles::pseudoRandom(100, 6)));
    const IntakeState before = intakeState(*m_window);
    const QString refusedPath = path(QStringLiteral("refused.bin"));
    // resize lengthens the file without writing its blocks, so it is made at once and takes no
    // disk space.
    if (refused == QLatin1String("huge")) {
        QFile huge(refusedPath);
        QVERIFY(huge.open(QIODevice::WriteOnly));
        // Sparse: the length is there, the blocks are not.
        QVERIFY(huge.resize(qint64(1) << 31));
    } else {
        const QString reason = hostilefiles::make(
            refused == QLatin1String("fifo") ? hostilefiles::Kind::fifo : hostilefiles::Kind::characterDevice,
            refusedPath);
        // A non-empty reason means the special file could not be made here, so the row is skipped
        // rather than failed.
        if (!reason.isEmpty()) {
            QSKIP(qPrintable(reason));
        }
    }

    Seen box;
    chooseRefusedImage(buttonFor(newImage), refusedPath, box);
    // Removed before the checks, because a failing QCOMPARE returns at once.
    QFile::remove(refusedPath);
    QCOMPARE(box.title, QStringLiteral("Message"));
    // The message must name the refused path and the reason part of its row.
    QVERIFY2(box.text.contains(refusedPath) && box.text.contains(textPart), qPrintable(box.text));
    QCOMPARE(intakeState(*m_window), before);
}

void TestMainWindow::dialogsStartAtLastImagePath()
{
    // Two folders, so the second and third dialogs can be told by the folder they start in.
    const QString newPath = writeFile(QStringLiteral("newer/new.bin"), testfiles::pseudoRandom(10, 9));
    const QString oldPath = writeFile(QStringLiteral("older/old.bin"), testfiles::pseudoRandom(10, 10));
    DialogScript script;
    script.acceptFile(newPath);
    click(*m_window, "pushButton_InputNew");
    script.acceptFile(oldPath);
    click(*m_window, "pushButton_InputOld");
    // The third dialog is cancelled; it is opened only to see where it starts.
    script.cancelFile();
    click(*m_window, "pushButton_InputNew");
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));

    const QList<Seen> &seen = script.seen();
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(0).title, QStringLiteral("Select New Code"));
    QCOMPARE(seen.at(0).nameFilters, QStringList(QStringLiteral("file(*.bin)")));
    // The first dialog starts at the current folder, which is what the initial "./" gives.
    QCOMPARE(seen.at(0).directory, QDir::currentPath());
    QCOMPARE(seen.at(1).title, QStringLiteral("Select Old Code"));
    QCOMPARE(seen.at(1).nameFilters, QStringList(QStringLiteral("file(*.bin)")));
    // Each later dialog starts in the folder of the last image taken in, for either row, with that
    // image's file name filled in.
    QCOMPARE(seen.at(1).directory, QFileInfo(newPath).absolutePath());
    QCOMPARE(seen.at(1).text, QStringLiteral("new.bin"));
    QCOMPARE(seen.at(2).directory, QFileInfo(oldPath).absolutePath());
    QCOMPARE(seen.at(2).text, QStringLiteral("old.bin"));
}

void TestMainWindow::takeIn(MainWindow &window, bool newImage, const QString &imagePath,
                            const char *dropTarget, QList<Seen> &boxes)
{
    // Every message box is recorded, then closed; the script queues no answer
    // for them, so that both ways of taking in meet the same script.
    DialogScript script;
    // A drop sends the URL straight to the target. Otherwise the queued file is accepted in the
    // button's dialog.
    if (dropTarget) {
        QVERIFY(windowtest::drop(window, dropTarget, {QUrl::fromLocalFile(imagePath)}));
    } else {
        script.acceptFile(imagePath);
        click(window, buttonFor(newImage));
    }
    // Waits until every message box has been shown, recorded and closed by the script.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // Only message boxes are kept, since the dialog way also records its file dialog and the drop
    // way does not.
    for (const Seen &seen : script.seen()) {
        if (seen.kind == Seen::MessageBox) {
            boxes.append(seen);
        }
    }
}

QString TestMainWindow::writeSparseImage(const QString &name, qint64 length)
{
    const QString imagePath = path(name);
    QFile image(imagePath);
    // Extends the file to length bytes without writing them. On failure it returns an empty
    // string, which the callers check.
    if (!image.open(QIODevice::WriteOnly) || !image.resize(length)) {
        return QString();
    }
    return imagePath;
}

void TestMainWindow::dropTakesInAsTheDialogDoes_data()
{
    QTest::addColumn<bool>("newImage");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("image");

    // What the image is: read whole, refused for its length, unopenable, or
    // reading another length than its size.
    const QStringList images{QStringLiteral("image with header words"), QStringLiteral("image of 2 GiB"),
                             QStringLiteral("file that cannot be opened"),
                             QStringLiteral("file of another length than it reads"), QStringLiteral("FIFO")};
    for (const bool newImage : {true, false}) {
        const QString button = QLatin1String(newImage ? "pushButton_InputNew" : "pushButton_InputOld");
        const QString field = QLatin1String(newImage ? "lineEdit_NewFile" : "lineEdit_OldFile");
        // For each row, both the button and the path field are targets: 2 rows × 2 targets × 5
        // images give 20 rows.
        for (const QString &target : {button, field}) {
            for (const QString &image : images) {
                QTest::addRow("%s on %s", qPrintable(image), qPrintable(target))
                    << newImage << target << image;
            }
        }
    }
}

void TestMainWindow::dropTakesInAsTheDialogDoes()
{
    QFETCH(bool, newImage);
    QFETCH(QString, target);
    QFETCH(QString, image);
    QString imagePath;
    if (image == QLatin1String("image with header words")) {
        imagePath =
            writeFile(QStringLiteral("dropped.bin"),
                      testfiles::withHeaderWords(testfiles::pseudoRandom(700, 11), 700, 0xBEEF, ~0xBEEFu));
    } else if (image == QLatin1String("image of 2 GiB")) {
        // 1 << 31 is 2 GiB, the same length that imageIsRefused expects to be refused.
        imagePath = writeSparseImage(QStringLiteral("huge.bin"), qint64(1) << 31);
    } else if (image == QLatin1String("file that cannot be opened")) {
        imagePath = path(QStringLiteral("socket.bin"));
        QVERIFY(windowtest::makeUnreadableFile(imagePath));
    } else if (image == QLatin1String("FIFO")) {
        imagePath = path(QStringLiteral("fifo.bin"));
        // mkfifo returns 0 once the FIFO exists.
        QCOMPARE(::mkfifo(QFile::encodeName(imagePath).constData(), 0600), 0);
    } else {
        // The remaining name, the file of another length than it reads, uses the /proc file whose
        // size is given as 0.
        imagePath = QStringLiteral("/proc/self/stat");
    }
    QVERIFY(!imagePath.isEmpty());
    const QString goodPath = writeFile(QStringLiteral("good.bin"), testfiles::pseudoRandom(900, 12));

    // The same start in both windows: an image already chosen in the row.
    chooseImage(buttonFor(newImage), goodPath);
    QList<Seen> chosenBoxes;
    takeIn(*m_window, newImage, imagePath, nullptr, chosenBoxes);
    // A second window starts the same way, with the good image through its dialog, and then has
    // the test image dropped on it.
    MainWindow dropWindow;
    dropWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dropWindow));
    {
        DialogScript first;
        first.acceptFile(goodPath);
        click(dropWindow, buttonFor(newImage));
        QVERIFY2(first.problems().isEmpty(), qPrintable(first.problems()));
    }
    QList<Seen> droppedBoxes;
    takeIn(dropWindow, newImage, imagePath, qPrintable(target), droppedBoxes);

    // Dropping and choosing must leave the two windows in equal states.
    QCOMPARE(intakeState(dropWindow), intakeState(*m_window));
    QCOMPARE(droppedBoxes.size(), chosenBoxes.size());
    // The boxes must match one by one in title, text and icon.
    for (int index = 0; index < chosenBoxes.size(); ++index) {
        QCOMPARE(droppedBoxes.at(index).title, chosenBoxes.at(index).title);
        QCOMPARE(droppedBoxes.at(index).text, chosenBoxes.at(index).text);
        QCOMPARE(droppedBoxes.at(index).icon, chosenBoxes.at(index).icon);
    }
    // Each kind of image shows what it should: its figures, or one message.
    QCOMPARE(chosenBoxes.size(), image == QLatin1String("image with header words") ? 0 : 1);
}

void TestMainWindow::dropIsRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("reason");

    // Four targets times three kinds of refused drop give 12 rows.
    for (const char *target :
         {"pushButton_InputNew", "lineEdit_NewFile", "pushButton_InputOld", "lineEdit_OldFile"}) {
        QTest::addRow("two files on %s", target) << target << "two files"
                                                 << "2 files were dropped at once.";
        QTest::addRow("a folder on %s", target) << target << "folder"
                                                << "is a folder.";
        QTest::addRow("a web address on %s", target)
            << target << "web address"
            << "\"https://example.org/new.bin\" is not a file on this computer.";
    }
}

void TestMainWindow::dropIsRefused()
{
    QFETCH(QString, target);
    QFETCH(QString, dropped);
    QFETCH(QString, reason);
    const QString first = writeFile(QStringLiteral("a.bin"), testfiles::pseudoRandom(100, 13));
    const QString second = writeFile(QStringLiteral("b.bin"), testfiles::pseudoRandom(100, 14));
    QList<QUrl> urls;
    if (dropped == QLatin1String("two files")) {
        urls = {QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)};
    } else if (dropped == QLatin1String("folder")) {
        // The test's own temporary folder, dropped as a folder.
        urls = {QUrl::fromLocalFile(m_dir->path())};
    } else {
        urls = {QUrl(QStringLiteral("https://example.org/new.bin"))};
    }
    const IntakeState before = intakeState(*m_window);

    DialogScript script;
    // OK is queued for the single refusal box.
    script.clickMessage(QMessageBox::Ok);
    QVERIFY(windowtest::drop(*m_window, qPrintable(target), urls));
    // QTRY keeps polling until the script has used its answer and no modal is left.
    QTRY_VERIFY(script.problems().isEmpty() && !QApplication::activeModalWidget());

    QCOMPARE(script.seen().size(), 1);
    const Seen box = script.seen().first();
    QCOMPARE(box.title, QStringLiteral("Message"));
    QVERIFY2(box.text.contains(reason), qPrintable(box.text));
    // It says what to drop where.
    QVERIFY2(box.text.contains(
                 QStringLiteral("Drop one image file: the new image on \"Input new code\" or its "
                                "path field, the old image on \"Input old code\" or its path field.")),
             qPrintable(box.text));
    QCOMPARE(intakeState(*m_window), before);
}

void TestMainWindow::dropDuringRunIsRefused()
{
    // Enough 4K blocks for many event-loop turns during the run.
    const QByteArray oldImage = testfiles::pseudoRandom(4 << 20, 15);
    QByteArray newImage = oldImage;
    // A single byte differs, after which valid header words are written.
    newImage[100] = static_cast<char>(~newImage.at(100));
    newImage = testfiles::withValidHeaderWords(newImage);
    chooseImages(writeFile(QStringLiteral("new.bin"), newImage),
                 writeFile(QStringLiteral("old.bin"), oldImage));
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);
    const QString otherImage = writeFile(QStringLiteral("other.bin"), testfiles::pseudoRandom(100, 16));
    const IntakeState before = intakeState(*m_window);

    // Drops once the run is going: its controls are off and no dialog is up.
    bool dropAccepted = false;
    bool dropped = false;
    QTimer during;
    connect(&during, &QTimer::timeout, this, [&] {
        if (!dropped && !windowtest::child<QPushButton>(*m_window, "pushButton_7")->isEnabled()
            && !QApplication::activeModalWidget()) {
            dropped = true;
            dropAccepted =
                windowtest::drop(*m_window, "pushButton_InputNew", {QUrl::fromLocalFile(otherImage)});
        }
    });
    during.start(0);
    DialogScript script;
    // The script names the output file, then OKs the refusal message and then the completion
    // message, in that order.
    script.acceptFile(path(QStringLiteral("update.diff")));
    script.clickMessage(QMessageBox::Ok);
    script.clickMessage(QMessageBox::Ok);
    runDiff(script);
    during.stop();

    QVERIFY(dropped);
    QVERIFY(dropAccepted);
    const QStringList messages = script.messageTexts();
    // Exactly two messages: the refusal during the run first, and the completion last.
    QVERIFY2(messages.size() == 2, qPrintable(messages.join(QLatin1Char('|'))));
    QVERIFY2(messages.first().startsWith(QStringLiteral("A package is being built. Wait until it is done.")),
             qPrintable(messages.first()));
    QCOMPARE(messages.last(), QStringLiteral("Combine over"));
    const IntakeState after = intakeState(*m_window);
    // The dropped image changed neither the new row, its CRC nor the dialog start path.
    QCOMPARE(after.newImage, before.newImage);
    QCOMPARE(after.newImageCrc, before.newImageCrc);
    QCOMPARE(after.lastImagePath, before.lastImagePath);
}

void TestMainWindow::intakeKeepsTheWindowResponsive()
{
    // 512 << 20 is 536870912 bytes, made sparse so it is quick to write and to read.
    constexpr qint64 imageLength = qint64(512) << 20;
    const QString imagePath = writeSparseImage(QStringLiteral("large.bin"), imageLength);
    QVERIFY(!imagePath.isEmpty());
    auto *otherButton = windowtest::child<QPushButton>(*m_window, "pushButton_InputOld");
    auto *progressText = windowtest::child<QLabel>(*m_window, "statusProgressText");
    QVERIFY(progressText);

    // Counts the event loop's turns during the reading, tries to start another
    // intake meanwhile and notes the progress shown. The first turn takes
    // longer than the progress waits before it shows, as on a slow disk.
    int turnsWhileReading = 0;
    QString progressSeen;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        // Turns before the intake has disabled the old button, or while a dialog is up, are not
        // counted.
        if (otherButton->isEnabled() || QApplication::activeModalWidget()) {
            return;
        }
        // On the first turn, the test clicks the disabled old button, then sleeps longer than the
        // progress waits before showing, so later turns find the progress visible.
        if (turnsWhileReading++ == 0) {
            click(*m_window, "pushButton_InputOld");
            QThread::msleep(StatusProgress::updateIntervalMs + 50);
        }
        if (progressText->isVisible()) {
            progressSeen = progressText->text();
        }
    });
    watch.start(0);
    chooseImage("pushButton_InputNew", imagePath);
    watch.stop();

    // One turn per chunk of a MiB; the clicked button was off, so no dialog came up.
    QVERIFY2(turnsWhileReading >= 256, qPrintable(QString::number(turnsWhileReading)));
    QVERIFY(otherButton->isEnabled());
    // The length field shows all 536870912 bytes, and the progress text is hidden once reading
    // ends.
    QCOMPARE(fieldText(*m_window, "lineEdit_3"), QString::number(imageLength));
    QVERIFY(!progressText->isVisible());
    const QRegularExpression progress(QStringLiteral("^Reading the new image: \\d+ of 512 MiB$"));
    QVERIFY2(progress.match(progressSeen).hasMatch(), qPrintable(progressSeen));
}

void TestMainWindow::closingDuringIntakeStopsIt()
{
    const QString imagePath = writeSparseImage(QStringLiteral("large.bin"), qint64(512) << 20);
    QVERIFY(!imagePath.isEmpty());
    const IntakeState before = intakeState(*m_window);
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        // Clicks Close once the intake has disabled pushButton_7, that is, during the reading.
        if (!windowtest::child<QPushButton>(*m_window, "pushButton_7")->isEnabled()) {
            click(*m_window, "pushButton_8");
        }
    });
    closer.start(0);
    chooseImage("pushButton_InputNew", imagePath);
    closer.stop();

    // The window closed, and the image's figures were never shown.
    QVERIFY(!m_window->isVisible());
    // Nothing of the image was shown, and no message came up (chooseImage fails
    // on any dialog it did not expect).
    QCOMPARE(intakeState(*m_window), before);
}

// QTEST_MAIN makes a QApplication, which the widgets and QApplication::exec() above require.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
