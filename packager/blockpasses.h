#pragma once

#include "common/status.h"
#include "files/imagereader.h"
#include "files/samefile.h"
#include "image/headerwords.h"
#include "packager/packageheader.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace brenvik {

// Block sizes a run can use, in bytes; the buffers hold the largest.
constexpr qint64 maxBlockSize = 131072;

// The number of block sizes to choose from, with the indexes 0 to 2 below.
constexpr int blockSizeChoices = 3;

// The block size for the window's block-size index: 0 "128K", 1 "64K", 2 "4K";
// any other index (no item current) gives 131072.
[[nodiscard]] qint64 blockSizeForIndex(int index);

// The block size for "128K", "64K" or "4K"; none for any other text.
[[nodiscard]] std::optional<qint64> blockSizeForText(const QString &text);

// How a run reports: its log lines, each whole block compared (where the
// window gives its event loop a turn), and whether it is to stop.
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    virtual void logLine(const QString &line) = 0;
    virtual void blockDone() = 0;
    [[nodiscard]] virtual bool stopRequested() = 0;
    // Whether code outside the run may have changed the images since the last
    // whole block (the window's event loop handled events in its turn); the run
    // then reads them afresh instead of using what it read ahead.
    [[nodiscard]] virtual bool imagesMayHaveChanged() { return false; }
    // Called every few milliseconds while the run writes the package and reads
    // it back, steps that no block divides: the window lets its event loop
    // repaint and run its timers meanwhile. The run cannot be stopped then.
    virtual void stillWorking() {}
};

// Where the two images are cut. The growth branch is taken when the new image
// is longer than the old one; it compares the old image's whole blocks and ships
// every new block after them. The other branch compares the new image's whole
// blocks and its tail.
struct PassPlan {
    qint64 blockSize = maxBlockSize;
    qint64 oldLength = 0;
    qint64 newLength = 0;
    bool growth = false;
    qint64 commonBlocks = 0;
    qint64 extraBlocks = 0;
    qint64 tailLength = 0;
};

[[nodiscard]] PassPlan planPasses(qint64 oldLength, qint64 newLength, qint64 blockSize);

// The log lines that announce a plan: the branch, and in the non-growth branch
// "l0,l1:" with the compared blocks and the tail length.
[[nodiscard]] QStringList planLogLines(const PassPlan &plan);

// The new image as it was when the user chose it: the run refuses an image that
// no longer matches, and the package header carries these CRCs.
struct ChosenImage {
    qint64 length = 0;
    quint32 crc = 0;
    quint32 uiCrc = 0;
    std::optional<FileStamp> stamp;
};

struct DiffRequest {
    QString newPath;
    QString oldPath;
    QString packagePath;
    qint64 blockSize = maxBlockSize;
    // Absent: the header takes the CRCs of the new image as this run reads it.
    std::optional<ChosenImage> chosenNewImage;
};

struct DiffOutcome {
    PassPlan plan;
    qint32 diffNum = 0;
    // Set when a package was written and read back.
    std::optional<PackageHeader> header;
};

// Room for one block of each image, maxBlockSize bytes each, owned by the caller
// so that one pair serves every run.
struct BlockBuffers {
    uchar *oldBlock = nullptr;
    uchar *newBlock = nullptr;
};

// One diff run: compares the images block by block, collects the records of the
// blocks to ship in a temporary file beside the package, and writes the package
// whole or not at all, then reads it back. The images are only ever read.
class DiffRun
{
public:
    // Without buffers, the run allocates its own pair.
    DiffRun(const DiffRequest &request, RunObserver &observer, BlockBuffers buffers = {});
    // Removes the temporary records file, whatever happened.
    ~DiffRun();
    DiffRun(const DiffRun &) = delete;
    DiffRun &operator=(const DiffRun &) = delete;

    // The temporary records file of a package: its path with "tmp" appended.
    [[nodiscard]] static QString tempPathFor(const QString &packagePath);

    // Refuses a package or temporary path that names one of the images.
    [[nodiscard]] static Status checkPathsApart(const QString &packagePath, const QString &newPath,
                                                const QString &oldPath);

    // All steps in order: prepare, the passes of the plan's branch, the package
    // when anything differs.
    [[nodiscard]] Result<DiffOutcome> execute();

    // The steps one by one, for a driver that shows them.
    // Checks the request, removes an earlier temporary file, measures and opens
    // both images and logs the plan.
    [[nodiscard]] Result<PassPlan> prepare();
    // Return the number of records written (diffNum).
    [[nodiscard]] Result<qint32> growthPasses(qint64 commonBlocks, qint64 extraBlocks, qint64 tailLength);
    [[nodiscard]] Result<qint32> nonGrowthPasses(qint64 commonBlocks, qint64 tailLength);
    // Records the first length bytes of the current new block as the block at
    // offset, appends the record to the temporary file and logs it under label.
    [[nodiscard]] Status writeBlockRecord(qint64 offset, qint64 length, const QString &label);
    // Writes the package from the temporary file, logs its header fields and
    // reads it back; removes it again when the read-back check fails.
    [[nodiscard]] Result<PackageHeader> writePackage(qint32 diffNum, qint64 nFileLen);

    // Removes the temporary records file; fails naming it when it cannot be removed.
    [[nodiscard]] Status finish();

    const QString &tempPath() const { return m_tempPath; }

private:
    // blocks whole blocks from *offset on, each followed by a turn; moves *offset past them.
    [[nodiscard]] Status wholeBlockPass(qint64 blocks, bool compareWithOld, const QString &label, qint64 *offset);
    [[nodiscard]] Status passBlock(qint64 offset, qint64 length, bool compareWithOld, const QString &label);
    [[nodiscard]] Status afterWholeBlock();
    [[nodiscard]] Status checkNewImageAsChosen() const;
    // After the passes: the images are still the files that were read, and
    // the new image's bytes have the CRC it had when it was chosen.
    [[nodiscard]] Result<qint32> passesDone() const;
    [[nodiscard]] Result<PackageHeader> headerFor(qint32 diffNum, qint64 nFileLen);
    // Writes the package whole from its header and the temporary file, then
    // reads it back; removes it again when the read-back check fails.
    [[nodiscard]] Status writeAndReadBack(const PackageHeaderBytes &headerBytes) const;
    // Does work on a thread of its own, telling the observer stillWorking()
    // until it is done; work touches files only, never the observer.
    template<typename Work>
    auto whileStillWorking(Work work) -> decltype(work());

    DiffRequest m_request;
    RunObserver &m_observer;
    QString m_tempPath;
    ImageReader m_oldImage;
    ImageReader m_newImage;
    std::optional<FileStamp> m_oldStamp;
    std::optional<FileStamp> m_newStamp;
    QFile m_records;
    bool m_pathsApart = false;
    qint32 m_diffNum = 0;
    qint64 m_recordAreaLength = 0;
    quint32 m_newImageCrc = 0;
    std::array<uchar, headerWordsEnd> m_newLeadingBytes{};
    PassPlan m_plan;
    std::vector<uchar> m_ownBuffers;
    // The record being written: its 16-byte header, then its data.
    std::vector<uchar> m_recordBuffer;
    uchar *m_oldBlock = nullptr;
    uchar *m_newBlock = nullptr;
};

} // namespace brenvik
