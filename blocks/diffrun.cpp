/*
 * Compares an old and a new image block by block, writes each differing new block as a record into
 * a package, then finishes and commits the package with its header. execute drives it: prepare
 * checks the request and files and opens the outputs, one of two pass routines walks the plan
 * through passBlock, passesDone checks the images stayed as they were, and writePackage runs only
 * when a record was written. Three digests follow the bytes: the new image's, the old image's when
 * the images are described, and the device's once the header words are blanked.
 */
#include "blocks/diffrun.h"

#include "blocks/record.h"
#include "files/blockfile.h"
#include "files/filekind.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "image/imagescan.h"
#include "run/manifest.h"
#include "run/runpaths.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace brenvik {

DiffRun::DiffRun(const DiffRequest &request, RunObserver &observer, BlockBuffers buffers)
    : m_request(request), m_observer(observer), m_oldImage(request.oldPath, coreText("the old image")),
      m_newImage(request.newPath, coreText("the new image")), m_outputs(request),
      m_package(m_outputs.package()), m_stages(observer), m_newDigest(m_outputs.writesManifest()),
      m_oldBlock(buffers.oldBlock), m_newBlock(buffers.newBlock)
{
    // The old image's digest exists only when the outputs describe the images; passBlock and
    // digestRestOfOldImage feed it.
    if (m_outputs.describesImages()) {
        m_oldDigest.emplace(m_outputs.writesManifest());
    }
    // Unless both buffers are supplied, the run owns one vector of 2 × maxBlockSize = 262144
    // bytes, the new block starting at 131072, so the largest block size fits in each.
    if (!m_oldBlock || !m_newBlock) {
        m_ownBuffers.resize(2 * maxBlockSize);
        m_oldBlock = m_ownBuffers.data();
        m_newBlock = m_ownBuffers.data() + maxBlockSize;
    }
}

Result<DiffOutcome> DiffRun::execute()
{
    DiffOutcome outcome;
    const Result<PassPlan> plan = prepare();
    if (!plan.ok()) {
        return plan.status();
    }
    outcome.plan = plan.value();
    const PassPlan &p = outcome.plan;
    const Result<qint32> passes = p.growth ? growthPasses(p.commonBlocks, p.extraBlocks, p.tailLength)
                                           : nonGrowthPasses(p.commonBlocks, p.tailLength);
    if (!passes.ok()) {
        return passes.status();
    }
    outcome.diffNum = passes.value();
    // With no differing block the outcome keeps the plan and diffNum 0 but no header, statement or
    // device-image digest.
    if (outcome.diffNum > 0) {
        const Result<PackageHeader> header = writePackage(outcome.diffNum, p.newLength);
        if (!header.ok()) {
            return header.status();
        }
        outcome.header = header.value();
        outcome.headerWordsNotCarried = headerWordsNotCarried(header.value());
        outcome.deviceImage = deviceImageDigest(header.value());
        outcome.statement = m_statement;
    }
    return outcome;
}

// deviceImageDigest relies on this same test to choose between the blanked digest and the new
// image's.
bool DiffRun::headerWordsNotCarried(const PackageHeader &header) const
{
    // Where the header shows valid header words, the device restores them.
    return m_blankedDigest && header.uiCrc == header.fileCrc;
}

// The image the device ends with: the blanked bytes' digest when the header words are not carried,
// else the digest of every new byte read.
FileDigest DiffRun::deviceImageDigest(const PackageHeader &header) const
{
    return headerWordsNotCarried(header) ? m_blankedDigest->digest() : m_newDigest.digest();
}

// Checks run before anything is opened for writing: paths, both images, their lengths and the
// chosen image's stamp; only then the signature, the package and its reserved header.
Result<PassPlan> DiffRun::prepare()
{
    const DiffRequest &request = m_request;
    // Only one image is named: the new one whenever its path is empty, even if the old path is
    // empty too.
    if (request.newPath.isEmpty() || request.oldPath.isEmpty()) {
        return Status::failure(coreText("Choose the %1 image first.")
                                   .arg(request.newPath.isEmpty() ? coreText("new") : coreText("old")),
                               FailureKind::badRequest);
    }
    Status status = m_outputs.checkPaths();
    if (status.ok()) {
        status = m_oldImage.open();
    }
    if (status.ok()) {
        status = m_newImage.open();
    }
    if (!status.ok()) {
        return status;
    }
    const qint64 oldLength = m_oldImage.size();
    const qint64 newLength = m_newImage.size();
    // The new image is checked first, so when both lengths fail the message names the new image.
    for (const auto &[path, length] :
         {std::pair(request.newPath, newLength), std::pair(request.oldPath, oldLength)}) {
        status = checkImageLength(path, length);
        if (!status.ok()) {
            return status;
        }
    }
    status = checkNewImageAsChosen();
    if (!status.ok()) {
        return status;
    }
    // These stamps are compared again in passesDone, after every byte has been read.
    m_oldStamp = fileStamp(request.oldPath);
    m_newStamp = fileStamp(request.newPath);
    // The secret key first: a key that cannot be used stops the run before
    // any file is created.
    status = m_outputs.openSignature();
    if (status.ok()) {
        status = m_outputs.openPackage();
    }
    if (status.ok()) {
        status = m_package.reserveHeader();
    }
    if (!status.ok()) {
        return status;
    }
    m_plan = planPasses(oldLength, newLength, request.blockSize);
    for (const QString &line : planLogLines(m_plan)) {
        m_observer.logLine(line);
    }
    // One progress step per whole block and one for a tail: 2 common, 1 extra and a 6784-byte tail
    // give 4; the tail is not followed by afterWholeBlock, so its blockDone is never reported.
    m_observer.blocksPlanned(m_plan.wholeBlocks() + (m_plan.tailLength > 0 ? 1 : 0));
    m_observer.stageStarted(RunStage::comparing);
    return m_plan;
}

// A differing stamp fails here before any output is opened; a file now missing gets its own
// message; the CRC at choice time is checked only in passesDone, once the bytes are read.
Status DiffRun::checkNewImageAsChosen() const
{
    if (!m_request.chosenNewImage) {
        return Status::success();
    }
    const ChosenImage &chosen = *m_request.chosenNewImage;
    // A file replaced by another, resized or written to since has another stamp.
    if (fileStamp(m_request.newPath) == chosen.stamp) {
        return Status::success();
    }
    const QFileInfo now(m_request.newPath);
    if (!now.exists()) {
        return Status::failure(
            coreText("The new image \"%1\" is gone since it was chosen. Choose the new image "
                     "again.")
                .arg(m_request.newPath));
    }
    return Status::failure(
        coreText("The new image \"%1\" has changed since it was chosen (it was %2 bytes long "
                 "then, and is %3 bytes long now, written or replaced). Choose the new image "
                 "again.")
            .arg(m_request.newPath)
            .arg(chosen.length)
            .arg(now.size()));
}

// The new image's stamp is checked before the old one's, then the CRC of the bytes actually read
// against the chosen CRC; the record count is returned only when all hold.
Result<qint32> DiffRun::passesDone() const
{
    // The images are read through handles opened at the start, which go on
    // reading a file that was removed or replaced meanwhile: the package would
    // then describe images that are no longer there.
    for (const auto &[image, stampAtStart] :
         {std::pair(&m_newImage, m_newStamp), std::pair(&m_oldImage, m_oldStamp)}) {
        if (fileStamp(image->path()) != stampAtStart) {
            return Status::failure(coreText("\"%1\" was changed, replaced or removed during the run, so no "
                                            "package was written. Start the run again.")
                                       .arg(image->path()));
        }
    }
    const quint32 newImageCrc = m_newDigest.digest().crc;
    if (m_request.chosenNewImage && m_request.chosenNewImage->crc != newImageCrc) {
        return Status::failure(
            coreText("The new image \"%1\" has changed since it was chosen (its CRC was %2 "
                     "then, and is %3 now). Choose the new image again.")
                .arg(m_request.newPath, hexText(m_request.chosenNewImage->crc), hexText(newImageCrc)));
    }
    return m_diffNum;
}

// Lengths are stored in 32-bit fields. Without a chosen image, uiCrc comes from the header words
// saved from offset 0 in m_newLeadingBytes, passed with nFileLen and fileCrc to
// declaredOrComputedCrc.
PackageHeader DiffRun::headerFor(qint32 diffNum, qint64 nFileLen) const
{
    PackageHeader fields;
    fields.diffBlockLen = static_cast<quint32>(m_package.recordAreaLength());
    fields.diffBlockCrc = m_package.recordAreaCrc();
    fields.diffNum = static_cast<quint32>(diffNum);
    fields.nFileLen = static_cast<quint32>(nFileLen);
    if (m_request.chosenNewImage) {
        // passesDone() has checked that the bytes read are the image as chosen.
        const ChosenImage &chosen = *m_request.chosenNewImage;
        fields.fileCrc = chosen.crc;
        fields.uiCrc = chosen.uiCrc;
    } else {
        fields.fileCrc = m_newDigest.digest().crc;
        fields.uiCrc = declaredOrComputedCrc(readHeaderWords(m_newLeadingBytes.data(), nFileLen), nFileLen,
                                             fields.fileCrc);
    }
    return fields;
}

Result<PackageHeader> DiffRun::writePackage(qint32 diffNum, qint64 nFileLen)
{
    // Decoding the encoded bytes again makes the log lines and the returned header show the fields
    // as the bytes carry them.
    const PackageHeaderBytes headerBytes = encodePackageHeader(headerFor(diffNum, nFileLen));
    const PackageHeader header = decodePackageHeader(headerBytes.data());
    for (const QString &line : packageHeaderLogLines(header)) {
        m_observer.logLine(line);
    }
    // The steps capture headerBytes and header by reference, so they hold only while this call
    // lasts.
    PackageSteps steps;
    steps.finish = [&] { return m_package.finish(headerBytes); };
    steps.readBack = [&] { return m_package.readBack(); };
    steps.facts = [&] { return packageFacts(header); };
    const Result<std::optional<signing::Statement>> committed = m_outputs.commit(m_stages, steps);
    if (!committed.ok()) {
        return committed.status();
    }
    m_statement = committed.value();
    return header;
}

// Continues the old digest from the length it has seen to the end, in ioChunkSize pieces; this
// relies on passBlock adding old blocks in order from offset 0. E.g. growth, old 300000, block
// 131072: the passes read 262144 bytes, leaving 37856 here.
Status DiffRun::digestRestOfOldImage()
{
    std::vector<uchar> chunk;
    for (qint64 offset = m_oldDigest->digest().length; offset < m_oldImage.size();) {
        const qint64 length = std::min(ioChunkSize, m_oldImage.size() - offset);
        chunk.resize(static_cast<std::size_t>(length));
        const Status read = m_oldImage.read(offset, chunk.data(), length);
        if (!read.ok()) {
            return read;
        }
        m_oldDigest->add(chunk.data(), length);
        offset += length;
    }
    return Status::success();
}

// Run as a commit step, after the passes; completing the old digest first gives the manifest the
// whole old image.
Result<PackageFacts> DiffRun::packageFacts(const PackageHeader &header)
{
    const Status read = digestRestOfOldImage();
    if (!read.ok()) {
        return read;
    }
    PackageFacts facts;
    facts.manifest.blockSize = m_request.blockSize;
    facts.manifest.records = header.diffNum;
    facts.manifest.newImage = m_newDigest.digest();
    facts.manifest.deviceImage = deviceImageDigest(header);
    facts.manifest.oldImage = m_oldDigest->digest();
    // The old image's length is narrowed to 32 bits; the new image's facts come from the header
    // fields.
    facts.oldImage = {static_cast<quint32>(facts.manifest.oldImage.length), facts.manifest.oldImage.crc};
    facts.newImage = {header.nFileLen, header.fileCrc};
    return facts;
}

// Shared offset carries on across the passes: old 300000, new 400000, block 131072 compares 0 to
// 262143, ships the block at 262144, then a 6784-byte tail at 393216; extra blocks and tail are
// always records, as the old image holds no whole block there.
Result<qint32> DiffRun::growthPasses(qint64 commonBlocks, qint64 extraBlocks, qint64 tailLength)
{
    m_diffNum = 0;
    qint64 offset = 0;
    Status status = wholeBlockPass(commonBlocks, true, QStringLiteral("diff0:"), &offset);
    if (status.ok()) {
        status = wholeBlockPass(extraBlocks, false, QStringLiteral("diff1:"), &offset);
    }
    if (status.ok() && tailLength > 0) {
        status = passBlock(offset, tailLength, false, QStringLiteral("diff2:"));
    }
    if (!status.ok()) {
        return status;
    }
    return passesDone();
}

// Old is at least as long as new here, so every range read exists in both: new 300000, old 400000
// compare 2 blocks and then a 37856-byte tail at 262144.
Result<qint32> DiffRun::nonGrowthPasses(qint64 commonBlocks, qint64 tailLength)
{
    m_diffNum = 0;
    qint64 offset = 0;
    Status status = wholeBlockPass(commonBlocks, true, QStringLiteral("diff0:"), &offset);
    if (status.ok() && tailLength > 0) {
        status = passBlock(offset, tailLength, true, QStringLiteral("diff1:"));
    }
    if (!status.ok()) {
        return status;
    }
    return passesDone();
}

Status DiffRun::wholeBlockPass(qint64 blocks, bool compareWithOld, const QString &label, qint64 *offset)
{
    for (qint64 block = 0; block < blocks; ++block) {
        // The offset advances before a failure returns; each whole block is followed by
        // afterWholeBlock, which may stop the run.
        Status status = passBlock(*offset, m_request.blockSize, compareWithOld, label);
        *offset += m_request.blockSize;
        if (status.ok()) {
            status = afterWholeBlock();
        }
        if (!status.ok()) {
            return status;
        }
    }
    return Status::success();
}

// The new block is digested before any record write blanks its header words, so m_newDigest and
// m_newLeadingBytes hold the image's true bytes.
Status DiffRun::passBlock(qint64 offset, qint64 length, bool compareWithOld, const QString &label)
{
    Status status = m_newImage.read(offset, m_newBlock, length);
    if (!status.ok()) {
        return status;
    }
    // Every byte of the new image passes here once, in order: the run learns the
    // image's CRC and header words from the very bytes it packages.
    m_newDigest.add(m_newBlock, length);
    // Only the block at offset 0 holds the header words; the copy stops at headerWordsEnd or the
    // block's end, whichever comes first.
    if (offset == 0) {
        std::copy_n(m_newBlock, std::min<qint64>(length, headerWordsEnd), m_newLeadingBytes.begin());
    }
    bool differs = true;
    if (compareWithOld) {
        status = m_oldImage.read(offset, m_oldBlock, length);
        if (!status.ok()) {
            return status;
        }
        // Old bytes are digested only where compared; digestRestOfOldImage adds the unread rest.
        if (m_oldDigest) {
            m_oldDigest->add(m_oldBlock, length);
        }
        differs = std::memcmp(m_oldBlock, m_newBlock, static_cast<std::size_t>(length)) != 0;
    }
    // An equal block writes no record and leaves m_diffNum as it was.
    if (differs) {
        status = writeBlockRecord(offset, length, label);
    }
    if (status.ok()) {
        takeDeviceBytes(offset, length);
    }
    return status;
}

// Only the block at offset 0, longer than headerWordsOffset, can start the blanked digest: it
// starts when writeBlockRecord blanked m_newBlock there, and then takes this block and every later
// one, giving the image as the device lays it. An unchanged first block is never blanked.
void DiffRun::takeDeviceBytes(qint64 offset, qint64 length)
{
    if (offset == 0 && length > headerWordsOffset) {
        // The block's bytes as laid: a record blanks bytes 372 to 383, else they
        // are the new image's own.
        const qint64 end = std::min(length, headerWordsEnd);
        const bool blanked = !std::equal(m_newBlock + headerWordsOffset, m_newBlock + end,
                                         m_newLeadingBytes.begin() + headerWordsOffset);
        if (blanked) {
            m_blankedDigest.emplace(m_outputs.writesManifest());
        }
    }
    if (m_blankedDigest) {
        m_blankedDigest->add(m_newBlock, length);
    }
}

// Stop requests are polled only between whole blocks, never after a tail; a stop ends the run
// through stoppedBeforeWriting.
Status DiffRun::afterWholeBlock()
{
    m_observer.blockDone();
    if (m_observer.imagesMayHaveChanged()) {
        m_oldImage.discardReadAhead();
        m_newImage.discardReadAhead();
    }
    return m_observer.stopRequested() ? stoppedBeforeWriting() : Status::success();
}

Status DiffRun::writeBlockRecord(qint64 offset, qint64 length, const QString &label)
{
    // The comparison saw the image's true bytes; the record never carries the
    // image header words.
    if (offset == 0) {
        // Blanking changes m_newBlock in place, which takeDeviceBytes then compares against the
        // saved leading bytes.
        blankHeaderWords(m_newBlock, length);
    }
    const auto offsetField = static_cast<quint32>(offset);
    const auto lengthField = static_cast<quint32>(length);
    // The CRC covers the bytes the record carries, after blanking; offset and length are narrowed
    // to 32-bit fields.
    const quint32 crc = crc32Buffer(m_newBlock, lengthField);
    const Status written = m_package.writeRecord(offsetField, lengthField, crc, m_newBlock);
    if (!written.ok()) {
        return written;
    }
    // m_diffNum grows only once the record is written, so a failed write is not counted.
    ++m_diffNum;
    m_observer.logLine(recordLogLine(label, offsetField, lengthField, crc));
    return Status::success();
}

} // namespace brenvik
