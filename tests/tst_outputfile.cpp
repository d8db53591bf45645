// The one writer of every output: the target changes only to a whole, synced
// and checked file, a failure leaves it as it was, and no other file is ever
// created or removed. Inputs must be regular files.

#include "files/filekind.h"
#include "files/outputfile.h"
#include "support/hostilefiles.h"
#include "support/imagefiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace brenvik;
using hostilefiles::Kind;

// Registers TargetRule with Qt's meta-type system so it can be a QTest data column and be read
// back with QFETCH in newOnlyOutputsNeverReplaceAFile.
Q_DECLARE_METATYPE(brenvik::TargetRule)

namespace {

// Pages of the file at path that the page cache holds; -1 when that cannot be told.
qint64 residentPages(const QString &path)
{
    QFile file(path);
    // An empty file has no pages to map, so it counts as unknown rather than as zero cached pages.
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0) {
        return -1;
    }
    const auto length = static_cast<std::size_t>(file.size());
    // Maps the whole file shared and read-only so that mincore reports on the pages the page cache
    // holds for the file itself rather than on a private copy.
    void *mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.handle(), 0);
    if (mapped == MAP_FAILED) {
        return -1;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // One status byte per page, rounded up: an 8 MiB file with 4096-byte pages needs 2048 entries,
    // and a 4097-byte file needs 2.
    std::vector<unsigned char> resident((length + static_cast<std::size_t>(pageSize) - 1)
                                        / static_cast<std::size_t>(pageSize));
    // Stays -1 when mincore fails, so a caller never mistakes an error for zero cached pages.
    qint64 count = -1;
    if (::mincore(mapped, length, resident.data()) == 0) {
        count = 0;
        for (const unsigned char page : resident) {
            // Only the lowest bit of each status byte says whether the page is resident; the other
            // bits are not counted.
            count += page & 1;
        }
    }
    ::munmap(mapped, length);
    return count;
}

} // namespace

// Test cases for OutputFile and openInputFile; all of them work in one temporary directory that
// init empties before every case, so entries() shows just what that case and the code under test
// left behind.
class TestOutputFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void targetChangesOnlyToTheWholeFile_data();
    void targetChangesOnlyToTheWholeFile();
    void targetsThatAreNotRegularFilesAreRefused_data();
    void targetsThatAreNotRegularFilesAreRefused();
    void fullDiskLeavesTheTargetAsItWas_data();
    void fullDiskLeavesTheTargetAsItWas();
    void finishedFileIsReadFromStorage();
    void twoWritersOfOneTarget();
    void targetThatBecomesALinkIsNotReplaced();
    void newOnlyOutputsNeverReplaceAFile_data();
    void newOnlyOutputsNeverReplaceAFile();
    void privateOutputIsItsOwnersAloneFromTheStart();
    void laterReplacementFailureNamesNewAndStaleFiles();
    void inputsMustBeRegularFiles_data();
    void inputsMustBeRegularFiles();
    void namesTheEncodingCannotHoldAreRefused();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Lists hidden and system entries too, so a leftover temporary file, FIFO or socket is counted
    // and fails the comparisons of whole listings.
    QStringList entries() const
    {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Created once with the test object and shared by every case; its path stays the same and only
    // its contents are cleared between cases.
    QTemporaryDir m_dir;
};

void TestOutputFile::init()
{
    QVERIFY(m_dir.isValid());
    // Removes what the previous case left, including the directories and special files that
    // hostilefiles::make creates; directories need removeRecursively, every other entry goes with
    // QFile::remove.
    for (const QString &name : entries()) {
        const QString entry = path(name);
        if (hostilefiles::typeAt(entry) == QLatin1String("directory")) {
            QDir(entry).removeRecursively();
        } else {
            QFile::remove(entry);
        }
    }
}

void TestOutputFile::targetChangesOnlyToTheWholeFile_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("new name") << false;
    QTest::newRow("earlier file") << true;
}

void TestOutputFile::targetChangesOnlyToTheWholeFile()
{
    QFETCH(bool, targetExists);
    const QString target = path(QStringLiteral("out.pkg"));
    const QByteArray earlier("earlier contents");
    if (targetExists) {
        testfiles::write(target, earlier);
        // Gives the earlier file a mode the new one would not get by default, so the check at the
        // end shows that the replacement carries over the earlier file's permissions.
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    }
    // 3 MiB of bytes, more than one 1 MiB batch, so the writes cross batch boundaries.
    const QByteArray data = testfiles::pseudoRandom(3 << 20, 1);
    OutputFile output(target, QStringLiteral("the package"));
    QVERIFY(output.open().ok());
    // The 100-byte write, the write of the rest and the later overwrite of bytes 10 to 13 check
    // that overwrite changes already written bytes in place: the expected file is the data with
    // "HEAD" at 10..13.
    QVERIFY(output.write(data.constData(), 100).ok());
    QVERIFY(output.write(data.constData() + 100, data.size() - 100).ok());
    const QByteArray header("HEAD");
    QVERIFY(output.overwrite(10, header.constData(), header.size()).ok());
    QVERIFY(output.finish().ok());
    // Written, synced, not yet in place.
    QCOMPARE(testfiles::read(target), targetExists ? earlier : QByteArray());
    // Besides the earlier target, when there is one, the only entry is the output's temporary
    // file.
    QCOMPARE(entries().size(), targetExists ? 2 : 1);
    QVERIFY(output.replaceTarget().ok());
    QByteArray expected = data;
    expected.replace(10, header.size(), header);
    QCOMPARE(testfiles::read(target), expected);
    // After the replacement the temporary file is gone and only the target remains.
    QCOMPARE(entries(), QStringList(QStringLiteral("out.pkg")));
    if (targetExists) {
        // The mask also takes WriteGroup and ReadOther, so the comparison fails if the new file
        // gained either of them, not only if it lost one of the earlier three.
        QCOMPARE(QFile::permissions(target)
                     & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup
                        | QFile::ReadOther),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    }
}

void TestOutputFile::targetsThatAreNotRegularFilesAreRefused_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("named");
    // Both link rows expect the same words: a link is refused for being a link whether or not it
    // names a file.
    QTest::newRow("directory") << Kind::directory << "a directory";
    QTest::newRow("FIFO") << Kind::fifo << "a FIFO";
    QTest::newRow("character device") << Kind::characterDevice << "a character device";
    QTest::newRow("socket") << Kind::socket << "a socket";
    QTest::newRow("link to a file") << Kind::linkToFile << "a symbolic link";
    QTest::newRow("dangling link") << Kind::danglingLink << "a symbolic link";
}

void TestOutputFile::targetsThatAreNotRegularFilesAreRefused()
{
    QFETCH(Kind, kind);
    QFETCH(QString, named);
    const QString linked = path(QStringLiteral("linked.pkg"));
    const QByteArray linkedBytes("the file the link names");
    // Only the link-to-file row needs the file the link points at; in the dangling row linked
    // stays absent.
    if (kind == Kind::linkToFile) {
        testfiles::write(linked, linkedBytes);
    }
    const QString target = path(QStringLiteral("out.pkg"));
    const QString reason = hostilefiles::make(kind, target, linked);
    // make returns a non-empty reason when this system or user cannot create that kind, for
    // example a character device, and the row is skipped rather than failed.
    if (!reason.isEmpty()) {
        QSKIP(qPrintable(reason));
    }
    const QString typeBefore = hostilefiles::typeAt(target);
    const QStringList before = entries();
    {
        // The enclosing block ends the OutputFile's life before the directory is compared, so
        // whatever its destructor does is covered by the check.
        OutputFile output(target, QStringLiteral("the package"));
        const Status opened = output.open();
        QVERIFY(!opened.ok());
        // The refusal must come from open itself, as badRequest, with a message naming both the
        // kind found and the path.
        QCOMPARE(opened.kind(), FailureKind::badRequest);
        QVERIFY2(opened.message().contains(named) && opened.message().contains(target),
                 qPrintable(opened.message()));
    }
    QCOMPARE(entries(), before);
    QCOMPARE(hostilefiles::typeAt(target), typeBefore);
    // Writing through the link would have changed this file, so its bytes are compared as well.
    if (kind == Kind::linkToFile) {
        QCOMPARE(testfiles::read(linked), linkedBytes);
    }
}

void TestOutputFile::fullDiskLeavesTheTargetAsItWas_data()
{
    QTest::addColumn<int>("limit");
    // The writer gathers writes up to 1 MiB: a limit inside the first or a later
    // batch fails in write(), one inside the last batch only in finish().
    QTest::newRow("first batch") << 1000;
    // 1 MiB + 5000 lies in the second batch, which is written out while writes still go on, so
    // write() reports it.
    QTest::newRow("later batch") << (1 << 20) + 5000;
    // The data runs to 2 MiB + 10000; a limit at 2 MiB + 5000 lies in the last, partial batch,
    // which only finish() writes out.
    QTest::newRow("last batch, seen when finishing") << (2 << 20) + 5000;
}

void TestOutputFile::fullDiskLeavesTheTargetAsItWas()
{
    QFETCH(int, limit);
    const QString target = path(QStringLiteral("out.bin"));
    // The earlier contents every row expects to find unchanged afterwards.
    testfiles::write(target, "earlier");
    const QByteArray data = testfiles::pseudoRandom((2 << 20) + 10000, 2);
    Status status = Status::success();
    {
        // Scoped so that the size limit is lifted and the output destroyed before the target and
        // the directory are checked.
        const hostilefiles::FileSizeLimit sizeLimit(static_cast<rlim_t>(limit));
        QVERIFY(sizeLimit.isSet());
        OutputFile output(target, QStringLiteral("the new image"));
        status = output.open();
        // 4112-byte writes do not line up with the 1 MiB batches, so a batch fills partway through
        // a write call; the loop stops at the first failure.
        for (qint64 at = 0; status.ok() && at < data.size(); at += 4112) {
            status = output.write(data.constData() + at, std::min<qint64>(4112, data.size() - at));
        }
        if (status.ok()) {
            status = output.finish();
        }
        if (status.ok()) {
            status = output.replaceTarget();
        }
    }
    QVERIFY(!status.ok());
    // The failure must name the target and carry the system's text for EFBIG, the error a write
    // past the process's file size limit gets.
    QVERIFY2(status.message().contains(target)
                 && status.message().contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
             qPrintable(status.message()));
    QCOMPARE(testfiles::read(target), QByteArray("earlier"));
    // The temporary file was removed after the failure; only the untouched target is left.
    QCOMPARE(entries(), QStringList(QStringLiteral("out.bin")));
}

void TestOutputFile::finishedFileIsReadFromStorage()
{
    struct statfs fileSystem {
    };
    QVERIFY(::statfs(QFile::encodeName(m_dir.path()).constData(), &fileSystem) == 0);
    // On the file system this value identifies, pages never leave the cache, so zero resident
    // pages could never be seen and the test would fail for a reason that has nothing to do with
    // OutputFile.
    if (fileSystem.f_type == 0x01021994) {
        QSKIP("a tmpfs holds files in the page cache only");
    }
    const QByteArray data = testfiles::pseudoRandom(8 << 20, 3);
    // The measure itself: a file just written is in the page cache.
    testfiles::write(path(QStringLiteral("control.bin")), data);
    // A result of 0 or -1 here means the measure cannot see pages that must be cached, so a 0 at
    // the end would prove nothing.
    if (residentPages(path(QStringLiteral("control.bin"))) <= 0) {
        QSKIP("this system does not tell which pages of a file are cached");
    }
    OutputFile output(path(QStringLiteral("out.bin")), QStringLiteral("the new image"));
    QVERIFY(output.open().ok());
    QVERIFY(output.write(data.constData(), data.size()).ok());
    QVERIFY(output.finish().ok());
    // Zero resident pages after finish means none of the finished temporary file's pages are left
    // in the cache, so any later read of it gets the bytes from storage.
    QCOMPARE(residentPages(output.temporaryPath()), 0);
}

void TestOutputFile::twoWritersOfOneTarget()
{
    const QString target = path(QStringLiteral("out.pkg"));
    const QByteArray first(5000, 'a');
    const QByteArray second(7000, 'b');
    // Two outputs for the same target, both opened before either writes.
    OutputFile one(target, QStringLiteral("the package"));
    OutputFile other(target, QStringLiteral("the package"));
    QVERIFY(one.open().ok());
    QVERIFY(other.open().ok());
    // Each needs its own temporary file; a shared one would mix the 5000 'a' bytes with the 7000
    // 'b' bytes.
    QVERIFY(one.temporaryPath() != other.temporaryPath());
    QVERIFY(one.write(first.constData(), first.size()).ok());
    QVERIFY(other.write(second.constData(), second.size()).ok());
    QVERIFY(one.finish().ok());
    QVERIFY(other.finish().ok());
    QVERIFY(one.replaceTarget().ok());
    QCOMPARE(testfiles::read(target), first);
    // The later replacement wins, putting one whole file in place of the other.
    QVERIFY(other.replaceTarget().ok());
    QCOMPARE(testfiles::read(target), second);
    // Both temporary files were used up by their replacements.
    QCOMPARE(entries(), QStringList(QStringLiteral("out.pkg")));
}

void TestOutputFile::targetThatBecomesALinkIsNotReplaced()
{
    const QString target = path(QStringLiteral("out.pkg"));
    const QString elsewhere = path(QStringLiteral("elsewhere.pkg"));
    testfiles::write(elsewhere, "not to be touched");
    OutputFile output(target, QStringLiteral("the package"));
    QVERIFY(output.open().ok());
    QVERIFY(output.write("new", 3).ok());
    QVERIFY(output.finish().ok());
    // The link is made only after finish, so open saw no target at all; an empty string from make
    // means the link was created.
    QCOMPARE(hostilefiles::make(Kind::linkToFile, target, elsewhere), QString());
    const Status replaced = output.replaceTarget();
    // replaceTarget looks at the target again when replacing and refuses a link with badRequest.
    QCOMPARE(replaced.kind(), FailureKind::badRequest);
    QCOMPARE(hostilefiles::typeAt(target), QStringLiteral("link"));
    QCOMPARE(testfiles::read(elsewhere), QByteArray("not to be touched"));
    // The temporary file is gone; what remains is the link and the file it names.
    QCOMPARE(entries(), QStringList({QStringLiteral("elsewhere.pkg"), QStringLiteral("out.pkg")}));
}

void TestOutputFile::newOnlyOutputsNeverReplaceAFile_data()
{
    QTest::addColumn<TargetRule>("rule");
    // Whether the earlier file is there when the output is opened, or appears
    // only once it is written.
    QTest::addColumn<bool>("thereAtOpen");
    QTest::newRow("new file, there at open") << TargetRule::createOnly << true;
    QTest::newRow("new file, appears meanwhile") << TargetRule::createOnly << false;
    QTest::newRow("private file, there at open") << TargetRule::createPrivate << true;
    QTest::newRow("private file, appears meanwhile") << TargetRule::createPrivate << false;
}

void TestOutputFile::newOnlyOutputsNeverReplaceAFile()
{
    QFETCH(TargetRule, rule);
    QFETCH(bool, thereAtOpen);
    const QString target = path(QStringLiteral("out.key"));
    if (thereAtOpen) {
        testfiles::write(target, "an earlier key");
    }
    OutputFile output(target, QStringLiteral("the key"), rule);
    // When the earlier key is there at open, open itself must refuse; otherwise open succeeds and
    // the check falls to replaceTarget.
    Status status = output.open();
    if (status.ok()) {
        QVERIFY(!thereAtOpen);
        // writeWholeAndReadBack is followed directly by replaceTarget here, with no separate
        // finish call.
        QVERIFY(output.writeWholeAndReadBack("new key", 7).ok());
        // Creates the target only after open and after writing, so only the replacement step can
        // notice it.
        testfiles::write(target, "an earlier key");
        status = output.replaceTarget();
    }
    // Both branches must end in the same refusal, with the earlier key kept and no temporary file
    // left.
    QCOMPARE(status.kind(), FailureKind::badRequest);
    QVERIFY2(status.message().contains(QStringLiteral("a file is there already")),
             qPrintable(status.message()));
    QCOMPARE(testfiles::read(target), QByteArray("an earlier key"));
    QCOMPARE(entries(), QStringList(QStringLiteral("out.key")));
}

void TestOutputFile::privateOutputIsItsOwnersAloneFromTheStart()
{
    // Under umask 0 a file gets exactly the mode it is created with.
    const mode_t earlierMask = ::umask(0);
    const QString target = path(QStringLiteral("out.key"));
    OutputFile output(target, QStringLiteral("the key"), TargetRule::createPrivate);
    // Opened while the umask is 0, so stat shows exactly the mode the temporary file was created
    // with.
    const Status opened = output.open();
    struct stat temporary {
    };
    // Taken right after open, before anything is written, so a mode that is narrowed only later
    // would fail the check.
    const int temporaryStat = ::stat(QFile::encodeName(output.temporaryPath()).constData(), &temporary);
    ::umask(earlierMask);
    // The umask was restored above, before any check, because a failing QVERIFY or QCOMPARE
    // returns from the function and would leave the process with umask 0.
    QVERIFY(opened.ok());
    QCOMPARE(temporaryStat, 0);
    QCOMPARE(temporary.st_mode & 0777, 0600u);
    QVERIFY(output.writeWholeAndReadBack("secret", 6).ok());
    QVERIFY(output.replaceTarget().ok());
    struct stat placed {
    };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &placed), 0);
    // The placed target keeps 0600 too, not only the temporary file.
    QCOMPARE(placed.st_mode & 0777, 0600u);
    QCOMPARE(testfiles::read(target), QByteArray("secret"));
}

void TestOutputFile::laterReplacementFailureNamesNewAndStaleFiles()
{
    const QString package = path(QStringLiteral("out.pkg"));
    const QString manifest = path(QStringLiteral("out.json"));
    testfiles::write(manifest, "earlier manifest");
    OutputFile first(package, QStringLiteral("the package"));
    OutputFile second(manifest, QStringLiteral("the manifest"));
    // Both outputs are opened, written and finished before either replaces its target, so both
    // have passed their checks.
    for (OutputFile *output : {&first, &second}) {
        QVERIFY(output->open().ok());
        QVERIFY(output->write("new", 3).ok());
        QVERIFY(output->finish().ok());
    }
    // The manifest's path turns into a directory after both were checked.
    QVERIFY(QFile::remove(manifest));
    // A directory at the manifest's path makes the second replacement fail after the package has
    // already been replaced.
    QCOMPARE(hostilefiles::make(Kind::directory, manifest), QString());
    // replaceTargets goes through the list in order; the message must tell which targets are
    // already new and which are as they were.
    const Status replaced = replaceTargets({&first, &second});
    QVERIFY(!replaced.ok());
    const QString message = replaced.message();
    QVERIFY2(
        message.contains(QStringLiteral("Already replaced, and new: the package \"%1\"").arg(package))
            && message.contains(QStringLiteral("as they were before: the manifest \"%1\"").arg(manifest)),
        qPrintable(message));
    QCOMPARE(testfiles::read(package), QByteArray("new"));
    // No temporary file remains: out.json is now the directory and out.pkg holds the new bytes.
    QCOMPARE(entries(), QStringList({QStringLiteral("out.json"), QStringLiteral("out.pkg")}));
}

void TestOutputFile::inputsMustBeRegularFiles_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("named");
    QTest::newRow("directory") << Kind::directory << "a directory";
    QTest::newRow("FIFO without a writer") << Kind::fifo << "a FIFO";
    QTest::newRow("character device") << Kind::characterDevice << "a character device";
    // An empty expected word marks the one row where the input must be accepted.
    QTest::newRow("link to a file") << Kind::linkToFile << "";
}

void TestOutputFile::inputsMustBeRegularFiles()
{
    QFETCH(Kind, kind);
    QFETCH(QString, named);
    const QString linked = path(QStringLiteral("image.bin"));
    testfiles::write(linked, "image bytes");
    const QString input = path(QStringLiteral("input.bin"));
    // Makes input.bin the requested kind, for the link row a link to image.bin, which every row
    // writes first.
    const QString reason = hostilefiles::make(kind, input, linked);
    if (!reason.isEmpty()) {
        QSKIP(qPrintable(reason));
    }
    QFile file(input);
    // A FIFO would block here, and the test's timeout would end it.
    const Status opened = openInputFile(file, QStringLiteral("the new image"));
    if (named.isEmpty()) {
        // A link to a regular file is accepted, and reading goes through to the linked file's
        // bytes.
        QVERIFY2(opened.ok(), qPrintable(opened.message()));
        QCOMPARE(file.readAll(), QByteArray("image bytes"));
        return;
    }
    QCOMPARE(opened.kind(), FailureKind::badRequest);
    QVERIFY2(opened.message().contains(named) && opened.message().contains(input),
             qPrintable(opened.message()));
    // A refused input leaves the QFile closed, so a caller cannot read from it by mistake.
    QVERIFY(!file.isOpen());
}

void TestOutputFile::namesTheEncodingCannotHoldAreRefused()
{
    // How Qt hands over a name whose bytes are not valid in the system's encoding.
    const QString undecodable = path(QString(2, QChar(QChar::ReplacementCharacter)) + QStringLiteral(".pkg"));
    OutputFile output(undecodable, QStringLiteral("the package"));
    // open must refuse such a name with badRequest rather than create a file under some other
    // name.
    const Status opened = output.open();
    QCOMPARE(opened.kind(), FailureKind::badRequest);
    QFile input(undecodable);
    // openInputFile refuses the same name with the same kind.
    QCOMPARE(openInputFile(input, QStringLiteral("the new image")).kind(), FailureKind::badRequest);
    // Neither attempt created anything in the directory.
    QVERIFY(entries().isEmpty());
}

QTEST_GUILESS_MAIN(TestOutputFile)
#include "tst_outputfile.moc"
