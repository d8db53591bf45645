/*
 * Builds an image's facts in one chunked pass. checkImageLength first gates the size reported by
 * the file system. checksumFile then computes the length and CRC while the consumer keeps the
 * first 384 bytes and reports progress. The header words and the declared CRC are derived from
 * those bytes afterwards.
 */
#include "image/imagescan.h"

#include "files/blockfile.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstring>

namespace brenvik {

QString newImageLogLine(quint32 imageCrc, quint32 uiCrc)
{
    return QStringLiteral("New File CRC:") + hexText(imageCrc) + QStringLiteral(",UI CRC:") + hexText(uiCrc);
}

Status checkImageLength(const QString &path, qint64 length)
{
    // The limit is inclusive: 2147483647 bytes pass and one more fails.
    if (length <= maxImageLength) {
        return Status::success();
    }
    return Status::failure(coreText("\"%1\" is %2 bytes long. Images must be shorter than "
                                    "2 GiB (2147483648 bytes): a package stores lengths and "
                                    "offsets as 32-bit numbers.")
                               .arg(path)
                               .arg(length));
}

Result<ImageFacts> scanImage(const QString &path, const ScanProgress &progress)
{
    const qint64 expectedLength = QFileInfo(path).size();
    const Status lengthAllowed = checkImageLength(path, expectedLength);
    if (!lengthAllowed.ok()) {
        return lengthAllowed;
    }
    ImageFacts facts;
    facts.stamp = fileStamp(path);
    // The array starts zeroed so that a short file leaves no stray bytes, and readHeaderWords
    // refuses it anyway because facts.length is under 384.
    std::array<uchar, headerWordsEnd> leadingBytes{};
    qint64 seen = 0;
    const Result<FileChecksum> checksum =
        checksumFile(path, ioChunkSize, [&](const char *data, qint64 length) {
            if (seen < headerWordsEnd) {
                // The copy spans chunk boundaries: a first chunk of 100 bytes copies 100, and the
                // next copies the remaining 284.
                const qint64 wanted = std::min(length, headerWordsEnd - seen);
                std::memcpy(leadingBytes.data() + seen, data, static_cast<std::size_t>(wanted));
            }
            seen += length;
            // expectedLength is the size taken before reading, used here as the progress total.
            if (progress && progress(seen, expectedLength)) {
                return Status::failure(coreText("Reading \"%1\" was stopped.").arg(path),
                                       FailureKind::stopped);
            }
            return Status::success();
        });
    if (!checksum.ok()) {
        return checksum.status();
    }
    facts.length = checksum.value().length;
    facts.crc = checksum.value().crc;
    facts.headerWords = readHeaderWords(leadingBytes.data(), facts.length);
    facts.uiCrc = declaredOrComputedCrc(facts.headerWords, facts.length, facts.crc);
    return facts;
}

} // namespace brenvik
