#include "blocks/packagereader.h"

#include "blocks/blocksizes.h"
#include "common/bigendian.h"
#include "files/blockfile.h"
#include "files/filekind.h"
#include "image/crc.h"
#include "image/headerwords.h"
#include "image/hextext.h"
#include "image/imagescan.h"

#include <algorithm>
#include <vector>

namespace brenvik {

namespace {

// Read unit for the rest of a record area whose CRC must be known.

QString blockSizesText()
{
    QStringList sizes;
    for (const BlockSizeChoice &size : blockSizeChoices) {
        sizes.append(QString::number(size.bytes));
    }
    return sizes.join(QStringLiteral(", "));
}

} // namespace

QString packageCheckName(PackageCheck check)
{
    switch (check) {
    case PackageCheck::headerComplete:
        return QStringLiteral("header_complete");
    case PackageCheck::magic:
        return QStringLiteral("magic");
    case PackageCheck::headerCrc:
        return QStringLiteral("header_crc");
    case PackageCheck::packageLength:
        return QStringLiteral("package_length");
    case PackageCheck::recordAreaCrc:
        return QStringLiteral("record_area_crc");
    case PackageCheck::recordsAnnounced:
        return QStringLiteral("records_announced");
    case PackageCheck::newImageLength:
        return QStringLiteral("new_image_length");
    case PackageCheck::uiCrcHeaderWords:
        return QStringLiteral("ui_crc_header_words");
    case PackageCheck::recordBounds:
        return QStringLiteral("record_bounds");
    case PackageCheck::offsetsIncreasing:
        return QStringLiteral("offsets_increasing");
    case PackageCheck::offsetsInsideImage:
        return QStringLiteral("offsets_inside_image");
    case PackageCheck::recordCrc:
        return QStringLiteral("record_crc");
    case PackageCheck::blockSize:
        return QStringLiteral("block_size");
    case PackageCheck::recordCount:
        return QStringLiteral("record_count");
    }
    return QString();
}

bool checkedPerRecord(PackageCheck check)
{
    return check >= PackageCheck::recordBounds && check <= PackageCheck::blockSize;
}

PackageReader::PackageReader(const QString &path) : m_path(path), m_file(path) {}

Status PackageReader::failure(PackageCheck check, const QString &what)
{
    m_failedCheck = check;
    return Status::failure(coreText("Invalid package \"%1\": %2").arg(m_path, what),
                           FailureKind::invalidPackage);
}

Status PackageReader::areaDamaged(quint32 areaCrc)
{
    return failure(PackageCheck::recordAreaCrc,
                   coreText("record area CRC mismatch: package damaged (the header gives %1 at offset 8, the "
                            "record area gives %2).")
                       .arg(hexText(m_header.diffBlockCrc), hexText(areaCrc)));
}

Status PackageReader::unlessDamaged(const Status &found, qint64 consumedEnd, quint32 crcSoFar)
{
    const qint64 areaEnd = packageHeaderSize + m_header.diffBlockLen;
    std::vector<uchar> chunk(static_cast<std::size_t>(std::min(ioChunkSize, areaEnd - consumedEnd)));
    quint32 areaCrc = crcSoFar;
    for (qint64 position = consumedEnd; position < areaEnd;) {
        const qint64 length = std::min(ioChunkSize, areaEnd - position);
        const Status read = readExactly(position, chunk.data(), length, coreText("The record area"),
                                        PackageCheck::packageLength);
        if (!read.ok()) {
            return read;
        }
        areaCrc = crc32Update(areaCrc, chunk.data(), static_cast<std::size_t>(length));
        position += length;
    }
    return areaCrc == m_header.diffBlockCrc ? found : areaDamaged(areaCrc);
}

Status PackageReader::readExactly(qint64 position, uchar *destination, qint64 length, const QString &part,
                                  PackageCheck check)
{
    // Records are read in order: a seek to where the file already is would
    // still cost a system call and drop the read buffer.
    if (m_file.pos() != position && !m_file.seek(position)) {
        return Status::failure(coreText("Cannot read package \"%1\": %2.").arg(m_path, m_file.errorString()));
    }
    const qint64 got = m_file.read(reinterpret_cast<char *>(destination), length);
    if (got < 0) {
        return Status::failure(coreText("Cannot read package \"%1\": %2.").arg(m_path, m_file.errorString()));
    }
    if (got != length) {
        return failure(check, coreText("%1 at offset %2 needs %3 bytes, but the file ends after %4.")
                                  .arg(part)
                                  .arg(position)
                                  .arg(length)
                                  .arg(got));
    }
    return Status::success();
}

Status PackageReader::open()
{
    const Status opened = openInputFile(m_file, coreText("the package"));
    if (!opened.ok()) {
        return opened;
    }
    PackageHeaderBytes bytes{};
    const Status read = readExactly(0, bytes.data(), packageHeaderSize, coreText("The package header"),
                                    PackageCheck::headerComplete);
    if (!read.ok()) {
        return read;
    }
    m_header = decodePackageHeader(bytes.data());
    if (!std::equal(blockMagic.begin(), blockMagic.end(), bytes.begin())) {
        return failure(PackageCheck::magic, coreText("bytes 0 to 3 should be \"BRNV\", but are %1.")
                                                .arg(hexText(getBigEndian32(bytes.data()))));
    }
    const quint32 expectedHeaderCrc = headerCrcOf(bytes.data());
    if (m_header.diffParaCrc != expectedHeaderCrc) {
        return failure(PackageCheck::headerCrc,
                       coreText("the header CRC at offset 28 is %1, but bytes 0 to 27 give %2.")
                           .arg(hexText(m_header.diffParaCrc), hexText(expectedHeaderCrc)));
    }
    const qint64 expectedLength = packageHeaderSize + m_header.diffBlockLen;
    if (m_file.size() != expectedLength) {
        return failure(PackageCheck::packageLength,
                       coreText("it is %1 bytes long, but its header announces %2 (32 header bytes and a "
                                "record area of %3).")
                           .arg(m_file.size())
                           .arg(expectedLength)
                           .arg(m_header.diffBlockLen));
    }
    const auto headerFailure = [this](PackageCheck check, const QString &what) {
        return unlessDamaged(failure(check, what), packageHeaderSize, 0);
    };
    if (m_header.diffNum == 0) {
        return headerFailure(PackageCheck::recordsAnnounced, coreText("its header announces no record."));
    }
    if (m_header.nFileLen == 0 || m_header.nFileLen > maxImageLength) {
        return headerFailure(PackageCheck::newImageLength,
                             coreText("its header announces a new image of %1 bytes, but a new image is 1 to "
                                      "2147483647 bytes long.")
                                 .arg(m_header.nFileLen));
    }
    if (m_header.uiCrc != m_header.fileCrc && m_header.nFileLen < headerWordsEnd) {
        return headerFailure(
            PackageCheck::uiCrcHeaderWords,
            coreText("its header gives ui_crc %1 apart from file_crc %2, which only an image "
                     "with valid header words has, but its new image is %3 bytes long and so "
                     "has none (they need 384 bytes).")
                .arg(hexText(m_header.uiCrc), hexText(m_header.fileCrc))
                .arg(m_header.nFileLen));
    }
    return Status::success();
}

QString PackageReader::blockSizeProblem(const RecordHeader &record, bool lastRecord)
{
    const qint64 recordEnd = static_cast<qint64>(record.offset) + record.length;
    if (!m_blockSize && isBlockSize(record.length)) {
        m_blockSize = record.length;
    }
    if (!m_blockSize) {
        if (!lastRecord) {
            return coreText(
                       "is %1 bytes long, but only the last record may be shorter than a block, and blocks "
                       "are %2 bytes long.")
                .arg(record.length)
                .arg(blockSizesText());
        }
        // A lone partial block: the new image's tail, shorter than a block size
        // at whose multiple it starts.
        const bool fitsABlockSize = std::any_of(
            blockSizeChoices.begin(), blockSizeChoices.end(), [&record](const BlockSizeChoice &size) {
                return record.offset % size.bytes == 0 && record.length < size.bytes;
            });
        if (!fitsABlockSize || recordEnd != m_header.nFileLen) {
            return coreText("holds %1 bytes at image offset %2, which is neither a whole block nor the new "
                            "image's tail at a block boundary.")
                .arg(record.length)
                .arg(hexText(record.offset));
        }
        return QString();
    }
    const quint32 blockSize = *m_blockSize;
    if (record.offset % blockSize != 0) {
        return coreText("starts at image offset %1, which is not a multiple of the block size %2.")
            .arg(hexText(record.offset))
            .arg(blockSize);
    }
    if (record.length > blockSize) {
        return coreText("is %1 bytes long, longer than the block size %2.").arg(record.length).arg(blockSize);
    }
    if (record.length < blockSize && !lastRecord) {
        return coreText("is %1 bytes long, but the block size is %2: only the last record may be shorter.")
            .arg(record.length)
            .arg(blockSize);
    }
    if (record.length < blockSize && recordEnd != m_header.nFileLen) {
        return coreText(
                   "is the last record and %1 bytes long, shorter than the block size %2, but it ends at "
                   "image offset %3, not at the new image's end %4: only the new image's tail may be "
                   "shorter.")
            .arg(record.length)
            .arg(blockSize)
            .arg(recordEnd)
            .arg(m_header.nFileLen);
    }
    return QString();
}

Status PackageReader::readRecords(const RecordVisitor &visit)
{
    m_blockSize.reset();
    const qint64 areaEnd = packageHeaderSize + m_header.diffBlockLen;
    qint64 position = packageHeaderSize;
    quint32 areaCrc = 0;
    qint64 nextAllowedOffset = 0;
    std::vector<uchar> data;
    // A record's bytes that do not give what the visitor expects: named only
    // when the package itself passes every check.
    std::optional<Status> visitorFailure;
    for (quint32 index = 0; index < m_header.diffNum; ++index) {
        const QString recordName = coreText("record %1 at offset %2").arg(index + 1).arg(position);
        const auto fail = [&](PackageCheck check, const QString &what, qint64 consumedEnd) {
            return unlessDamaged(failure(check, recordName + QLatin1Char(' ') + what), consumedEnd, areaCrc);
        };
        if (position == areaEnd) {
            return fail(
                PackageCheck::recordCount,
                coreText("is missing: the header announces %1 records, but the record area ends after %2.")
                    .arg(m_header.diffNum)
                    .arg(index),
                position);
        }
        if (areaEnd - position < recordHeaderSize) {
            return fail(PackageCheck::recordBounds,
                        coreText("needs a 16-byte header, but the record area ends after %1 bytes.")
                            .arg(areaEnd - position),
                        position);
        }
        uchar headerBytes[recordHeaderSize];
        Status read =
            readExactly(position, headerBytes, recordHeaderSize, recordName, PackageCheck::recordBounds);
        if (!read.ok()) {
            return read;
        }
        areaCrc = crc32Update(areaCrc, headerBytes, recordHeaderSize);
        const RecordHeader record = decodeRecordHeader(headerBytes);
        const qint64 dataPosition = position + recordHeaderSize;
        if (record.length == 0 || record.length > areaEnd - dataPosition) {
            return fail(PackageCheck::recordBounds,
                        coreText("has length %1, but %2 bytes of the record area are left.")
                            .arg(record.length)
                            .arg(areaEnd - dataPosition),
                        dataPosition);
        }
        // Memory follows what the format allows, not what a record claims: a
        // record longer than the largest block fails its checks anyway, so its
        // bytes are only read for the CRCs, a piece at a time.
        const bool keptWhole = record.length <= maxBlockSize;
        data.resize(static_cast<std::size_t>(keptWhole ? record.length : ioChunkSize));
        quint32 dataCrc = 0;
        for (qint64 done = 0; done < record.length;) {
            const qint64 piece =
                keptWhole ? record.length : std::min<qint64>(ioChunkSize, record.length - done);
            read =
                readExactly(dataPosition + done, data.data(), piece, recordName, PackageCheck::recordBounds);
            if (!read.ok()) {
                return read;
            }
            areaCrc = crc32Update(areaCrc, data.data(), static_cast<std::size_t>(piece));
            dataCrc = crc32Update(dataCrc, data.data(), static_cast<std::size_t>(piece));
            done += piece;
        }
        const qint64 recordEnd = dataPosition + record.length;
        if (record.offset < nextAllowedOffset) {
            return fail(
                PackageCheck::offsetsIncreasing,
                coreText("has image offset %1, but offsets must increase strictly (the previous record "
                         "ends at %2).")
                    .arg(hexText(record.offset), hexText(static_cast<quint32>(nextAllowedOffset))),
                recordEnd);
        }
        if (static_cast<qint64>(record.offset) + record.length > m_header.nFileLen) {
            return fail(PackageCheck::offsetsInsideImage,
                        coreText("covers image bytes %1 to %2, past the new image's length %3.")
                            .arg(record.offset)
                            .arg(static_cast<qint64>(record.offset) + record.length - 1)
                            .arg(m_header.nFileLen),
                        recordEnd);
        }
        if (record.crc != dataCrc || record.crcComplement != static_cast<quint32>(~dataCrc)) {
            return fail(
                PackageCheck::recordCrc,
                coreText("(image offset %1) has CRC %2 and complement %3, but its data gives %4 and %5.")
                    .arg(hexText(record.offset), hexText(record.crc), hexText(record.crcComplement),
                         hexText(dataCrc), hexText(~dataCrc)),
                recordEnd);
        }
        // The last record by the header's count or by the area's end: where the
        // two disagree, the count is at fault, and record_count says so.
        const bool lastRecord = index + 1 == m_header.diffNum || recordEnd == areaEnd;
        const QString sizeProblem = blockSizeProblem(record, lastRecord);
        if (!sizeProblem.isEmpty()) {
            return fail(PackageCheck::blockSize, sizeProblem, recordEnd);
        }
        nextAllowedOffset = static_cast<qint64>(record.offset) + record.length;
        position = recordEnd;
        if (visit && !visitorFailure) {
            const Status visited = visit(record, data.data());
            if (visited.kind() == FailureKind::invalidPackage) {
                visitorFailure = visited;
            } else if (!visited.ok()) {
                return visited;
            }
        }
    }
    if (position != areaEnd) {
        return unlessDamaged(
            failure(PackageCheck::recordCount,
                    coreText("%1 trailing bytes follow the last of the %2 records its header "
                             "announces, at offset %3.")
                        .arg(areaEnd - position)
                        .arg(m_header.diffNum)
                        .arg(position)),
            position, areaCrc);
    }
    if (areaCrc != m_header.diffBlockCrc) {
        return areaDamaged(areaCrc);
    }
    // A file that grew (or shrank) while it was read is not the package that
    // was checked, whatever its first bytes say.
    if (m_file.size() != areaEnd) {
        return failure(PackageCheck::packageLength,
                       coreText("it was %1 bytes long when it was opened and is %2 bytes long now: it "
                                "changed while it was read.")
                           .arg(areaEnd)
                           .arg(m_file.size()));
    }
    return visitorFailure.value_or(Status::success());
}

} // namespace brenvik
