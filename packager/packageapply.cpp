#include "packager/packageapply.h"

#include "files/filekind.h"
#include "files/imagereader.h"
#include "files/outputfile.h"
#include "image/crc.h"
#include "image/headerwords.h"
#include "image/hextext.h"
#include "packager/packagereader.h"
#include "packager/record.h"

#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <vector>

namespace brenvik {

namespace {

Status mismatch(const QString &message)
{
    return Status::failure(message, FailureKind::invalidPackage);
}

// The header words a new image of this header had: present only when the
// header shows they were valid, as then they are length, ui_crc and its complement.
Result<std::optional<std::array<uchar, headerWordsSize>>> headerWordsFromHeader(const PackageHeader &header)
{
    if (header.uiCrc == header.fileCrc) {
        return std::optional<std::array<uchar, headerWordsSize>>();
    }
    if (header.nFileLen < headerWordsEnd) {
        return mismatch(
            coreText("The package's header gives ui_crc %1 apart from file_crc %2, which only an "
                     "image with valid header words has, but its new image is %3 bytes long and so "
                     "has none.")
                .arg(hexText(header.uiCrc), hexText(header.fileCrc))
                .arg(header.nFileLen));
    }
    std::array<uchar, headerWordsSize> words{};
    qToLittleEndian<quint32>(header.nFileLen, words.data());
    qToLittleEndian<quint32>(header.uiCrc, words.data() + 4);
    qToLittleEndian<quint32>(~header.uiCrc, words.data() + 8);
    return std::optional<std::array<uchar, headerWordsSize>>(words);
}

// Lays records over the old image in order, as a device does, and hands every
// byte of the result once, in order, to the CRC and to the output when there is one.
class ImageRebuild
{
public:
    ImageRebuild(const QString &oldPath, OutputFile *output, const StopCheck &stopRequested)
        : m_old(oldPath, coreText("the old image")), m_output(output), m_stopRequested(stopRequested)
    {
    }

    Status open(const PackageHeader &header)
    {
        m_header = header;
        const Result<std::optional<std::array<uchar, headerWordsSize>>> words = headerWordsFromHeader(header);
        if (!words.ok()) {
            return words.status();
        }
        m_restoredWords = words.value();
        const Status opened = m_old.open();
        m_oldLength = m_old.size();
        return opened;
    }

    Status record(const RecordHeader &record, const uchar *data)
    {
        const Status gap = copyFromOld(record.offset);
        if (!gap.ok()) {
            return gap;
        }
        if (record.offset != 0 || record.length <= headerWordsOffset) {
            m_position += record.length;
            return deliver(data, record.length);
        }
        // The record at offset 0 carries the header words as 0xFF.
        m_blankedWordsCarried = true;
        std::vector<uchar> firstBlock(data, data + record.length);
        if (m_restoredWords) {
            const qint64 end = std::min<qint64>(record.length, headerWordsEnd);
            std::copy_n(m_restoredWords->begin(), end - headerWordsOffset,
                        firstBlock.begin() + headerWordsOffset);
        }
        m_position += record.length;
        return deliver(firstBlock.data(), record.length);
    }

    Result<RebuildOutcome> finish()
    {
        const Status gap = copyFromOld(m_header.nFileLen);
        if (!gap.ok()) {
            return gap;
        }
        RebuildOutcome outcome;
        outcome.header = m_header;
        outcome.crc = m_crc;
        outcome.headerWords = !m_blankedWordsCarried      ? HeaderWordsOutcome::asLaid
                              : m_restoredWords           ? HeaderWordsOutcome::restored
                              : m_crc == m_header.fileCrc ? HeaderWordsOutcome::confirmedBlank
                                                          : HeaderWordsOutcome::unconfirmed;
        if (outcome.headerWords != HeaderWordsOutcome::unconfirmed && m_crc != m_header.fileCrc) {
            return mismatch(
                coreText("The records laid over the old image \"%1\" give an image whose CRC is %2, "
                         "but the package's header gives file_crc %3: the old image is not the one "
                         "the package was made from.")
                    .arg(m_old.path(), hexText(m_crc), hexText(m_header.fileCrc)));
        }
        return outcome;
    }

private:
    static constexpr qint64 chunkSize = 1 << 20;

    // The bytes from the current position to end are carried by no record,
    // so they are the old image's.
    Status copyFromOld(qint64 end)
    {
        const Status covered = checkGapInOldImage(m_position, end, m_oldLength, m_old.path());
        if (!covered.ok()) {
            return covered;
        }
        // end is at most the old image's length here, which bounds the buffer.
        m_oldBytes.resize(
            static_cast<std::size_t>(std::min(chunkSize, std::max<qint64>(end - m_position, 0))));
        while (m_position < end) {
            const qint64 length = std::min(chunkSize, end - m_position);
            Status status = m_old.read(m_position, m_oldBytes.data(), length);
            if (status.ok()) {
                status = deliver(m_oldBytes.data(), length);
            }
            if (!status.ok()) {
                return status;
            }
            m_position += length;
        }
        return Status::success();
    }

    // Hands on bytes of the result; a stop asked for is seen here, at least once a chunk.
    Status deliver(const uchar *bytes, qint64 length)
    {
        if (m_stopRequested && m_stopRequested()) {
            return Status::failure(coreText("Stopped; nothing was written."), FailureKind::stopped);
        }
        m_crc = crc32Update(m_crc, bytes, static_cast<std::size_t>(length));
        return m_output ? m_output->write(bytes, length) : Status::success();
    }

    ImageReader m_old;
    OutputFile *m_output;
    StopCheck m_stopRequested;
    PackageHeader m_header;
    std::optional<std::array<uchar, headerWordsSize>> m_restoredWords;
    qint64 m_oldLength = 0;
    qint64 m_position = 0;
    quint32 m_crc = 0;
    bool m_blankedWordsCarried = false;
    std::vector<uchar> m_oldBytes;
};

// Every check of the reader, before any image is looked at: a malformed
// package is reported as such, whatever the images hold.
Status checkPackage(const QString &packagePath)
{
    PackageReader package(packagePath);
    const Status status = package.open();
    return status.ok() ? package.readRecords() : status;
}

// Lays a package that checkPackage() has passed over the old image.
Result<RebuildOutcome> rebuild(const QString &packagePath, const QString &oldPath, OutputFile *output,
                               const StopCheck &stopRequested = {})
{
    PackageReader package(packagePath);
    Status status = package.open();
    if (!status.ok()) {
        return status;
    }
    ImageRebuild image(oldPath, output, stopRequested);
    status = image.open(package.header());
    if (!status.ok()) {
        return status;
    }
    status = package.readRecords(
        [&image](const RecordHeader &record, const uchar *data) { return image.record(record, data); });
    if (!status.ok()) {
        return status;
    }
    return image.finish();
}

// The new image's header words must declare the header's ui_crc, or none
// must be valid and ui_crc be file_crc.
Status checkDeclaredCrc(const PackageHeader &header, const QString &newPath)
{
    ImageReader image(newPath, coreText("the new image"));
    Status status = image.open();
    std::array<uchar, headerWordsEnd> leadingBytes{};
    const qint64 available = std::min<qint64>(header.nFileLen, headerWordsEnd);
    if (status.ok()) {
        status = image.read(0, leadingBytes.data(), available);
    }
    if (!status.ok()) {
        return status;
    }
    const quint32 declared = declaredOrComputedCrc(readHeaderWords(leadingBytes.data(), available),
                                                   header.nFileLen, header.fileCrc);
    if (declared != header.uiCrc) {
        return mismatch(
            coreText("The package's header gives ui_crc %1, but the header words of \"%2\" give %3.")
                .arg(hexText(header.uiCrc), newPath, hexText(declared)));
    }
    return Status::success();
}

// The applied image, read back from storage, has the length and CRC it was
// written with.
Status readBackImage(const OutputFile &output, const RebuildOutcome &written)
{
    const Result<FileChecksum> readBack = checksumFile(output.temporaryPath());
    if (!readBack.ok()) {
        return readBack.status();
    }
    if (readBack.value().length != written.header.nFileLen || readBack.value().crc != written.crc) {
        return Status::failure(
            coreText("The image read back from storage is not what was written (%1 bytes "
                     "with CRC %2, where %3 bytes with CRC %4 were written), so it did not "
                     "replace \"%5\".")
                .arg(readBack.value().length)
                .arg(hexText(readBack.value().crc))
                .arg(written.header.nFileLen)
                .arg(hexText(written.crc), output.targetPath()));
    }
    return Status::success();
}

} // namespace

Result<RebuildOutcome> applyPackage(const QString &packagePath, const QString &oldPath,
                                    const QString &outputPath, const StopCheck &stopRequested)
{
    const QString description = coreText("the new image");
    Status status = checkOutputApart(outputPath, description, packagePath, coreText("the package"));
    if (status.ok()) {
        status = checkOutputApart(outputPath, description, oldPath, coreText("the old image"));
    }
    OutputFile output(outputPath, description);
    if (status.ok()) {
        status = output.open();
    }
    if (status.ok()) {
        status = checkPackage(packagePath);
    }
    if (!status.ok()) {
        return status;
    }
    const Result<RebuildOutcome> outcome = rebuild(packagePath, oldPath, &output, stopRequested);
    if (!outcome.ok()) {
        return outcome;
    }
    status = output.finish();
    if (status.ok()) {
        status = readBackImage(output, outcome.value());
    }
    if (status.ok()) {
        status = output.replaceTarget();
    }
    if (!status.ok()) {
        return status;
    }
    return outcome;
}

Result<RebuildOutcome> checkPackageOverOld(const QString &packagePath, const QString &oldPath)
{
    const Status checked = checkPackage(packagePath);
    if (!checked.ok()) {
        return checked;
    }
    return rebuild(packagePath, oldPath, nullptr);
}

Result<RebuildOutcome> verifyPackageFiles(const QString &packagePath, const QString &oldPath,
                                          const std::optional<QString> &newPath)
{
    Status status = checkPackage(packagePath);
    // Against the new image before the rebuild's CRC: its first difference is
    // the most telling report.
    if (status.ok() && newPath) {
        status = verifyPackage(packagePath, oldPath, *newPath);
    }
    if (!status.ok()) {
        return status;
    }
    const Result<RebuildOutcome> outcome = rebuild(packagePath, oldPath, nullptr);
    if (!outcome.ok() || !newPath) {
        return outcome;
    }
    const Status declared = checkDeclaredCrc(outcome.value().header, *newPath);
    if (!declared.ok()) {
        return declared;
    }
    return outcome;
}

} // namespace brenvik
