/*
 * Plans and runs the block passes of a diff run. planPasses splits the image lengths into whole
 * blocks both images hold, whole blocks only the new one holds, and a tail shorter than a block;
 * the passes then walk the new image from offset 0 in that order. Each block goes through
 * passBlock, which reads it, feeds the digests, compares it with the old image when asked, and
 * writes a record when it differs or was not compared. After each whole block the observer gets a
 * turn and may stop the run.
 */
#include "packager/blockpasses.h"

#include "image/crc.h"
#include "packager/diffrun.h"
#include "packager/record.h"

#include <algorithm>
#include <cstring>

namespace brenvik {

PassPlan planPasses(qint64 oldLength, qint64 newLength, qint64 blockSize)
{
    PassPlan plan;
    plan.blockSize = blockSize;
    plan.oldLength = oldLength;
    plan.newLength = newLength;
    plan.growth = oldLength < newLength;
    // E.g. old 1000, new 2500, block 1024: growth, so 1000 / 1024 = 0 common blocks, 2500 / 1024 -
    // 0 = 2 extra and 2500 % 1024 = 452 tail bytes; old 3000 with the same new gives 2 common, 0
    // extra and the same tail.
    plan.commonBlocks = (plan.growth ? oldLength : newLength) / blockSize;
    plan.extraBlocks = plan.growth ? newLength / blockSize - plan.commonBlocks : 0;
    plan.tailLength = newLength % blockSize;
    return plan;
}

QStringList planLogLines(const PassPlan &plan)
{
    if (plan.growth) {
        return {QStringLiteral("nFileLen>oFileLen")};
    }
    return {QStringLiteral("nFileLen<=oFileLen"),
            QStringLiteral("l0,l1:%1,%2").arg(plan.commonBlocks).arg(plan.tailLength)};
}

Result<qint32> DiffRun::growthPasses(qint64 commonBlocks, qint64 extraBlocks, qint64 tailLength)
{
    m_diffNum = 0;
    qint64 offset = 0;
    Status status = wholeBlockPass(commonBlocks, true, QStringLiteral("diff0:"), &offset);
    if (status.ok()) {
        status = wholeBlockPass(extraBlocks, false, QStringLiteral("diff1:"), &offset);
    }
    if (status.ok() && tailLength > 0) {
        // Extra blocks and the tail are never compared, so each gets a record; the tail gets no
        // blockDone or stop check.
        status = passBlock(offset, tailLength, false, QStringLiteral("diff2:"));
    }
    if (!status.ok()) {
        return status;
    }
    return passesDone();
}

Result<qint32> DiffRun::nonGrowthPasses(qint64 commonBlocks, qint64 tailLength)
{
    m_diffNum = 0;
    qint64 offset = 0;
    Status status = wholeBlockPass(commonBlocks, true, QStringLiteral("diff0:"), &offset);
    if (status.ok() && tailLength > 0) {
        // Here the old image is at least as long as the new one, so its bytes cover the tail and
        // it can be compared.
        status = passBlock(offset, tailLength, true, QStringLiteral("diff1:"));
    }
    if (!status.ok()) {
        return status;
    }
    return passesDone();
}

// offset is shared with the caller, so the next pass and the tail start where this one stopped.
Status DiffRun::wholeBlockPass(qint64 blocks, bool compareWithOld, const QString &label, qint64 *offset)
{
    for (qint64 block = 0; block < blocks; ++block) {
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

Status DiffRun::passBlock(qint64 offset, qint64 length, bool compareWithOld, const QString &label)
{
    Status status = m_newImage.read(offset, m_newBlock, length);
    if (!status.ok()) {
        return status;
    }
    // Every byte of the new image passes here once, in order: the run learns the
    // image's CRC and header words from the very bytes it packages.
    m_newDigest.add(m_newBlock, length);
    if (offset == 0) {
        // Saved before writeBlockRecord can blank the header words, so that takeDeviceBytes
        // compares against the true bytes.
        std::copy_n(m_newBlock, std::min<qint64>(length, headerWordsEnd), m_newLeadingBytes.begin());
    }
    bool differs = true;
    if (compareWithOld) {
        status = m_oldImage.read(offset, m_oldBlock, length);
        if (!status.ok()) {
            return status;
        }
        if (m_oldDigest) {
            m_oldDigest->add(m_oldBlock, length);
        }
        differs = std::memcmp(m_oldBlock, m_newBlock, static_cast<std::size_t>(length)) != 0;
    }
    if (differs) {
        status = writeBlockRecord(offset, length, label);
    }
    if (status.ok()) {
        takeDeviceBytes(offset, length);
    }
    return status;
}

void DiffRun::takeDeviceBytes(qint64 offset, qint64 length)
{
    // The digest of the bytes as laid starts only when the first block's record blanked the header
    // words, and from then on takes every later block too.
    if (offset == 0 && length > headerWordsOffset) {
        // The block's bytes as laid: a record blanks bytes 372 to 383, else they
        // are the new image's own.
        const qint64 end = std::min(length, headerWordsEnd);
        const bool blanked = !std::equal(m_newBlock + headerWordsOffset, m_newBlock + end,
                                         m_newLeadingBytes.begin() + headerWordsOffset);
        if (blanked) {
            m_blankedDigest.emplace(m_manifest.has_value());
        }
    }
    if (m_blankedDigest) {
        m_blankedDigest->add(m_newBlock, length);
    }
}

Status DiffRun::afterWholeBlock()
{
    m_observer.blockDone();
    if (m_observer.imagesMayHaveChanged()) {
        m_oldImage.discardReadAhead();
        m_newImage.discardReadAhead();
    }
    return m_observer.stopRequested() ? stopped() : Status::success();
}

Status DiffRun::writeBlockRecord(qint64 offset, qint64 length, const QString &label)
{
    // The comparison saw the image's true bytes; the record never carries the
    // image header words.
    if (offset == 0) {
        // Blanked in place: takeDeviceBytes, called after this, sees the block as the record
        // carries it.
        blankHeaderWords(m_newBlock, length);
    }
    const auto offsetField = static_cast<quint32>(offset);
    const auto lengthField = static_cast<quint32>(length);
    const quint32 crc = crc32Buffer(m_newBlock, lengthField);
    const Status written = m_package.writeRecord(offsetField, lengthField, crc, m_newBlock);
    if (!written.ok()) {
        return written;
    }
    // Counted only once the record is written.
    ++m_diffNum;
    m_observer.logLine(recordLogLine(label, offsetField, lengthField, crc));
    return Status::success();
}

} // namespace brenvik
