// The one place for both kinds: a run of either kind goes through the one
// shell (the same stages, the same stop at each, the observer heard on the
// run's own thread only), a package's kind is told by its magic alone, and
// the sizes of each kind are those its runs make.

#include "kinds/kindsizes.h"
#include "kinds/makepackage.h"
#include "kinds/packagefile.h"
#include "signing/keys.h"
#include "support/imagefiles.h"
#include "support/packagebytes.h"
#include "support/recordingobserver.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <memory>

using namespace brenvik;

Q_DECLARE_METATYPE(brenvik::PackageKind)
Q_DECLARE_METATYPE(brenvik::RunStage)

namespace {

// Records every stage, and every call of those a run makes while work goes on
// on another thread from a thread other than its own; asks to stop once stopAt
// has begun.
class StageObserver : public RecordingObserver
{
public:
    bool stopRequested() override
    {
        check();
        return stopAt && stages.contains(*stopAt);
    }
    void stageStarted(RunStage stage) override
    {
        check();
        stages.append(stage);
    }
    void stillWorking() override
    {
        check();
        ++turns;
    }

    std::optional<RunStage> stopAt;
    QList<RunStage> stages;
    int turns = 0;
    int callsFromOtherThreads = 0;

private:
    void check() { callsFromOtherThreads += QThread::currentThread() != m_thread; }
    QThread *m_thread = QThread::currentThread();
};

const char *stageName(RunStage stage)
{
    switch (stage) {
    case RunStage::comparing:
        return "comparing";
    case RunStage::encoding:
        return "encoding";
    case RunStage::writingPackage:
        return "writing";
    case RunStage::readingBack:
        return "reading back";
    case RunStage::replacing:
        return "replacing";
    }
    return "";
}

} // namespace

class TestKinds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void bothKindsGoThroughOneShell_data();
    void bothKindsGoThroughOneShell();
    void aStopAtEachStageLeavesNoFile_data();
    void aStopAtEachStageLeavesNoFile();
    void kindIsToldByTheMagicAlone_data();
    void kindIsToldByTheMagicAlone();
    void sizesOfEachKindAreThoseOfItsRuns();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    PackageRequest request(PackageKind kind, bool companions) const;
    // The files in the folder that are not the images or the key files.
    QStringList outputs() const;

    QTemporaryDir m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_oldImage;
    QByteArray m_newImage;
};

void TestKinds::initTestCase()
{
    QVERIFY(m_keys.isValid());
    const Result<signing::PublicKey> made = signing::makeKeyFiles(
        {m_keys.filePath(QStringLiteral("a.sec")), m_keys.filePath(QStringLiteral("a.pub")), QString()});
    QVERIFY2(made.ok(), qPrintable(made.message()));
    // Large enough that the delta kind's encoding outlasts a few of the
    // shell's turns, so that the observer is asked meanwhile.
    m_oldImage = testfiles::withValidHeaderWords(testfiles::pseudoRandom(3 << 20, 71));
    m_newImage = testfiles::withValidHeaderWords(
        packagebytes::withBytesChanged(m_oldImage, {5000, 400000, 1500000, 3000000}));
}

void TestKinds::init()
{
    // A folder of its own for each test, where outputs() sees its files alone.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    testfiles::write(path(QStringLiteral("old.bin")), m_oldImage);
    testfiles::write(path(QStringLiteral("new.bin")), m_newImage);
}

PackageRequest TestKinds::request(PackageKind kind, bool companions) const
{
    PackageRequest request;
    request.kind = kind;
    request.newPath = path(QStringLiteral("new.bin"));
    request.oldPath = path(QStringLiteral("old.bin"));
    request.packagePath = path(QStringLiteral("update.pkg"));
    request.blockSize = 4096;
    if (companions) {
        request.manifestPath = path(QStringLiteral("update.json"));
        request.signing = signing::SigningRequest{m_keys.filePath(QStringLiteral("a.sec")), 3};
    }
    return request;
}

QStringList TestKinds::outputs() const
{
    QStringList files = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    files.removeAll(QStringLiteral("old.bin"));
    files.removeAll(QStringLiteral("new.bin"));
    return files;
}

void TestKinds::bothKindsGoThroughOneShell_data()
{
    QTest::addColumn<PackageKind>("kind");
    QTest::addColumn<bool>("companions");
    QTest::addColumn<RunStage>("kindStage");
    QTest::addColumn<QStringList>("written");
    const QStringList packageOnly{QStringLiteral("update.pkg")};
    const QStringList all{QStringLiteral("update.json"), QStringLiteral("update.pkg"),
                          QStringLiteral("update.pkg.sig")};
    QTest::newRow("blocks") << PackageKind::blocks << false << RunStage::comparing << packageOnly;
    QTest::newRow("blocks, manifest and signature")
        << PackageKind::blocks << true << RunStage::comparing << all;
    QTest::newRow("delta") << PackageKind::delta << false << RunStage::encoding << packageOnly;
    QTest::newRow("delta, manifest and signature") << PackageKind::delta << true << RunStage::encoding << all;
}

void TestKinds::bothKindsGoThroughOneShell()
{
    QFETCH(PackageKind, kind);
    QFETCH(bool, companions);
    QFETCH(RunStage, kindStage);
    QFETCH(QStringList, written);
    StageObserver observer;
    const Result<MadePackage> made = PackageRun(request(kind, companions), observer).execute();
    QVERIFY2(made.ok(), qPrintable(made.message()));

    // The kind's own stage, then the shell's transaction, the same for both.
    QList<RunStage> expected{kindStage, RunStage::writingPackage, RunStage::readingBack};
    if (companions) {
        expected.append(RunStage::writingPackage);
    }
    expected.append(RunStage::replacing);
    QCOMPARE(observer.stages, expected);
    QCOMPARE(outputs(), written);
    // Every call came on the run's own thread, also while the delta kind's
    // encoder worked on a thread of its own and the run asked whether to stop.
    QCOMPARE(observer.callsFromOtherThreads, 0);
    if (kind == PackageKind::delta) {
        QVERIFY(observer.turns > 0);
    }
    const Result<Verified> verified =
        PackageFile(path(QStringLiteral("update.pkg")))
            .verify(path(QStringLiteral("old.bin")), path(QStringLiteral("new.bin")));
    QVERIFY2(verified.ok(), qPrintable(verified.message()));
    QCOMPARE(verified.value().index(), made.value().index());
}

void TestKinds::aStopAtEachStageLeavesNoFile_data()
{
    QTest::addColumn<PackageKind>("kind");
    QTest::addColumn<RunStage>("stopAt");
    for (const PackageKind kind : {PackageKind::blocks, PackageKind::delta}) {
        const QByteArray kindName = packageKindName(kind).toLatin1();
        const RunStage own = kind == PackageKind::blocks ? RunStage::comparing : RunStage::encoding;
        for (const RunStage stage : {own, RunStage::writingPackage, RunStage::readingBack}) {
            QTest::addRow("%s, stop once %s begins", kindName.constData(), stageName(stage)) << kind << stage;
        }
    }
}

void TestKinds::aStopAtEachStageLeavesNoFile()
{
    QFETCH(PackageKind, kind);
    QFETCH(RunStage, stopAt);
    testfiles::write(path(QStringLiteral("update.pkg")), "an earlier package");
    StageObserver observer;
    observer.stopAt = stopAt;
    const Result<MadePackage> made = PackageRun(request(kind, true), observer).execute();
    QVERIFY(!made.ok());
    QCOMPARE(made.status().kind(), FailureKind::stopped);
    QVERIFY(!observer.stages.contains(RunStage::replacing));
    QCOMPARE(outputs(), QStringList{QStringLiteral("update.pkg")});
    QCOMPARE(testfiles::read(path(QStringLiteral("update.pkg"))), QByteArray("an earlier package"));
    QCOMPARE(observer.callsFromOtherThreads, 0);
}

void TestKinds::kindIsToldByTheMagicAlone_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<PackageKind>("kind");
    QTest::newRow("delta magic") << QByteArray("BRND") << PackageKind::delta;
    QTest::newRow("delta magic and more") << QByteArray("BRND\x01 anything") << PackageKind::delta;
    QTest::newRow("block magic") << QByteArray("BRNV and more") << PackageKind::blocks;
    // Anything else goes to the block kind, whose reader says what it is.
    QTest::newRow("cut short") << QByteArray("BRN") << PackageKind::blocks;
    QTest::newRow("empty") << QByteArray() << PackageKind::blocks;
    QTest::newRow("other bytes") << QByteArray("brnd") << PackageKind::blocks;
}

void TestKinds::kindIsToldByTheMagicAlone()
{
    QFETCH(QByteArray, bytes);
    QFETCH(PackageKind, kind);
    testfiles::write(path(QStringLiteral("some.pkg")), bytes);
    QCOMPARE(PackageFile(path(QStringLiteral("some.pkg"))).kind(), kind);
    // Neither a missing file nor a FIFO (whose opening would wait) is a delta package.
    QCOMPARE(PackageFile(path(QStringLiteral("missing.pkg"))).kind(), PackageKind::blocks);
    const QString fifo = path(QStringLiteral("fifo.pkg"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(PackageFile(fifo).kind(), PackageKind::blocks);
}

void TestKinds::sizesOfEachKindAreThoseOfItsRuns()
{
    const Result<KindSizes> sizes =
        packageSizesOfEachKind(path(QStringLiteral("new.bin")), path(QStringLiteral("old.bin")));
    QVERIFY2(sizes.ok(), qPrintable(sizes.message()));
    QVERIFY(sizes.value().deltaProblem.ok());
    QCOMPARE(sizes.value().newLength, m_newImage.size());
    int runs = 0;
    for (const KindSize &size : sizes.value().sizes) {
        PackageRequest asked = request(PackageKind::blocks, false);
        qint64 expected = 0;
        byKind(
            size,
            [&](const PackageSize &blocks) {
                asked.blockSize = blocks.blockSize;
                expected = blocks.packageLength;
            },
            [&](const delta::DeltaSize &delta) {
                asked.kind = PackageKind::delta;
                asked.deltaOptions.mode = delta.mode;
                expected = delta.packageLength;
            });
        RecordingObserver observer;
        const Result<MadePackage> made = PackageRun(asked, observer).execute();
        QVERIFY2(made.ok(), qPrintable(made.message()));
        QCOMPARE(QFileInfo(asked.packagePath).size(), expected);
        ++runs;
    }
    QCOMPARE(runs, 5); // three block sizes, then the delta kind in place and for two slots
}

QTEST_GUILESS_MAIN(TestKinds)
#include "tst_kinds.moc"
