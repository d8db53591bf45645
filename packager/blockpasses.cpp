#include "packager/blockpasses.h"

#include "files/blockfile.h"
#include "image/crc.h"
#include "files/samefile.h"
#include "image/hextext.h"
#include "image/imagescan.h"
#include "packager/packageapply.h"
#include "packager/packagereader.h"
#include "packager/record.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

namespace brenvik {

qint64 blockSizeForIndex(int index)
{
    switch (index) {
    case 1:
        return 65536;
    case 2:
        return 4096;
    default:
        return 131072;
    }
}

std::optional<qint64> blockSizeForText(const QString &text)
{
    const QStringList texts = {QStringLiteral("128K"), QStringLiteral("64K"), QStringLiteral("4K")};
    const int index = texts.indexOf(text);
    if (index < 0) {
        return std::nullopt;
    }
    return blockSizeForIndex(index);
}

PassPlan planPasses(qint64 oldLength, qint64 newLength, qint64 blockSize)
{
    PassPlan plan;
    plan.blockSize = blockSize;
    plan.oldLength = oldLength;
    plan.newLength = newLength;
    plan.growth = oldLength < newLength;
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

DiffRun::DiffRun(const DiffRequest &request, RunObserver &observer, BlockBuffers buffers)
    : m_request(request), m_observer(observer), m_tempPath(tempPathFor(request.packagePath)),
      m_oldImage(request.oldPath, coreText("the old image")), m_newImage(request.newPath, coreText("the new image")),
      m_records(m_tempPath), m_oldBlock(buffers.oldBlock), m_newBlock(buffers.newBlock)
{
    if (!m_oldBlock || !m_newBlock) {
        m_ownBuffers.resize(2 * maxBlockSize);
        m_oldBlock = m_ownBuffers.data();
        m_newBlock = m_ownBuffers.data() + maxBlockSize;
    }
}

DiffRun::~DiffRun()
{
    // Nothing more can be reported here; a leftover is removed by the next run.
    (void)finish();
}

QString DiffRun::tempPathFor(const QString &packagePath)
{
    return packagePath + QStringLiteral("tmp");
}

Status DiffRun::checkPathsApart(const QString &packagePath, const QString &newPath, const QString &oldPath)
{
    for (const QString &path : {packagePath, tempPathFor(packagePath)}) {
        for (const QString &image : {newPath, oldPath}) {
            if (sameFile(path, image)) {
                return Status::failure(coreText("\"%1\" is one of the images (\"%2\"). Choose another name for the "
                                                "package: the images are never written.")
                                           .arg(path, image));
            }
        }
    }
    return Status::success();
}

Result<DiffOutcome> DiffRun::execute()
{
    DiffOutcome outcome;
    const Result<PassPlan> plan = prepare();
    if (!plan.ok()) {
        return plan.status();
    }
    outcome.plan = plan.value();
    const Result<qint32> passes =
        outcome.plan.growth
            ? growthPasses(outcome.plan.commonBlocks, outcome.plan.extraBlocks, outcome.plan.tailLength)
            : nonGrowthPasses(outcome.plan.commonBlocks, outcome.plan.tailLength);
    if (!passes.ok()) {
        return passes.status();
    }
    outcome.diffNum = passes.value();
    if (outcome.diffNum > 0) {
        const Result<PackageHeader> header = writePackage(outcome.diffNum, outcome.plan.newLength);
        if (!header.ok()) {
            return header.status();
        }
        outcome.header = header.value();
    }
    const Status removed = finish();
    if (!removed.ok()) {
        return removed;
    }
    return outcome;
}

Result<PassPlan> DiffRun::prepare()
{
    const DiffRequest &request = m_request;
    if (request.newPath.isEmpty() || request.oldPath.isEmpty()) {
        return Status::failure(coreText("Choose the %1 image first.")
                                   .arg(request.newPath.isEmpty() ? coreText("new") : coreText("old")));
    }
    Status status = checkPathsApart(request.packagePath, request.newPath, request.oldPath);
    if (!status.ok()) {
        return status;
    }
    m_pathsApart = true;
    status = finish();
    if (!status.ok()) {
        return status;
    }
    const QFileInfo newInfo(request.newPath);
    const QFileInfo oldInfo(request.oldPath);
    for (const QFileInfo &image : {newInfo, oldInfo}) {
        status = checkImageLength(image.filePath(), image.size());
        if (!status.ok()) {
            return status;
        }
    }
    status = checkNewImageAsChosen();
    if (!status.ok()) {
        return status;
    }
    status = m_oldImage.open();
    if (status.ok()) {
        status = m_newImage.open();
    }
    if (!status.ok()) {
        return status;
    }
    m_oldStamp = fileStamp(request.oldPath);
    m_newStamp = fileStamp(request.newPath);
    // Unbuffered, so that a write that fails names the system's reason.
    if (!m_records.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        return Status::failure(coreText("Cannot create the temporary records file \"%1\": %2.")
                                   .arg(m_tempPath, m_records.errorString()));
    }
    m_plan = planPasses(oldInfo.size(), newInfo.size(), request.blockSize);
    for (const QString &line : planLogLines(m_plan)) {
        m_observer.logLine(line);
    }
    return m_plan;
}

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
        return Status::failure(coreText("The new image \"%1\" is gone since it was chosen. Choose the new image "
                                        "again.")
                                   .arg(m_request.newPath));
    }
    return Status::failure(coreText("The new image \"%1\" has changed since it was chosen (it was %2 bytes long "
                                    "then, and is %3 bytes long now, written or replaced). Choose the new image "
                                    "again.")
                               .arg(m_request.newPath)
                               .arg(chosen.length)
                               .arg(now.size()));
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
    if (m_request.chosenNewImage && m_request.chosenNewImage->crc != m_newImageCrc) {
        return Status::failure(coreText("The new image \"%1\" has changed since it was chosen (its CRC was %2 "
                                        "then, and is %3 now). Choose the new image again.")
                                   .arg(m_request.newPath, hexText(m_request.chosenNewImage->crc),
                                        hexText(m_newImageCrc)));
    }
    return m_diffNum;
}

Status DiffRun::passBlock(qint64 offset, qint64 length, bool compareWithOld, const QString &label)
{
    Status status = m_newImage.read(offset, m_newBlock, length);
    if (!status.ok()) {
        return status;
    }
    // Every byte of the new image passes here once, in order: the run learns the
    // image's CRC and header words from the very bytes it packages.
    m_newImageCrc = crc32Update(m_newImageCrc, m_newBlock, static_cast<std::size_t>(length));
    if (offset == 0) {
        std::copy_n(m_newBlock, std::min<qint64>(length, headerWordsEnd), m_newLeadingBytes.begin());
    }
    if (compareWithOld) {
        status = m_oldImage.read(offset, m_oldBlock, length);
        if (!status.ok()) {
            return status;
        }
        if (std::memcmp(m_oldBlock, m_newBlock, static_cast<std::size_t>(length)) == 0) {
            return Status::success();
        }
    }
    return writeBlockRecord(offset, length, label);
}

Status DiffRun::afterWholeBlock()
{
    m_observer.blockDone();
    if (m_observer.imagesMayHaveChanged()) {
        m_oldImage.discardReadAhead();
        m_newImage.discardReadAhead();
    }
    if (m_observer.stopRequested()) {
        return Status::failure(coreText("The run was stopped; no package was written."));
    }
    return Status::success();
}

Status DiffRun::writeBlockRecord(qint64 offset, qint64 length, const QString &label)
{
    // The comparison saw the image's true bytes; the record never carries the
    // image header words.
    if (offset == 0) {
        blankHeaderWords(m_newBlock, length);
    }
    const auto offsetField = static_cast<quint32>(offset);
    const auto lengthField = static_cast<quint32>(length);
    const quint32 crc = crc32Buffer(m_newBlock, lengthField);
    // The record is assembled whole and written with one call: a call per
    // record costs more than the copy, where thousands of small blocks differ.
    m_recordBuffer.resize(static_cast<std::size_t>(recordHeaderSize + length));
    encodeRecordHeader(offsetField, lengthField, crc, m_recordBuffer.data());
    std::copy_n(m_newBlock, length, m_recordBuffer.begin() + recordHeaderSize);
    if (!writeFully(m_records, reinterpret_cast<const char *>(m_recordBuffer.data()),
                    recordHeaderSize + length)) {
        return Status::failure(coreText("Cannot write the record of the block at %1 to the temporary file \"%2\": "
                                        "%3.")
                                   .arg(hexText(offsetField), m_tempPath, m_records.errorString()));
    }
    m_recordAreaLength += recordHeaderSize + length;
    ++m_diffNum;
    m_observer.logLine(recordLogLine(label, offsetField, lengthField, crc));
    return Status::success();
}

Result<PackageHeader> DiffRun::headerFor(qint32 diffNum, qint64 nFileLen)
{
    if (!m_records.flush()) {
        return Status::failure(
            coreText("Cannot write the temporary file \"%1\": %2.").arg(m_tempPath, m_records.errorString()));
    }
    m_records.close();
    PackageHeader fields;
    fields.diffNum = static_cast<quint32>(diffNum);
    fields.nFileLen = static_cast<quint32>(nFileLen);
    if (m_request.chosenNewImage) {
        // passesDone() has checked that the bytes read are the image as chosen.
        const ChosenImage &chosen = *m_request.chosenNewImage;
        fields.fileCrc = chosen.crc;
        fields.uiCrc = chosen.uiCrc;
    } else {
        fields.fileCrc = m_newImageCrc;
        fields.uiCrc = declaredOrComputedCrc(readHeaderWords(m_newLeadingBytes.data(), nFileLen), nFileLen,
                                             m_newImageCrc);
    }
    const Result<FileChecksum> recordArea = checksumFile(m_tempPath);
    if (!recordArea.ok()) {
        return recordArea.status();
    }
    if (recordArea.value().length != m_recordAreaLength) {
        return Status::failure(coreText("The temporary file \"%1\" holds %2 bytes, but %3 bytes of records were "
                                        "written to it.")
                                   .arg(m_tempPath)
                                   .arg(recordArea.value().length)
                                   .arg(m_recordAreaLength));
    }
    fields.diffBlockLen = static_cast<quint32>(recordArea.value().length);
    fields.diffBlockCrc = recordArea.value().crc;
    return fields;
}

template<typename Work>
auto DiffRun::whileStillWorking(Work work) -> decltype(work())
{
    // Long enough to cost nothing, short enough for a window to feel responsive.
    constexpr std::chrono::milliseconds stillWorkingInterval{10};
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(stillWorkingInterval) != std::future_status::ready) {
        m_observer.stillWorking();
    }
    return done.get();
}

Result<PackageHeader> DiffRun::writePackage(qint32 diffNum, qint64 nFileLen)
{
    const Result<PackageHeader> fields = whileStillWorking([&] { return headerFor(diffNum, nFileLen); });
    if (!fields.ok()) {
        return fields;
    }
    const PackageHeaderBytes headerBytes = encodePackageHeader(fields.value());
    const PackageHeader header = decodePackageHeader(headerBytes.data());
    for (const QString &line : packageHeaderLogLines(header)) {
        m_observer.logLine(line);
    }
    const Status written = whileStillWorking([&] {
        const Status status = writeAndReadBack(headerBytes);
        // Removing a large file takes a while too; finish() removes it
        // again, and reports a failure, should this fail.
        QFile::remove(m_tempPath);
        return status;
    });
    if (!written.ok()) {
        return written;
    }
    return header;
}

Status DiffRun::writeAndReadBack(const PackageHeaderBytes &headerBytes) const
{
    // Built beside its target and moved into place only when complete, so an
    // earlier file at the path survives any failure.
    const QString &packagePath = m_request.packagePath;
    QSaveFile package(packagePath);
    // Unbuffered, so that a write that fails names the system's reason.
    if (!package.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return Status::failure(
            coreText("Cannot write the package \"%1\": %2.").arg(packagePath, package.errorString()));
    }
    Status status = Status::success();
    if (!writeFully(package, reinterpret_cast<const char *>(headerBytes.data()), packageHeaderSize)) {
        status = Status::failure(
            coreText("Cannot write the package \"%1\": %2.").arg(packagePath, package.errorString()));
    }
    if (status.ok()) {
        status = copyFileInto(package, packagePath, m_tempPath);
    }
    if (status.ok() && !package.commit()) {
        status = Status::failure(
            coreText("Cannot write the package \"%1\": %2.").arg(packagePath, package.errorString()));
    }
    if (!status.ok()) {
        return status;
    }
    // The same checks as a package handed to "brenvik-cli verify --new".
    const Result<RebuildOutcome> verified = verifyPackageFiles(packagePath, m_request.oldPath, m_request.newPath);
    if (!verified.ok()) {
        QFile::remove(packagePath);
        return Status::failure(coreText("The package read back from \"%1\" is wrong, so it was removed. %2")
                                   .arg(packagePath, verified.message()),
                               verified.status().kind());
    }
    return Status::success();
}

Status DiffRun::finish()
{
    if (m_records.isOpen()) {
        m_records.close();
    }
    // Until the paths are known to be apart, the temporary path may name an image.
    if (!m_pathsApart) {
        return Status::success();
    }
    QFile leftover(m_tempPath);
    if (leftover.exists() && !leftover.remove()) {
        return Status::failure(coreText("Cannot remove the temporary file \"%1\": %2.")
                                   .arg(m_tempPath, leftover.errorString()));
    }
    return Status::success();
}

} // namespace brenvik
