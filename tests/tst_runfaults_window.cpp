// Runs of "diff output" that must not lose data or report a failure as
// success, each fault produced for real: images changed under the run, a full
// disk, closing the window mid-run, package paths that name an image.
// After every case: the message the user saw, no temporary file left, the
// images as the case left them, and the package path holding a complete,
// valid package or exactly what it held before.

#include "blocks/packagereader.h"
#include "support/hostilefiles.h"
#include "support/imagefiles.h"
#include "support/referencecheck.h"
#include "support/windowdriver.h"
#include "support/windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>

using dialogs::DialogScript;
using windowtest::click;
using windowtest::logLines;

namespace {

// 512 blocks of 4096 bytes, so that a run gives the event loop many turns.
constexpr int imageLength = 2 * 1024 * 1024;
// Each block is 4096 bytes, so the 2 MiB images hold 512 blocks.
constexpr int blockSize = 4096;
// A package record is 16 bytes followed by one whole block: 4112 bytes.
constexpr int recordLength = 16 + blockSize;
// Every 16th block of the new image differs from the old one.
constexpr int changedBlockStride = 16;
// 2097152 / 4096 / 16 = 32 changed blocks: blocks 0, 16, 32 and so on up to 496.
constexpr int changedBlocks = imageLength / blockSize / changedBlockStride;
// 2^31 = 2147483648, the length that imageOf2GiBRefusedBeforeComparison expects the refusal
// message to quote.
constexpr qint64 twoGiB = qint64(1) << 31;

QByteArray oldImageBytes()
{
    // newImageBytes calls this again with the same seed and builds the new image from it.
    return testfiles::pseudoRandom(imageLength, 51);
}

QByteArray newImageBytes()
{
    QByteArray image = oldImageBytes();
    // Stepping by 16 blocks (65536 bytes) from offset 100 touches one byte in each changed block.
    // The offsets are 100, 65636, and so on; the last is 100 + 31 * 65536 = 2031716, which is
    // under 2097152, so the loop runs 32 times.
    for (int offset = 100; offset < image.size(); offset += blockSize * changedBlockStride) {
        // The bitwise complement flips every bit, so the byte always differs from the old one,
        // whatever its value.
        image[offset] = static_cast<char>(~image.at(offset));
    }
    // Only the new image goes through withValidHeaderWords; oldImageBytes returns the raw bytes.
    return testfiles::withValidHeaderWords(image);
}

// Runs an action once, from the first turn of the event loop that a run gives
// while the package's temporary file exists and no dialog is open: that is,
// between two blocks of the run.
class DuringRun : public QObject
{
public:
    // The timer starts here, so the object must be built before the run begins and must outlive
    // it. A zero interval fires on every turn of the event loop until the conditions below hold.
    DuringRun(const QString &packagePath, std::function<void()> action)
        : m_packagePath(packagePath), m_action(std::move(action))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // This waits while the save dialog or a confirmation is modal, and also before the run
            // has created its temporary file. Acting earlier would close or change things before
            // the run itself starts.
            if (QApplication::activeModalWidget() || !temporaryFileExists()) {
                return;
            }
            // The timer stops and the done flag is set before the action runs, so the action runs
            // at most once, even if it spins the event loop itself, for example by closing the
            // window.
            m_timer.stop();
            m_done = true;
            m_action();
        });
        m_timer.start(0);
    }

    // Tests check this so that a run which finished before the action could fire fails the test
    // instead of passing without the fault.
    bool done() const { return m_done; }

private:
    // The run's temporary file sits in the package's folder and is named after the package plus
    // ".brenvik-*.tmp". Hidden files are listed too, so a dot-prefixed name would still be found.
    bool temporaryFileExists() const
    {
        const QFileInfo package(m_packagePath);
        return !package.dir()
                    .entryList({package.fileName() + QStringLiteral(".brenvik-*.tmp")},
                               QDir::Files | QDir::Hidden)
                    .isEmpty();
    }

    QString m_packagePath;
    std::function<void()> m_action;
    QTimer m_timer;
    bool m_done = false;
};

// This is used as a test data column, so it needs the Q_DECLARE_METATYPE below.
enum class ImageChange { Truncated, Removed, Replaced };

// The names come back in the fixed order of this list. This lets them be compared, as whole lists,
// with allControls or with a single expected name.
QStringList controlsEnabled(const QWidget &window)
{
    QStringList enabled;
    for (const char *name :
         {"pushButton_InputNew", "pushButton_InputOld", "pushButton_7", "pushButton_8", "comboBox_SIZE"}) {
        if (windowtest::child<QWidget>(window, name)->isEnabled()) {
            enabled.append(QLatin1String(name));
        }
    }
    return enabled;
}

// This has the same order as the list in controlsEnabled; QStringList comparison is
// order-sensitive.
const QStringList allControls = {QStringLiteral("pushButton_InputNew"), QStringLiteral("pushButton_InputOld"),
                                 QStringLiteral("pushButton_7"), QStringLiteral("pushButton_8"),
                                 QStringLiteral("comboBox_SIZE")};

} // namespace

Q_DECLARE_METATYPE(ImageChange)

class TestRunFaults : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controlsDisabledDuringRun();
    void closingStopsRun_data();
    void closingStopsRun();
    void closingDuringRunEndsEventLoopWithZero();
    void imagesNeverChosen_data();
    void imagesNeverChosen();
    void packagePathNamesAnImage_data();
    void packagePathNamesAnImage();
    void newImageNoLongerAsChosen_data();
    void newImageNoLongerAsChosen();
    void imageOf2GiBRefusedBeforeComparison_data();
    void imageOf2GiBRefusedBeforeComparison();
    void imageChangedDuringRun_data();
    void imageChangedDuringRun();
    void diskFull_data();
    void diskFull();
    void packagePathCannotBeOpened();
    void packagePathIsNotARegularFile_data();
    void packagePathIsNotARegularFile();

private:
    // Writes both images, an earlier package when asked for, and chooses the images.
    void prepareRun(bool earlierPackage);
    // Clicks "diff output" and names the package, confirming the replacement
    // of an earlier one; then answers as many message boxes as the run shows.
    void runToPackagePath(DialogScript &script, const QString &packagePath, bool replacing, int messages);
    // After a run that failed or was stopped: the controls are enabled again,
    // and the folder holds exactly these files with these bytes.
    void checkAftermath(const QMap<QString, QByteArray> &expectedFolder);
    // The folder as prepareRun left it.
    QMap<QString, QByteArray> preparedFolder(bool earlierPackage) const;
    QString packagePath() const { return path(QStringLiteral("update.diff")); }

    // These are built once in initTestCase and rewritten to disk by prepareRun for each case. They
    // also serve as the expected bytes in every folder check.
    QByteArray m_oldImage;
    QByteArray m_newImage;
    QByteArray m_earlierPackage;
};

void TestRunFaults::initTestCase()
{
    // Relative names, such as the one imagesNeverChosen checks for, are looked up in the folder
    // entered here.
    enterWorkingFolder();
    m_oldImage = oldImageBytes();
    m_newImage = newImageBytes();
    // These bytes are not a valid package; they are only compared byte for byte, to prove a failed
    // run left them untouched.
    m_earlierPackage = QByteArray("an earlier package that must survive every failure");
}

void TestRunFaults::init()
{
    // QTest calls this before every data row, so each row gets a fresh window.
    setUpWindow();
}

void TestRunFaults::cleanup()
{
    tearDownWindow();
}

void TestRunFaults::prepareRun(bool earlierPackage)
{
    writeFile(QStringLiteral("old.bin"), m_oldImage);
    writeFile(QStringLiteral("new.bin"), m_newImage);
    if (earlierPackage) {
        writeFile(QStringLiteral("update.diff"), m_earlierPackage);
    }
    // The new image is passed first, then the old.
    chooseImages(path(QStringLiteral("new.bin")), path(QStringLiteral("old.bin")));
    windowtest::child<QComboBox>(*m_window, "comboBox_SIZE")->setCurrentIndex(2);
}

// This must match prepareRun exactly, since checkAftermath treats any other name or byte as damage
// done by the run.
QMap<QString, QByteArray> TestRunFaults::preparedFolder(bool earlierPackage) const
{
    QMap<QString, QByteArray> folder{{QStringLiteral("old.bin"), m_oldImage},
                                     {QStringLiteral("new.bin"), m_newImage}};
    if (earlierPackage) {
        folder.insert(QStringLiteral("update.diff"), m_earlierPackage);
    }
    return folder;
}

void TestRunFaults::runToPackagePath(DialogScript &script, const QString &packagePath, bool replacing,
                                     int messages)
{
    // Answers are queued in the order the run shows dialogs: first the save dialog, then the
    // replacement confirmation, then the run's messages.
    script.acceptFile(packagePath);
    if (replacing) {
        script.clickMessage(QMessageBox::Yes);
    }
    for (int message = 0; message < messages; ++message) {
        // Each following message box is answered with its default button.
        script.clickMessage();
    }
    runDiff(script);
}

void TestRunFaults::checkAftermath(const QMap<QString, QByteArray> &expectedFolder)
{
    QCOMPARE(controlsEnabled(*m_window), allControls);
    // Any extra name in the folder, such as a leftover temporary file, makes this comparison fail.
    QCOMPARE(folderEntries(), expectedFolder.keys());
    for (auto file = expectedFolder.cbegin(); file != expectedFolder.cend(); ++file) {
        // The file name is the failure text, so a mismatch shows which file changed.
        QVERIFY2(testfiles::read(path(file.key())) == file.value(), qPrintable(file.key()));
    }
}

void TestRunFaults::controlsDisabledDuringRun()
{
    prepareRun(false);
    QStringList enabledDuringRun;
    DialogScript script;
    // This runs between two blocks, while the run is still going.
    DuringRun duringRun(packagePath(), [&] {
        enabledDuringRun = controlsEnabled(*m_window);
        // A disabled button takes no click: no second run, no dialog.
        click(*m_window, "pushButton_7");
    });
    runToPackagePath(script, packagePath(), false, 1);

    QVERIFY(duringRun.done());
    // Only pushButton_8 stays usable during a run; closingStopsRun clicks it to close the window
    // mid-run.
    QCOMPARE(enabledDuringRun, QStringList(QStringLiteral("pushButton_8")));
    QCOMPARE(controlsEnabled(*m_window), allControls);
    // The completion message is the only box shown: the click on the disabled control raised
    // nothing.
    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("Combine over")));
    const QByteArray package = testfiles::read(packagePath());
    // An empty string from the reference check means the package is complete and matches both
    // images.
    QCOMPARE(reference::packageProblem(package, m_oldImage, m_newImage), QString());
    // With 32 changed blocks this is 32 + 32 * 4112 = 131616 bytes.
    QCOMPARE(package.size(), 32 + changedBlocks * recordLength);
}

void TestRunFaults::closingStopsRun_data()
{
    QTest::addColumn<bool>("byTitleBar");
    QTest::addColumn<bool>("earlierPackage");
    QTest::newRow("Close button, earlier package") << false << true;
    QTest::newRow("title bar, earlier package") << true << true;
    QTest::newRow("Close button, new package name") << false << false;
}

void TestRunFaults::closingStopsRun()
{
    QFETCH(bool, byTitleBar);
    QFETCH(bool, earlierPackage);
    prepareRun(earlierPackage);
    DialogScript script;
    DuringRun duringRun(packagePath(), [&] {
        if (byTitleBar) {
            // Closing through the QWindow handle stands in for the title bar's close, as opposed
            // to the window's own button.
            m_window->windowHandle()->close();
        } else {
            click(*m_window, "pushButton_8");
        }
    });
    // No message is answered: with an earlier package, the replacement confirmation is the only
    // box, which is why the count below is 1 or 0.
    runToPackagePath(script, packagePath(), earlierPackage, 0);

    QVERIFY(duringRun.done());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(script.messageTexts().size(), earlierPackage ? 1 : 0);
    // With 32 changed blocks the run would log "diff_num:32". Its absence shows the run stopped
    // before counting all of them.
    QVERIFY(!logLines(*m_window).contains(QStringLiteral("diff_num:%1").arg(changedBlocks)));
    // The earlier package must survive unchanged, or, in the case without one, no package may
    // appear.
    checkAftermath(preparedFolder(earlierPackage));
}

void TestRunFaults::closingDuringRunEndsEventLoopWithZero()
{
    prepareRun(true);
    DialogScript script;
    // Everything is queued before exec, because the test does not regain control until the event
    // loop returns.
    script.acceptFile(packagePath());
    script.clickMessage(QMessageBox::Yes);
    DuringRun duringRun(packagePath(), [this] { click(*m_window, "pushButton_8"); });
    // The run is started from inside the application's event loop rather than by runDiff, so
    // closing mid-run must end that loop.
    QTimer::singleShot(0, m_window.get(), [this] { click(*m_window, "pushButton_7"); });
    // The application's own event loop, as the program runs it.
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));
    QVERIFY(duringRun.done());
    checkAftermath(preparedFolder(true));
}

void TestRunFaults::imagesNeverChosen_data()
{
    QTest::addColumn<bool>("chooseNew");
    QTest::addColumn<bool>("chooseOld");
    QTest::addColumn<QString>("named");
    // The named column gives the image the message must mention. When neither image is chosen the
    // new image is the one named, so it is reported first.
    QTest::newRow("new image") << false << true << "new image";
    QTest::newRow("old image") << true << false << "old image";
    QTest::newRow("neither") << false << false << "new image";
}

void TestRunFaults::imagesNeverChosen()
{
    QFETCH(bool, chooseNew);
    QFETCH(bool, chooseOld);
    QFETCH(QString, named);
    const QString newPath = writeFile(QStringLiteral("new.bin"), m_newImage);
    const QString oldPath = writeFile(QStringLiteral("old.bin"), m_oldImage);
    {
        // Gone before the run, so that it answers none of the run's dialogs.
        DialogScript choices;
        // Each tuple holds: whether to choose the image, its path and the button that opens its
        // file dialog.
        for (const auto &[chosen, imagePath, button] :
             {std::tuple(chooseNew, newPath, "pushButton_InputNew"),
              std::tuple(chooseOld, oldPath, "pushButton_InputOld")}) {
            if (chosen) {
                choices.acceptFile(imagePath);
                click(*m_window, button);
            }
        }
        QVERIFY2(choices.problems().isEmpty(), qPrintable(choices.problems()));
    }
    // The log is captured now, so the check below shows that the refused run logged nothing at
    // all.
    const QStringList logBefore = logLines(*m_window);

    DialogScript script;
    // A single answered message, and no save dialog, is all the run may show.
    script.clickMessage();
    runDiff(script);

    QCOMPARE(script.seen().size(), 1);
    const QString message = script.messageTexts().value(0);
    QVERIFY2(message.contains(named), qPrintable(message));
    QCOMPARE(logLines(*m_window), logBefore);
    checkAftermath(preparedFolder(false));
    // No package appears under this name in the working folder either.
    QVERIFY(!QFileInfo::exists(QStringLiteral("brenvik.diff")));
}

void TestRunFaults::packagePathNamesAnImage_data()
{
    QTest::addColumn<QString>("packageName");
    QTest::addColumn<QString>("linkName");
    QTest::addColumn<bool>("pathExists");
    QTest::addColumn<QString>("messagePart");
    // linkName: a hard link of the new image made under that name before the run.
    QTest::newRow("new image, spelled with ./") << "./new.bin"
                                                << "" << true << "names the same file as the new image";
    QTest::newRow("old image, through a linked folder")
        << "folder-link/old.bin"
        << "" << true << "names the same file as the old image";
    QTest::newRow("hard link of the new image")
        << "update.diff"
        << "update.diff" << true << "names the same file as the new image";
}

void TestRunFaults::packagePathNamesAnImage()
{
    QFETCH(QString, packageName);
    QFETCH(QString, linkName);
    QFETCH(bool, pathExists);
    QFETCH(QString, messagePart);
    prepareRun(false);
    // folder-link points at the test folder itself, so "folder-link/old.bin" reaches the old image
    // by another path.
    QVERIFY(QFile::link(m_dir->path(), path(QStringLiteral("folder-link"))));
    QMap<QString, QByteArray> folder = preparedFolder(false);
    if (!linkName.isEmpty()) {
        const QString target = path(QStringLiteral("new.bin"));
        // A hard link shares the new image's inode, so "update.diff" is the new image under
        // another name.
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(path(linkName)).constData()),
                 0);
        // The link shows up in the folder listing with the new image's bytes.
        folder.insert(linkName, testfiles::read(target));
    }
    const QStringList logBefore = logLines(*m_window);

    DialogScript script;
    // Every row names an existing file, so the replacement confirmation comes first, then one
    // refusal message.
    runToPackagePath(script, path(packageName), pathExists, 1);

    const QString message = script.messageTexts().last();
    QVERIFY2(message.contains(messagePart), qPrintable(message));
    QCOMPARE(logLines(*m_window), logBefore);
    // Only the symbolic link is removed, not the folder. Removing it keeps the folder listing
    // equal to the expected map.
    QVERIFY(QFile::remove(path(QStringLiteral("folder-link"))));
    checkAftermath(folder);
}

void TestRunFaults::newImageNoLongerAsChosen_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("refusedBeforeSaveDialog");
    // Whether the file's stamp alone tells the change, so that nothing is compared;
    // a change within the same millisecond is only told by the CRC after the passes.
    QTest::addColumn<bool>("stampTells");
    QTest::newRow("rewritten, same length") << "rewritten" << false << false;
    QTest::newRow("rewritten as the old image, same length and time stamp") << "disguised" << false << false;
    QTest::newRow("replaced by another file, same length and time stamp") << "replaced" << false << true;
    QTest::newRow("another length") << "longer" << false << true;
    QTest::newRow("last choice failed to open") << "unreadable" << true << true;
}

void TestRunFaults::newImageNoLongerAsChosen()
{
    QFETCH(QString, change);
    QFETCH(bool, refusedBeforeSaveDialog);
    QFETCH(bool, stampTells);
    prepareRun(true);
    QMap<QString, QByteArray> folder = preparedFolder(true);
    const QString newPath = path(QStringLiteral("new.bin"));
    if (change == QLatin1String("unreadable")) {
        // The socket stands in for a file that cannot be opened. It is chosen after the real new
        // image, so the window's last choice is a failed one.
        const QString socketPath = path(QStringLiteral("socket.bin"));
        QVERIFY(windowtest::makeUnreadableFile(socketPath));
        dialogs::Seen box;
        chooseRefusedImage("pushButton_InputNew", socketPath, box);
        QCOMPARE(box.title, QStringLiteral("Error"));
        // The socket appears in the folder listing and reads back as no bytes.
        folder.insert(QStringLiteral("socket.bin"), QByteArray());
    } else {
        // The modification time is taken before any rewrite, so the disguised and replaced rows
        // can set it back.
        const QDateTime chosenTime = QFileInfo(newPath).lastModified();
        // "longer" is the new image plus 4 bytes. Every other row starts from the old image, which
        // has the same length as the new one.
        QByteArray changed = change == QLatin1String("longer") ? m_newImage + QByteArray("more") : m_oldImage;
        if (change == QLatin1String("rewritten")) {
            // "rewritten" flips byte 0, so its content matches neither image. "disguised" is the
            // old image unchanged.
            changed[0] = static_cast<char>(~changed.at(0));
        }
        // "replaced" writes a separate file and renames it over new.bin, so the path ends up
        // naming a different file with the same length and modification time.
        const QString written = change == QLatin1String("replaced") ? QStringLiteral("replacement.bin")
                                                                    : QStringLiteral("new.bin");
        writeFile(written, changed);
        if (change == QLatin1String("disguised") || change == QLatin1String("replaced")) {
            QFile file(path(written));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(chosenTime, QFileDevice::FileModificationTime));
        }
        if (change == QLatin1String("replaced")) {
            QVERIFY(std::rename(QFile::encodeName(path(written)).constData(),
                                QFile::encodeName(newPath).constData())
                    == 0);
        }
        folder.insert(QStringLiteral("new.bin"), changed);
    }

    DialogScript script;
    // The failed last choice is refused before the save dialog, so exactly one message is shown.
    if (refusedBeforeSaveDialog) {
        script.clickMessage();
        runDiff(script);
        QCOMPARE(script.seen().size(), 1);
    } else {
        runToPackagePath(script, packagePath(), true, 1);
    }

    const QString message = script.messageTexts().last();
    QVERIFY2(message.contains(QLatin1String("Choose the new image again")), qPrintable(message));
    // When the stamp alone shows the change, the log holds only the package path, because no
    // blocks were compared.
    if (stampTells && !refusedBeforeSaveDialog) {
        QCOMPARE(logLines(*m_window), QStringList{packagePath()});
    }
    if (change == QLatin1String("unreadable")) {
        // The socket is removed before the folder check, and it is dropped from the expected map
        // to match.
        QVERIFY(QFile::remove(path(QStringLiteral("socket.bin"))));
        folder.remove(QStringLiteral("socket.bin"));
    }
    checkAftermath(folder);
}

void TestRunFaults::imageOf2GiBRefusedBeforeComparison_data()
{
    QTest::addColumn<QString>("imageName");
    QTest::newRow("new image") << "new.bin";
    QTest::newRow("old image") << "old.bin";
}

void TestRunFaults::imageOf2GiBRefusedBeforeComparison()
{
    QFETCH(QString, imageName);
    prepareRun(true);
    const QString imagePath = path(imageName);
    // Sparse: the length is there, the blocks are not.
    QVERIFY(QFile::resize(imagePath, twoGiB));

    DialogScript script;
    runToPackagePath(script, packagePath(), true, 1);

    // The run only refused the image; it did not shorten it.
    QCOMPARE(QFileInfo(imagePath).size(), twoGiB);
    // Truncating back to the old length removes only the added range, restoring the image's
    // original bytes for checkAftermath.
    QVERIFY(QFile::resize(imagePath, imageLength));
    const QString message = script.messageTexts().last();
    // The message must name the image's path and quote its exact length.
    QVERIFY2(message.contains(imagePath) && message.contains(QLatin1String("2147483648")),
             qPrintable(message));
    QCOMPARE(logLines(*m_window), QStringList(packagePath()));
    checkAftermath(preparedFolder(true));
}

void TestRunFaults::imageChangedDuringRun_data()
{
    QTest::addColumn<QString>("imageName");
    QTest::addColumn<ImageChange>("change");
    QTest::addColumn<bool>("earlierPackage");
    // Three changes for each image give six rows. One more row truncates the new image without an
    // earlier package, making seven.
    for (const char *image : {"new.bin", "old.bin"}) {
        const QString name = QLatin1String(image);
        QTest::addRow("%s truncated", image) << name << ImageChange::Truncated << true;
        QTest::addRow("%s removed", image) << name << ImageChange::Removed << true;
        QTest::addRow("%s replaced", image) << name << ImageChange::Replaced << true;
    }
    QTest::newRow("new.bin truncated, new package name")
        << QStringLiteral("new.bin") << ImageChange::Truncated << false;
}

void TestRunFaults::imageChangedDuringRun()
{
    QFETCH(QString, imageName);
    QFETCH(ImageChange, change);
    QFETCH(bool, earlierPackage);
    prepareRun(earlierPackage);
    QMap<QString, QByteArray> folder = preparedFolder(earlierPackage);
    const QString imagePath = path(imageName);
    // A different seed gives content unlike either image.
    const QByteArray replacement = testfiles::pseudoRandom(imageLength, 52);
    DialogScript script;
    DuringRun duringRun(packagePath(), [&] {
        switch (change) {
        case ImageChange::Truncated:
            // Each change also updates the expected folder map, so checkAftermath checks the
            // images as the fault left them.
            QFile::resize(imagePath, imageLength / 2);
            folder[imageName].truncate(imageLength / 2);
            break;
        case ImageChange::Removed:
            QFile::remove(imagePath);
            folder.remove(imageName);
            break;
        case ImageChange::Replaced:
            // The file is written under a separate name, then renamed over the image, so the path
            // names a new file and "replacement" no longer exists.
            testfiles::write(path(QStringLiteral("replacement")), replacement);
            std::rename(QFile::encodeName(path(QStringLiteral("replacement"))).constData(),
                        QFile::encodeName(imagePath).constData());
            folder[imageName] = replacement;
            break;
        }
    });
    runToPackagePath(script, packagePath(), earlierPackage, 1);

    QVERIFY(duringRun.done());
    const QString message = script.messageTexts().last();
    // The completion message must not appear; instead the message must name the image that
    // changed.
    QVERIFY2(message != QLatin1String("Combine over") && message.contains(imagePath), qPrintable(message));
    // The run had started, so its first log line is the package path.
    QCOMPARE(logLines(*m_window).value(0), packagePath());
    // No "diff_para_crc:" line may be logged for a run that stopped partway.
    QVERIFY(!logLines(*m_window).join(QLatin1Char('\n')).contains(QLatin1String("diff_para_crc:")));
    checkAftermath(folder);
}

void TestRunFaults::diskFull_data()
{
    QTest::addColumn<int>("sizeLimit");
    QTest::addColumn<QString>("fileNamed");
    const int recordArea = changedBlocks * recordLength;
    // The limit is in bytes: 2 * 4112 + 100 = 8324, which is reached while the records are being
    // written.
    QTest::newRow("among the records") << 2 * recordLength + 100 << "update.diff";
    // 32 * 4112 + 16 = 131600 lies within the last record, which spans 127504 to 131616 after the
    // 32-byte header.
    QTest::newRow("in the last record") << recordArea + 16 << "update.diff";
}

void TestRunFaults::diskFull()
{
    QFETCH(int, sizeLimit);
    QFETCH(QString, fileNamed);
    prepareRun(true);
    DialogScript script;
    {
        // The limit holds only inside this scope and is lifted before the checks below. Writing
        // past it fails with EFBIG.
        const hostilefiles::FileSizeLimit limit(static_cast<rlim_t>(sizeLimit));
        QVERIFY(limit.isSet());
        runToPackagePath(script, packagePath(), true, 1);
    }

    const QString message = script.messageTexts().last();
    // The message must quote the package path between double quotes, and must also carry the
    // system's EFBIG text.
    QVERIFY2(message.contains(QLatin1Char('"') + path(fileNamed) + QLatin1Char('"')), qPrintable(message));
    QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(message));
    QCOMPARE(logLines(*m_window).value(0), packagePath());
    checkAftermath(preparedFolder(true));
}

void TestRunFaults::packagePathCannotBeOpened()
{
    prepareRun(false);
    const QStringList logBefore = logLines(*m_window);

    DialogScript script;
    // The "missing" folder does not exist, so the package cannot be opened, and there is no
    // earlier file to confirm replacing.
    runToPackagePath(script, path(QStringLiteral("missing/update.diff")), false, 1);

    // This is the only message expected, and it must have exactly this text.
    QCOMPARE(script.messageTexts(), QStringList(QStringLiteral("打开文件失败")));
    QCOMPARE(logLines(*m_window), logBefore);
    checkAftermath(preparedFolder(false));
}

void TestRunFaults::packagePathIsNotARegularFile_data()
{
    QTest::addColumn<hostilefiles::Kind>("kind");
    QTest::addColumn<QString>("named");
    QTest::newRow("link to an earlier package") << hostilefiles::Kind::linkToFile << "symbolic link";
    QTest::newRow("FIFO") << hostilefiles::Kind::fifo << "FIFO";
    QTest::newRow("device made with mknod") << hostilefiles::Kind::characterDevice << "character device";
}

void TestRunFaults::packagePathIsNotARegularFile()
{
    QFETCH(hostilefiles::Kind, kind);
    QFETCH(QString, named);
    prepareRun(true);
    const QString node = path(QStringLiteral("node.diff"));
    // make returns an empty string when the node was made, otherwise a reason to skip. For the
    // link row, the node points at the earlier package.
    const QString reason = hostilefiles::make(kind, node, packagePath());
    if (!reason.isEmpty()) {
        QSKIP(qPrintable(reason));
    }
    const QStringList logBefore = logLines(*m_window);

    // Opening a FIFO to test it would wait for a reader: the choice must tell
    // what it is before it opens anything.
    DialogScript script;
    runToPackagePath(script, node, true, 1);

    const QString message = script.messageTexts().last();
    QVERIFY2(message.contains(named) && message.contains(node), qPrintable(message));
    QCOMPARE(logLines(*m_window), logBefore);
    // The node keeps its kind; the run must not have replaced it with a regular file.
    QCOMPARE(hostilefiles::typeAt(node),
             kind == hostilefiles::Kind::linkToFile ? QStringLiteral("link") : QStringLiteral("special"));
    QVERIFY(QFile::remove(node));
    checkAftermath(preparedFolder(true));
}

QTEST_MAIN(TestRunFaults)
#include "tst_runfaults_window.moc"
