#pragma once

#include "blocks/blockpasses.h"
#include "blocks/packageheader.h"
#include "blocks/packagewriter.h"
#include "common/status.h"
#include "files/imagereader.h"
#include "files/outputfile.h"
#include "files/samefile.h"
#include "image/headerwords.h"
#include "run/packageoutputs.h"
#include "run/runobserver.h"
#include "run/runpaths.h"
#include "run/runstages.h"
#include "signing/signaturefiles.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace brenvik {

// The new image as it was when the user chose it: the run refuses an image that
// no longer matches, and the package header carries these CRCs.
struct ChosenImage {
    qint64 length = 0;
    quint32 crc = 0;
    quint32 uiCrc = 0;
    std::optional<FileStamp> stamp;
};

// A block package to make: the paths, the block size and the new image as chosen.
struct DiffRequest : PackageRunPaths {
    qint64 blockSize = maxBlockSize;
    // Absent: the header takes the CRCs of the new image as this run reads it.
    std::optional<ChosenImage> chosenNewImage;
};

struct DiffOutcome {
    PassPlan plan;
    qint32 diffNum = 0;
    // Set when a package was written, read back and put in place.
    std::optional<PackageHeader> header;
    // The package carries the record at offset 0, whose bytes 372 to 383 stay
    // 0xFF on the device, while the new image holds other bytes there and its
    // header does not tell them: the result equals the new image but there
    // (see headerWordsNotCarriedText).
    bool headerWordsNotCarried = false;
    // With a package: the image a device holds after applying it (the new
    // image unless headerWordsNotCarried); its sha256 only with a manifest.
    std::optional<FileDigest> deviceImage;
    // What the package's signature states, when it was signed.
    std::optional<signing::Statement> statement;
};

// Room for one block of each image, maxBlockSize bytes each, owned by the caller
// so that one pair serves every run.
struct BlockBuffers {
    uchar *oldBlock = nullptr;
    uchar *newBlock = nullptr;
};

// One diff run: compares the images block by block and writes the records of
// the blocks to ship straight into the package's temporary file, then fills in
// the header and hands the package to the one run shell (PackageOutputs),
// which reads it back from storage and only then lets it (and its manifest and
// signature) replace the files at their paths. The images are only ever read;
// on any failure or stop every file is as it was before the run.
class DiffRun
{
public:
    // Without buffers, the run allocates its own pair.
    DiffRun(const DiffRequest &request, RunObserver &observer, BlockBuffers buffers = {});

    // All steps in order: prepare, the passes of the plan's branch, and the
    // package when any record was written.
    [[nodiscard]] Result<DiffOutcome> execute();

    // Checks the request (paths apart, inputs regular files, outputs allowed),
    // opens both images and the package's temporary file, and logs the plan.
    [[nodiscard]] Result<PassPlan> prepare();
    // The passes of each branch; the number of records written (diffNum).
    [[nodiscard]] Result<qint32> growthPasses(qint64 commonBlocks, qint64 extraBlocks, qint64 tailLength);
    [[nodiscard]] Result<qint32> nonGrowthPasses(qint64 commonBlocks, qint64 tailLength);
    // Records the first length bytes of the current new block as the block at
    // offset, writes the record to the package and logs it under label.
    [[nodiscard]] Status writeBlockRecord(qint64 offset, qint64 length, const QString &label);
    // Fills in and logs the header, syncs and reads back the package, writes
    // the manifest and the signature when they were asked for, and puts them
    // in place.
    [[nodiscard]] Result<PackageHeader> writePackage(qint32 diffNum, qint64 nFileLen);

    // The package's temporary file, where the records collect; it replaces the
    // package path only once it has been read back.
    const QString &tempPath() const { return m_outputs.package().temporaryPath(); }

private:
    [[nodiscard]] Status checkNewImageAsChosen() const;
    // blocks whole blocks from *offset on, each followed by a turn; moves *offset past them.
    [[nodiscard]] Status wholeBlockPass(qint64 blocks, bool compareWithOld, const QString &label,
                                        qint64 *offset);
    [[nodiscard]] Status passBlock(qint64 offset, qint64 length, bool compareWithOld, const QString &label);
    [[nodiscard]] Status afterWholeBlock();
    // After the passes: the images are still the files that were read, and
    // the new image's bytes have the CRC it had when it was chosen.
    [[nodiscard]] Result<qint32> passesDone() const;
    [[nodiscard]] PackageHeader headerFor(qint32 diffNum, qint64 nFileLen) const;
    [[nodiscard]] bool headerWordsNotCarried(const PackageHeader &header) const;
    [[nodiscard]] FileDigest deviceImageDigest(const PackageHeader &header) const;
    // The new image's bytes as the device holds them once this block is laid:
    // the record at offset 0 may have blanked some.
    void takeDeviceBytes(qint64 offset, qint64 length);
    // Reads the old image's bytes that no pass compared, through the run's own
    // handle, so that the manifest describes the very file the run read.
    [[nodiscard]] Status digestRestOfOldImage();
    // What the manifest and the signature say of the package with this header.
    [[nodiscard]] Result<PackageFacts> packageFacts(const PackageHeader &header);

    DiffRequest m_request;
    RunObserver &m_observer;
    ImageReader m_oldImage;
    ImageReader m_newImage;
    std::optional<FileStamp> m_oldStamp;
    std::optional<FileStamp> m_newStamp;
    PackageOutputs m_outputs;
    PackageWriter m_package;
    RunStages m_stages;
    std::optional<signing::Statement> m_statement;
    qint32 m_diffNum = 0;
    // Every byte of the new image, as read; the SHA-256 only for a manifest.
    RunningDigest m_newDigest;
    // Every byte of the old image the passes compared, and the rest for the
    // manifest or the signature; only for them (its SHA-256 for a manifest).
    std::optional<RunningDigest> m_oldDigest;
    // The image a device holds once the record at offset 0 has blanked bytes
    // 372 to 383 where the new image holds other bytes; none while it has not.
    std::optional<RunningDigest> m_blankedDigest;
    std::array<uchar, headerWordsEnd> m_newLeadingBytes{};
    PassPlan m_plan;
    std::vector<uchar> m_ownBuffers;
    uchar *m_oldBlock = nullptr;
    uchar *m_newBlock = nullptr;
};

} // namespace brenvik
