// The zh_CN translation: every text of the code has one, the build embeds it,
// the window shows it on a Chinese system and nowhere else, and the texts that
// stay as they are in every language do.

#include "mainwindow/desktop.h"
#include "support/dialogs.h"
#include "support/imagefiles.h"
#include "support/windowdriver.h"
#include "support/windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

using dialogs::DialogScript;
using windowtest::child;

namespace {

const QString sourceDir = QStringLiteral(BRENVIK_SOURCE_DIR);
const QString committedTs = sourceDir + QStringLiteral("/translations/brenvik_zh_CN.ts");

// One message of a .ts file: the name of its enclosing context, its source text, its translation,
// and whether the translation carries no type attribute.
struct Message {
    QString context;
    QString source;
    QString translation;
    bool finished = false;
};

// The messages of a .ts file, in order.
QList<Message> readTs(const QString &path)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    // readNextStartElement returns false at each end element as well as at the end of the
    // document, so the atEnd check keeps the loop going past closing tags and reaches messages in
    // every context; tokens that are not start elements are skipped.
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (!xml.isStartElement()) {
            continue;
        }
        // A context's name comes before its messages, so each message below takes the latest name
        // read.
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            // Starting a fresh Message at each message element keeps the source of one message
            // from carrying into the next.
            message = Message{context, QString(), QString(), false};
        } else if (xml.name() == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // Any type attribute, such as one marking the translation unfinished, counts the
            // message as not finished.
            message.finished = xml.attributes().value(QLatin1String("type")).isEmpty();
            message.translation = xml.readElementText();
            // A message is recorded only at its translation element, so this relies on source
            // coming before translation; a message with no translation element is not listed.
            messages.append(message);
        }
    }
    return messages;
}

// The %1 to %9 of a text, sorted.
QStringList placeholders(const QString &text)
{
    QStringList found;
    // The pattern takes a percent sign and one digit, so "%10" counts as "%1"; for "Read %2 of %1"
    // the sorted result is "%1", "%2", which lets a translation put the placeholders in another
    // order.
    QRegularExpressionMatchIterator match = QRegularExpression(QStringLiteral("%\\d")).globalMatch(text);
    while (match.hasNext()) {
        found.append(match.next().captured());
    }
    found.sort();
    return found;
}

QString translated(const char *context, const char *source)
{
    return QCoreApplication::translate(context, source);
}

} // namespace

// WindowFixture provides the window and the file helpers (m_window, setUpWindow, tearDownWindow,
// writeFile, path) that the tests below use.
class TestTranslation : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void cleanup();

    void tsFileHoldsEveryTextOfTheCode();
    void everyTextIsTranslated();
    void buildEmbedsTheTranslation();
    void languageChoosesTheTranslation_data();
    void languageChoosesTheTranslation();
    void chineseWindow();

private:
    void removeTranslators();
};

// Runs after each test function, so every test starts with no window and no translator installed.
void TestTranslation::cleanup()
{
    if (m_window) {
        tearDownWindow();
    }
    removeTranslators();
}

void TestTranslation::removeTranslators()
{
    // Only translators that are children of the application object are found here; each is
    // uninstalled before it is deleted.
    for (QTranslator *translator : qApp->findChildren<QTranslator *>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

void TestTranslation::tsFileHoldsEveryTextOfTheCode()
{
    // What tools/update-translations.sh makes of the committed file and the
    // code as it is now: the same file, or a text is missing or stale.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString fresh = scratch.filePath(QStringLiteral("fresh.ts"));
    QVERIFY(QFile::copy(committedTs, fresh));
    QProcess update;
    update.setWorkingDirectory(sourceDir);
    update.start(QStringLiteral("bash"),
                 {sourceDir + QStringLiteral("/tools/update-translations.sh"), fresh});
    // Allows the script two minutes; a timeout fails the test instead of hanging it.
    QVERIFY(update.waitForFinished(120000));
    QVERIFY2(update.exitStatus() == QProcess::NormalExit && update.exitCode() == 0,
             qPrintable(QString::fromLocal8Bit(update.readAllStandardError())));
    // More than 100 messages are required, so a run that extracted nothing is reported as such
    // rather than as a plain mismatch.
    QVERIFY2(readTs(fresh).size() > 100, "the script found no texts");

    QFile freshFile(fresh);
    QFile committedFile(committedTs);
    QVERIFY(freshFile.open(QIODevice::ReadOnly) && committedFile.open(QIODevice::ReadOnly));
    // The comparison is byte for byte, so a change in order or in formatting also counts as a
    // difference.
    QVERIFY2(freshFile.readAll() == committedFile.readAll(),
             "translations/brenvik_zh_CN.ts is behind the code: run tools/update-translations.sh and "
             "translate the new texts");
}

void TestTranslation::everyTextIsTranslated()
{
    const QList<Message> messages = readTs(committedTs);
    QVERIFY(!messages.isEmpty());
    QStringList problems;
    for (const Message &message : messages) {
        const QString where = message.context + QStringLiteral(": \"") + message.source + QLatin1Char('"');
        // A missing type attribute with an empty text still counts as untranslated; placeholders
        // are compared only for finished translations.
        if (!message.finished || message.translation.isEmpty()) {
            problems.append(where + QStringLiteral(" has no finished translation"));
        } else if (placeholders(message.translation) != placeholders(message.source)) {
            problems.append(where + QStringLiteral(" has other placeholders in its translation"));
        }
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestTranslation::buildEmbedsTheTranslation()
{
    QVERIFY(brenvik::installTranslation(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
    for (const Message &message : readTs(committedTs)) {
        // Each committed translation must come back unchanged from the installed translator, which
        // shows that the build embedded the same file.
        QCOMPARE(QCoreApplication::translate(qPrintable(message.context), qPrintable(message.source)),
                 message.translation);
    }
}

void TestTranslation::languageChoosesTheTranslation_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China) << true;
    // Chinese for Taiwan also gets the translation, so the choice rests on the language rather
    // than on the country.
    QTest::newRow("zh_TW") << QLocale(QLocale::Chinese, QLocale::Taiwan) << true;
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << false;
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << false;
    QTest::newRow("ja_JP") << QLocale(QLocale::Japanese, QLocale::Japan) << false;
    QTest::newRow("C") << QLocale::c() << false;
}

void TestTranslation::languageChoosesTheTranslation()
{
    QFETCH(QLocale, locale);
    QFETCH(bool, chinese);
    QCOMPARE(brenvik::installTranslation(*qApp, locale), chinese);
    // The window is built after the translator is installed, so its form texts come out in the
    // chosen language.
    setUpWindow();

    // The form's texts, in the language or exactly as written.
    const QList<QPair<const char *, const char *>> shown{{"label", "Files"},
                                                         {"label_2", "CRC Value"},
                                                         {"label_3", "Length(bytes)"},
                                                         {"pushButton_InputNew", "Input new code"},
                                                         {"pushButton_InputOld", "Input old code"},
                                                         {"pushButton_7", "diff output"},
                                                         {"pushButton_8", "Close"}};
    for (const auto &[name, english] : shown) {
        auto *widget = m_window->findChild<QWidget *>(QLatin1String(name));
        const QString text = qobject_cast<QLabel *>(widget) ? static_cast<QLabel *>(widget)->text()
                                                            : static_cast<QPushButton *>(widget)->text();
        // A text matches the English exactly when the locale is not Chinese, and in every case it
        // matches what translate returns for the form's context.
        QCOMPARE(text == QLatin1String(english), !chinese);
        QCOMPARE(text, translated("MainWindowForm", english));
    }
    // Only the title's sameness to the English is checked, not its translated value.
    QCOMPARE(m_window->windowTitle() == QStringLiteral("Brenvik V1.02"), !chinese);
}

void TestTranslation::chineseWindow()
{
    QVERIFY(brenvik::installTranslation(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
    setUpWindow();
    const QString imagePath = writeFile(QStringLiteral("image.bin"), testfiles::pseudoRandom(500, 21));
    const QString unreadablePath = path(QStringLiteral("socket.bin"));
    // The unreadable file makes the old-image read fail, which brings up the Error message checked
    // as the fourth dialog.
    QVERIFY(windowtest::makeUnreadableFile(unreadablePath));
    QCOMPARE(windowtest::fieldText(*m_window, "lineEdit_2"), QStringLiteral("0x0"));
    QCOMPARE(windowtest::fieldText(*m_window, "lineEdit_3"), QStringLiteral("0"));

    // Messages of the window itself are translated...
    DialogScript script;
    // Each answer is queued before the click that opens its dialog: a Message for diffing with no
    // new image, the new-image dialog, the old-image dialog with the unreadable file and its
    // Error, the old-image dialog again, then the save dialog, which is cancelled, and its
    // Message.
    script.clickMessage(QMessageBox::Ok);
    windowtest::click(*m_window, "pushButton_7");
    script.acceptFile(imagePath);
    windowtest::click(*m_window, "pushButton_InputNew");
    script.acceptFile(unreadablePath);
    script.clickMessage(QMessageBox::Ok);
    windowtest::click(*m_window, "pushButton_InputOld");
    script.acceptFile(imagePath);
    windowtest::click(*m_window, "pushButton_InputOld");
    // ...and "Illegal file name:" stays as it is, under a translated title.
    script.cancelFile();
    script.clickMessage(QMessageBox::Ok);
    windowtest::click(*m_window, "pushButton_7");
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));

    const QList<dialogs::Seen> &seen = script.seen();
    // The seven dialogs of the script above, in order; the second old-image dialog at index 4 is
    // not checked.
    QCOMPARE(seen.size(), 7);
    QCOMPARE(seen.at(0).title, translated("MainWindow", "Message"));
    QVERIFY(seen.at(0).title != QLatin1String("Message"));
    QCOMPARE(seen.at(0).text, translated("MainWindow", "Choose the new image first (\"Input new code\")."));
    QVERIFY(!seen.at(0).text.contains(QLatin1String("Choose")));
    QCOMPARE(seen.at(1).title, translated("MainWindow", "Select New Code"));
    QCOMPARE(seen.at(1).nameFilters, QStringList(translated("MainWindow", "file(*.bin)")));
    QCOMPARE(seen.at(2).title, translated("MainWindow", "Select Old Code"));
    QCOMPARE(seen.at(3).title, translated("MainWindow", "Error"));
    QCOMPARE(seen.at(3).text, translated("MainWindow", "Read fail,please check the path!"));
    QVERIFY(seen.at(3).text != QLatin1String("Read fail,please check the path!"));
    QCOMPARE(seen.at(5).title, translated("MainWindow", "Save bin files"));
    QCOMPARE(seen.at(6).title, translated("MainWindow", "Message"));
    // This text is compared with the English literal, so it must stay untranslated even though its
    // title is translated.
    QCOMPARE(seen.at(6).text, QStringLiteral("Illegal file name:"));

    // The block sizes, the default figures and the log stay as they are.
    auto *sizes = child<QComboBox>(*m_window, "comboBox_SIZE");
    QCOMPARE(sizes->itemText(0), QStringLiteral("128K"));
    QCOMPARE(sizes->itemText(1), QStringLiteral("64K"));
    QCOMPARE(sizes->itemText(2), QStringLiteral("4K"));
    const QStringList log = windowtest::logLines(*m_window);
    // After the whole script the log holds a single line, the new file's CRC.
    QCOMPARE(log.size(), 1);
    QVERIFY2(log.first().startsWith(QStringLiteral("New File CRC:0x")), qPrintable(log.first()));
}

QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"
