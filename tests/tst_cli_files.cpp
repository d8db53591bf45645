// What brenvik-cli does to files, tried as a hostile user would: every output
// is whole and checked or not written at all, an earlier file at its path
// survives every failure, no file the command did not create is touched, and
// inputs that are not regular files are refused at once.

#include "support/clirun.h"
#include "support/hostilefiles.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/referencecheck.h"

#include "image/crc.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

using clirun::CliRun;
using hostilefiles::Kind;

namespace {

// A script line that runs brenvik-cli under strace with straceOptions, then
// the command's own arguments. The leak checker of a sanitizer build cannot
// work under a tracer, so it is off there; every other check stays.
QString traced(const QString &straceOptions)
{
    return QStringLiteral("exec env ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace %1 \"$0\" ")
        .arg(straceOptions);
}

// A folder's entries, each with what it is and, for a file, its bytes.
using FolderState = QMap<QString, QByteArray>;

// Makes a scene in the folder; returns why it cannot be made here, or nothing.
using Scene = std::function<QString(const QString &folder)>;

QString inFolder(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

Scene node(const QString &name, Kind kind, const QString &linkTarget = QString())
{
    return [=](const QString &folder) {
        return hostilefiles::make(kind, inFolder(folder, name),
                                  linkTarget.isEmpty() ? QString() : inFolder(folder, linkTarget));
    };
}

Scene file(const QString &name, const QByteArray &bytes)
{
    return [=](const QString &folder) {
        testfiles::write(inFolder(folder, name), bytes);
        return QString();
    };
}

Scene scenes(const QList<Scene> &all)
{
    return [=](const QString &folder) {
        for (const Scene &scene : all) {
            const QString reason = scene(folder);
            if (!reason.isEmpty()) {
                return reason;
            }
        }
        return QString();
    };
}

} // namespace

Q_DECLARE_METATYPE(Scene)

class TestCliFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refusedBeforeAnythingIsWritten_data();
    void refusedBeforeAnythingIsWritten();
    void fullDisk_data();
    void fullDisk();
    void stopSignals_data();
    void stopSignals();
    void twoRunsWithOneOutput();
    void filesOfOthersAreNeverTouched();
    void standardOutputThatCannotBeWritten_data();
    void standardOutputThatCannotBeWritten();
    void recordLongerThanABlockUnderAMemoryLimit_data();
    void recordLongerThanABlockUnderAMemoryLimit();
    void signalsAtEachStage_data();
    void signalsAtEachStage();
    void outputThroughALinkAndDotDot();
    void deviceNeverOpened();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Every entry of the folder, hidden ones included: what it is and, for a
    // file, its bytes; a link's entry names its target.
    FolderState folderState() const;
    QStringList diffArguments(const QString &output) const;

    QTemporaryDir m_dir;
    QByteArray m_oldImage;
    QByteArray m_newImage;
};

void TestCliFiles::initTestCase()
{
    m_oldImage = testfiles::pseudoRandom(300000, 7);
    m_newImage =
        testfiles::withValidHeaderWords(packagebytes::withBytesChanged(m_oldImage, {10, 150000, 299999}));
}

void TestCliFiles::init()
{
    QVERIFY(m_dir.isValid());
    QDir folder(m_dir.path());
    QVERIFY(folder.removeRecursively());
    QVERIFY(QDir().mkpath(m_dir.path()));
    testfiles::write(path(QStringLiteral("old.bin")), m_oldImage);
    testfiles::write(path(QStringLiteral("new.bin")), m_newImage);
}

FolderState TestCliFiles::folderState() const
{
    FolderState state;
    const QDir folder(m_dir.path());
    for (const QString &name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString entry = path(name);
        const QString type = hostilefiles::typeAt(entry);
        QByteArray description = type.toLatin1();
        if (type == QLatin1String("file")) {
            // Checked as it streams: the sparse packages here claim a GiB.
            const brenvik::Result<brenvik::FileChecksum> checksum = brenvik::checksumFile(entry);
            description += checksum.ok() ? ':' + QByteArray::number(checksum.value().length) + ':'
                                               + QByteArray::number(checksum.value().crc, 16)
                                         : QByteArray(":unreadable");
        } else if (type == QLatin1String("link")) {
            description += ':' + QFile::encodeName(QFile::symLinkTarget(entry));
        } else if (type == QLatin1String("directory")) {
            description += ':'
                           + QDir(entry)
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                 .join(QLatin1Char(','))
                                 .toUtf8();
        }
        state.insert(name, description);
    }
    return state;
}

QStringList TestCliFiles::diffArguments(const QString &output) const
{
    return {QStringLiteral("diff"),
            QStringLiteral("--new"),
            path(QStringLiteral("new.bin")),
            QStringLiteral("--old"),
            path(QStringLiteral("old.bin")),
            QStringLiteral("--output"),
            output,
            QStringLiteral("--block-size"),
            QStringLiteral("4K")};
}

void TestCliFiles::refusedBeforeAnythingIsWritten_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("errorPart");

    const QByteArray earlier("an earlier package");
    const QString diff = QStringLiteral("\"$0\" diff --new new.bin --old old.bin --block-size 4K ");
    // Outputs that are not regular files.
    QTest::newRow("output links to an earlier package")
        << scenes({file(QStringLiteral("p.pkg"), earlier),
                   node(QStringLiteral("link.pkg"), Kind::linkToFile, QStringLiteral("p.pkg"))})
        << diff + QStringLiteral("--output link.pkg") << "symbolic link";
    QTest::newRow("output is a dangling link")
        << node(QStringLiteral("link.pkg"), Kind::danglingLink, QStringLiteral("gone.pkg"))
        << diff + QStringLiteral("--output link.pkg") << "symbolic link";
    QTest::newRow("output links to a name ending in tmp")
        << scenes({file(QStringLiteral("x.pkgtmp"), earlier),
                   node(QStringLiteral("x.pkg"), Kind::linkToFile, QStringLiteral("x.pkgtmp"))})
        << diff + QStringLiteral("--output x.pkg") << "symbolic link";
    QTest::newRow("output is /dev/stdout redirected to a file")
        << file(QStringLiteral("log.txt"), "the shell's log\n")
        << diff + QStringLiteral("--output /dev/stdout >>log.txt") << "symbolic link";
    QTest::newRow("output is /dev/null")
        << Scene() << diff + QStringLiteral("--output /dev/null") << "character device";
    QTest::newRow("output is a device made with mknod")
        << node(QStringLiteral("dev.pkg"), Kind::characterDevice) << diff + QStringLiteral("--output dev.pkg")
        << "character device";
    QTest::newRow("output is a FIFO") << node(QStringLiteral("fifo.pkg"), Kind::fifo)
                                      << diff + QStringLiteral("--output fifo.pkg") << "FIFO";
    QTest::newRow("output is a folder, its tmp inside")
        << scenes(
               {node(QStringLiteral("outdir"), Kind::directory), file(QStringLiteral("outdir/tmp"), earlier)})
        << diff + QStringLiteral("--output outdir/") << "directory";
    QTest::newRow("output is the working folder, its .tmp inside")
        << file(QStringLiteral(".tmp"), earlier) << diff + QStringLiteral("--output .") << "directory";
    QTest::newRow("apply's output links to a file")
        << scenes({file(QStringLiteral("p.pkg"), earlier), file(QStringLiteral("out.bin"), earlier),
                   node(QStringLiteral("link.bin"), Kind::linkToFile, QStringLiteral("out.bin"))})
        << QStringLiteral("\"$0\" apply p.pkg --old old.bin --output link.bin") << "symbolic link";
    // A manifest that would land on the package, or cannot be written.
    QTest::newRow("manifest is a dangling link to the package")
        << node(QStringLiteral("m1"), Kind::danglingLink, QStringLiteral("q.pkg"))
        << diff + QStringLiteral("--output q.pkg --manifest m1") << "symbolic link";
    QTest::newRow("manifest is a folder")
        << scenes({file(QStringLiteral("q.pkg"), earlier), node(QStringLiteral("m.json"), Kind::directory)})
        << diff + QStringLiteral("--output q.pkg --manifest m.json") << "directory";
    // Package and manifest spelled apart but one file, also when neither exists yet.
    QTest::newRow("manifest names the package through a linked folder")
        << scenes({node(QStringLiteral("real"), Kind::directory),
                   node(QStringLiteral("alias"), Kind::linkToFile, QStringLiteral("real"))})
        << diff + QStringLiteral("--output real/pkg.diff --manifest alias/pkg.diff") << "names the same file";
    QTest::newRow("manifest names the package through /proc/self/cwd")
        << Scene() << diff + QStringLiteral("--output pkg.diff --manifest /proc/self/cwd/pkg.diff")
        << "names the same file";
    QTest::newRow("manifest names the package through a link and ..")
        << scenes({node(QStringLiteral("real"), Kind::directory),
                   node(QStringLiteral("real/sub"), Kind::directory),
                   node(QStringLiteral("down"), Kind::linkToFile, QStringLiteral("real/sub"))})
        << diff + QStringLiteral("--output real/pkg.diff --manifest down/../pkg.diff")
        << "names the same file";
    // Names the system's encoding cannot hold.
    QTest::newRow("output name is not valid UTF-8")
        << Scene() << diff + QStringLiteral("--output $'\\xff\\xfe.pkg'")
        << "not valid in this system's text encoding";
    QTest::newRow("new image's name is not valid UTF-8")
        << Scene() << QStringLiteral("\"$0\" diff --new $'\\xff.bin' --old old.bin --output p.pkg")
        << "not valid in this system's text encoding";
    // Inputs that are not regular files are refused at once, never waited on.
    QTest::newRow("new image is a FIFO without a writer")
        << node(QStringLiteral("fifo.bin"), Kind::fifo)
        << QStringLiteral("\"$0\" diff --new fifo.bin --old old.bin --output p.pkg") << "FIFO";
    QTest::newRow("new image is /dev/zero")
        << Scene() << QStringLiteral("\"$0\" diff --new /dev/zero --old old.bin --output p.pkg")
        << "character device";
    QTest::newRow("old image is a folder")
        << node(QStringLiteral("dir.bin"), Kind::directory)
        << QStringLiteral("\"$0\" diff --new new.bin --old dir.bin --output p.pkg") << "directory";
    QTest::newRow("package to verify is a FIFO")
        << node(QStringLiteral("fifo.pkg"), Kind::fifo)
        << QStringLiteral("\"$0\" verify fifo.pkg --old old.bin") << "FIFO";
    QTest::newRow("package to inspect is a FIFO") << node(QStringLiteral("fifo.pkg"), Kind::fifo)
                                                  << QStringLiteral("\"$0\" inspect fifo.pkg") << "FIFO";
    QTest::newRow("image to show is a FIFO")
        << node(QStringLiteral("fifo.bin"), Kind::fifo) << QStringLiteral("\"$0\" image fifo.bin") << "FIFO";
}

void TestCliFiles::refusedBeforeAnythingIsWritten()
{
    QFETCH(Scene, scene);
    QFETCH(QString, script);
    QFETCH(QString, errorPart);
    if (scene) {
        const QString reason = scene(m_dir.path());
        if (!reason.isEmpty()) {
            QSKIP(qPrintable(reason));
        }
    }
    const FolderState before = folderState();
    QElapsedTimer timer;
    timer.start();
    const CliRun run = clirun::runScript(script, m_dir.path());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(timer.elapsed() < 20000, "an input or output that is not a regular file must not be waited on");
    QCOMPARE(run.errLines().size(), 1);
    QVERIFY2(run.err.contains(errorPart.toUtf8()), run.err.constData());
    QCOMPARE(folderState(), before);
}

void TestCliFiles::fullDisk_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("sizeLimit");
    QTest::addColumn<QString>("fileNamed");
    QTest::newRow("apply writes the image")
        << "\"$0\" apply p.pkg --old old.bin --output out.bin" << 100000 << "out.bin";
    QTest::newRow("diff writes the package")
        << "\"$0\" diff --new new.bin --old old.bin --output p.pkg --block-size 64K" << 50000 << "p.pkg";
    // The package of the tiny images fits, their manifest does not.
    QTest::newRow("diff writes the manifest")
        << "\"$0\" diff --new tiny-new.bin --old tiny-old.bin --output p.pkg --manifest p.json" << 400
        << "p.json";
}

void TestCliFiles::fullDisk()
{
    QFETCH(QString, command);
    QFETCH(int, sizeLimit);
    QFETCH(QString, fileNamed);
    // Earlier outputs at every path, and a valid package to apply.
    QCOMPARE(clirun::run(diffArguments(path(QStringLiteral("p.pkg")))).exitCode, 0);
    testfiles::write(path(QStringLiteral("out.bin")), "an earlier image");
    testfiles::write(path(QStringLiteral("p.json")), "an earlier manifest");
    testfiles::write(path(QStringLiteral("tiny-old.bin")), QByteArray(100, 'a'));
    testfiles::write(path(QStringLiteral("tiny-new.bin")), QByteArray(100, 'b'));
    const FolderState before = folderState();

    // prlimit sets the limit in bytes; the ignored SIGXFSZ stays ignored
    // through exec, so a write past the limit fails with "File too large".
    const CliRun run = clirun::runScript(
        QStringLiteral("trap '' XFSZ; exec prlimit --fsize=%1 -- \"$0\" ").arg(sizeLimit) + command.mid(5),
        m_dir.path());
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains(fileNamed.toUtf8()) && run.err.contains("File too large"), run.err.constData());
    QCOMPARE(folderState(), before);
}

void TestCliFiles::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT") << SIGINT << 130;
    QTest::newRow("SIGTERM") << SIGTERM << 143;
}

void TestCliFiles::stopSignals()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    // Every 4K block differs: a long run with a large package in the making.
    const QByteArray oldImage = testfiles::pseudoRandom(96 << 20, 8);
    testfiles::write(path(QStringLiteral("old.bin")), oldImage);
    testfiles::write(path(QStringLiteral("new.bin")), testfiles::pseudoRandom(96 << 20, 9));
    testfiles::write(path(QStringLiteral("p.pkg")), "an earlier package");
    const FolderState before = folderState();

    QProcess process;
    process.start(clirun::program(), diffArguments(path(QStringLiteral("p.pkg"))));
    QVERIFY(process.waitForStarted());
    // Signalled once the package's temporary file exists, in the middle of the run.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(m_dir.path()).entryList({QStringLiteral("p.pkg.brenvik-*.tmp")}).isEmpty(),
                             20000);
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signal), 0);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(process.readAllStandardError().contains("stopped"));
    QCOMPARE(folderState(), before);
}

void TestCliFiles::twoRunsWithOneOutput()
{
    testfiles::write(path(QStringLiteral("old.bin")), testfiles::pseudoRandom(16 << 20, 10));
    const QByteArray newImage = testfiles::withValidHeaderWords(testfiles::pseudoRandom(16 << 20, 11));
    testfiles::write(path(QStringLiteral("new.bin")), newImage);
    const QByteArray oldImage = testfiles::read(path(QStringLiteral("old.bin")));
    for (int trial = 0; trial < 3; ++trial) {
        QProcess first;
        QProcess second;
        QStringList secondArguments = diffArguments(path(QStringLiteral("same.pkg")));
        secondArguments.last() = QStringLiteral("64K");
        first.start(clirun::program(), diffArguments(path(QStringLiteral("same.pkg"))));
        second.start(clirun::program(), secondArguments);
        QVERIFY(first.waitForFinished(60000) && second.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(
            reference::packageProblem(testfiles::read(path(QStringLiteral("same.pkg"))), oldImage, newImage),
            QString());
        QCOMPARE(
            QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList({QStringLiteral("new.bin"), QStringLiteral("old.bin"), QStringLiteral("same.pkg")}));
    }
}

void TestCliFiles::filesOfOthersAreNeverTouched()
{
    // Names a run once used for its records, now someone else's files, read-only.
    for (const QString &name : {QStringLiteral("out.pkgtmp"), QStringLiteral("out.pkg.tmp")}) {
        testfiles::write(path(name), "someone else's");
        QVERIFY(QFile::setPermissions(path(name), QFile::ReadOwner));
    }
    const FolderState before = folderState();
    QCOMPARE(clirun::run(diffArguments(path(QStringLiteral("out.pkg")))).exitCode, 0);
    const FolderState after = folderState();
    QCOMPARE(after.value(QStringLiteral("out.pkgtmp")), before.value(QStringLiteral("out.pkgtmp")));
    QCOMPARE(after.value(QStringLiteral("out.pkg.tmp")), before.value(QStringLiteral("out.pkg.tmp")));
    QCOMPARE(after.size(), 5);
    QCOMPARE(
        reference::packageProblem(testfiles::read(path(QStringLiteral("out.pkg"))), m_oldImage, m_newImage),
        QString());
}

void TestCliFiles::standardOutputThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("inspect --json, full")
        << "\"$0\" inspect --json p.pkg >/dev/full" << 3 << "No space left on device";
    QTest::newRow("image, full") << "\"$0\" image new.bin >/dev/full" << 3 << "No space left on device";
    QTest::newRow("sizes, full") << "\"$0\" sizes --new new.bin --old old.bin >/dev/full" << 3
                                 << "No space left on device";
    QTest::newRow("diff, full: stops before its package replaces the earlier one")
        << "\"$0\" diff --new new.bin --old old.bin --output p.pkg --block-size 4K >/dev/full" << 3
        << "No space left on device";
    QTest::newRow("diff piped into head: stops at the next block")
        << "\"$0\" diff --new new.bin --old old.bin --output p.pkg --block-size 4K | head -n 1 >/dev/null; "
           "exit ${PIPESTATUS[0]}"
        << 141 << "stopped";
}

void TestCliFiles::standardOutputThatCannotBeWritten()
{
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    QFETCH(QString, errorPart);
    QCOMPARE(clirun::run(diffArguments(path(QStringLiteral("p.pkg")))).exitCode, 0);
    if (exitCode == 141) {
        // Many records, so that the run writes on after head has gone.
        testfiles::write(path(QStringLiteral("new.bin")), testfiles::pseudoRandom(32 << 20, 12));
        testfiles::write(path(QStringLiteral("old.bin")), testfiles::pseudoRandom(32 << 20, 13));
    }
    const FolderState before = folderState();
    const CliRun run = clirun::runScript(script, m_dir.path());
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(errorPart.toUtf8()), run.err.constData());
    QCOMPARE(folderState(), before);
}

void TestCliFiles::recordLongerThanABlockUnderAMemoryLimit_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("inspect") << "inspect huge.pkg";
    QTest::newRow("verify") << "verify huge.pkg --old old.bin";
    QTest::newRow("apply") << "apply huge.pkg --old old.bin --output out.bin";
}

void TestCliFiles::recordLongerThanABlockUnderAMemoryLimit()
{
    QFETCH(QString, command);
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves far more address space than the memory limit allows");
#endif
    // A sparse package, a few KiB on disk, whose one record claims 1 GiB: every
    // length and CRC is right, so only the block-size rule refuses it.
    constexpr qint64 recordLength = qint64(1) << 30;
    const QString packagePath = path(QStringLiteral("huge.pkg"));
    QByteArray start(32 + 16, '\0');
    // The CRC starts from zero and zeros leave it there, so the record's data
    // CRC is 0; the area CRC goes on from the record's header over the zeros.
    constexpr quint32 dataCrc = 0;
    packagebytes::putBigEndian(start, 32 + 4, static_cast<quint32>(recordLength));
    packagebytes::putBigEndian(start, 32 + 8, dataCrc);
    packagebytes::putBigEndian(start, 32 + 12, ~dataCrc);
    static const quint32 areaCrc = [&start] {
        const QByteArray zeros(1 << 20, '\0');
        quint32 crc = brenvik::crc32Update(0, start.constData() + 32, 16);
        for (qint64 done = 0; done < recordLength; done += zeros.size()) {
            crc = brenvik::crc32Update(crc, zeros.constData(), static_cast<std::size_t>(zeros.size()));
        }
        return crc;
    }();
    start.replace(0, 4, "BRNV");
    packagebytes::putBigEndian(start, 4, static_cast<quint32>(16 + recordLength));
    packagebytes::putBigEndian(start, 8, areaCrc);
    packagebytes::putBigEndian(start, 12, 1);
    packagebytes::putBigEndian(start, 16, static_cast<quint32>(recordLength));
    packagebytes::resealHeader(start);
    {
        QFile package(packagePath);
        QVERIFY(package.open(QIODevice::WriteOnly));
        QCOMPARE(package.write(start), start.size());
        QVERIFY(package.resize(32 + 16 + recordLength));
    }
    const FolderState before = folderState();
    // About 600 MB of address space: the program and its libraries fit, a
    // buffer of the record's claimed length does not.
    const CliRun run =
        clirun::runScript(QStringLiteral("ulimit -v 600000; exec \"$0\" ") + command, m_dir.path());
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.errLines().size(), 1);
    QVERIFY2(run.err.contains("block_size") || run.err.contains("longer than the block size")
                 || run.err.contains("neither a whole block"),
             run.err.constData());
    QCOMPARE(folderState(), before);
}

void TestCliFiles::signalsAtEachStage_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<int>("exitCode");
    const QString apply = QStringLiteral("apply p.pkg --old old.bin --output out.bin");
    const QString diff = QStringLiteral("diff --new new.bin --old old.bin --output out.bin --block-size 4K");
    // fadvise64 drops the output's cached pages just before it is read back;
    // rename moves it over its target.
    QTest::newRow("apply, SIGTERM before its read-back") << apply << "fadvise64" << false << 143;
    QTest::newRow("apply, SIGTERM at the replacement") << apply << "rename" << true << 0;
    QTest::newRow("diff, SIGTERM before its read-back") << diff << "fadvise64" << false << 143;
    QTest::newRow("diff, SIGTERM at the replacement") << diff << "rename" << true << 0;
}

void TestCliFiles::signalsAtEachStage()
{
    QFETCH(QString, command);
    QFETCH(QString, stage);
    QFETCH(bool, replaced);
    QFETCH(int, exitCode);
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        QSKIP("strace, which sends the signal at the named system call, is not installed");
    }
    QCOMPARE(clirun::run(diffArguments(path(QStringLiteral("p.pkg")))).exitCode, 0);
    testfiles::write(path(QStringLiteral("out.bin")), "an earlier file");
    const FolderState before = folderState();
    // strace sends SIGTERM to the program as it enters the system call.
    const CliRun run = clirun::runScript(
        traced(QStringLiteral("-f -o /dev/null -e trace=%1 -e inject=%1:signal=SIGTERM:when=1").arg(stage))
            + command,
        m_dir.path());
    QCOMPARE(run.exitCode, exitCode);
    if (!replaced) {
        // A stop before the replacement: nothing was changed, as exit 143 says.
        QVERIFY2(run.err.contains("stopped") || run.err.contains("Stopped"), run.err.constData());
        QCOMPARE(folderState(), before);
        return;
    }
    // Once the new file is in place the command finishes and says so.
    QVERIFY2(run.err.contains("signal 15 came after the new files had replaced the old ones"),
             run.err.constData());
    const QByteArray written = testfiles::read(path(QStringLiteral("out.bin")));
    if (command.startsWith(QLatin1String("apply"))) {
        QCOMPARE(written, m_newImage);
    } else {
        QCOMPARE(reference::packageProblem(written, m_oldImage, m_newImage), QString());
    }
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden),
             QStringList());
}

void TestCliFiles::outputThroughALinkAndDotDot()
{
    // "down/.." is the folder above the link's target, not this folder: the
    // package, its temporary file and the folder synced are there.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("elsewhere/sub")));
    QCOMPARE(hostilefiles::make(Kind::linkToFile, path(QStringLiteral("down")),
                                path(QStringLiteral("elsewhere/sub"))),
             QString());
    const CliRun run = clirun::runScript(
        traced(QStringLiteral("-f -o trace.txt -e trace=openat,rename"))
            + QStringLiteral("diff --new new.bin --old old.bin --output down/../p.pkg --block-size 4K"),
        m_dir.path());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("p.pkg"))));
    QCOMPARE(reference::packageProblem(testfiles::read(path(QStringLiteral("elsewhere/p.pkg"))), m_oldImage,
                                       m_newImage),
             QString());
    QCOMPARE(QDir(path(QStringLiteral("elsewhere"))).entryList(QDir::Files | QDir::Hidden),
             QStringList(QStringLiteral("p.pkg")));
    // The temporary file was made in the real folder and moved within it.
    const QString trace = QString::fromLocal8Bit(testfiles::read(path(QStringLiteral("trace.txt"))));
    const QRegularExpression renamed(QStringLiteral("rename\\(\"([^\"]*)\", \"([^\"]*)\"\\) = 0"));
    const QRegularExpressionMatch match = renamed.match(trace);
    QVERIFY2(match.hasMatch(), qPrintable(trace.right(2000)));
    const QString realFolder = QDir(path(QStringLiteral("elsewhere"))).canonicalPath();
    QVERIFY2(match.captured(1).startsWith(realFolder + QStringLiteral("/p.pkg.brenvik-")),
             qPrintable(match.captured(0)));
    QCOMPARE(match.captured(2), realFolder + QStringLiteral("/p.pkg"));
}

void TestCliFiles::deviceNeverOpened()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        QSKIP("strace, which shows the files the program opens, is not installed");
    }
    const QString reason = hostilefiles::make(Kind::characterDevice, path(QStringLiteral("tty.bin")));
    if (!reason.isEmpty()) {
        QSKIP(qPrintable(reason));
    }
    // A device named as an input is refused from its name alone: opening a
    // device (a serial port) can act on it.
    for (const QString &command : {QStringLiteral("image tty.bin"), QStringLiteral("inspect tty.bin"),
                                   QStringLiteral("diff --new tty.bin --old old.bin --output p.pkg")}) {
        const CliRun run = clirun::runScript(
            traced(QStringLiteral("-f -o trace.txt -e trace=open,openat")) + command, m_dir.path());
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("character device"), run.err.constData());
        const QByteArray trace = testfiles::read(path(QStringLiteral("trace.txt")));
        QVERIFY2(!trace.contains("tty.bin\""), trace.constData());
    }
}

QTEST_GUILESS_MAIN(TestCliFiles)
#include "tst_cli_files.moc"
