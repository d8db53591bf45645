/*
 * Checks a package in a fixed order and reports the first rule it breaks. open() reads the 32-byte
 * header through readExactly and checks the magic, the header CRC and the file length, then the
 * header's own fields. readRecords() then walks the record area: each record's header and data go
 * through readArea, which grows the area's CRC, before checkRecord and finally finishWalk. A
 * structural failure goes through failure(), which remembers its check, and one found before the
 * area's end is passed through unlessDamaged, which reads the rest and reports damage instead when
 * the area's CRC disagrees. open() must succeed before readRecords(), since the walk uses
 * m_header.
 */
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

QString blockSizesText()
{
    // Lists the sizes in the order of blockSizeChoices, joined by ", ", for the failure texts.
    QStringList sizes;
    for (const BlockSizeChoice &size : blockSizeChoices) {
        sizes.append(QString::number(size.bytes));
    }
    return sizes.join(QStringLiteral(", "));
}

QString recordNameOf(quint32 index, qint64 position)
{
    // index counts from zero inside the walk, so the first record reads as "record 1 at offset
    // 32".
    return coreText("record %1 at offset %2").arg(index + 1).arg(position);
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
    // Reached only for a value outside the enumerators, which gets the empty name.
    return QString();
}

bool checkedPerRecord(PackageCheck check)
{
    // Relies on the enum's order: recordBounds to blockSize are contiguous, and recordCount, which
    // follows blockSize, is left out. Reordering the enum changes this answer.
    return check >= PackageCheck::recordBounds && check <= PackageCheck::blockSize;
}

// m_ownFile is declared before m_file, so it is built before m_file binds to it.
PackageReader::PackageReader(const QString &path)
    : m_path(path), m_ownFile(std::in_place, path), m_file(*m_ownFile)
{
}

// m_ownFile stays empty, so open() leaves the caller's file as it is.
PackageReader::PackageReader(QFile &file, const QString &path) : m_path(path), m_file(file) {}

Status PackageReader::failure(PackageCheck check, const QString &what)
{
    // I/O failures from readExactly return without this, so they leave m_failedCheck untouched.
    m_failedCheck = check;
    return Status::failure(coreText("Invalid package \"%1\": %2").arg(m_path, what),
                           FailureKind::invalidPackage);
}

Status PackageReader::areaDamaged(quint32 areaCrc)
{
    // Reached from unlessDamaged and from finishWalk once the whole area has been read.
    return failure(PackageCheck::recordAreaCrc,
                   coreText("record area CRC mismatch: package damaged (the header gives %1 at offset 8, the "
                            "record area gives %2).")
                       .arg(hexText(m_header.diffBlockCrc), hexText(areaCrc)));
}

Status PackageReader::unlessDamaged(const Status &found, qint64 consumedEnd, quint32 crcSoFar)
{
    // Continues the CRC from consumedEnd to the area's end. When nothing is left, the buffer is
    // empty, the loop does not run and only the CRC comparison remains.
    const qint64 areaEnd = packageHeaderSize + m_header.diffBlockLen;
    // The buffer is sized to the rest of the area, so a short rest does not allocate a whole
    // ioChunkSize.
    std::vector<uchar> chunk(static_cast<std::size_t>(std::min(ioChunkSize, areaEnd - consumedEnd)));
    quint32 areaCrc = crcSoFar;
    for (qint64 position = consumedEnd; position < areaEnd;) {
        const qint64 length = std::min(ioChunkSize, areaEnd - position);
        // A short read of the rest is named under packageLength and replaces found.
        const Status read = readExactly(position, chunk.data(), length, coreText("The record area"),
                                        PackageCheck::packageLength);
        if (!read.ok()) {
            return read;
        }
        areaCrc = crc32Update(areaCrc, chunk.data(), static_cast<std::size_t>(length));
        position += length;
    }
    // found is named only when the whole area's CRC matches the header's.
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
    // A negative count is an I/O error, and a short count means the file ended, which is a
    // structural failure of the given check.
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
    // Only a reader built from a path opens its file; a caller's file is already open.
    if (m_ownFile) {
        const Status opened = openInputFile(m_file, coreText("the package"));
        if (!opened.ok()) {
            return opened;
        }
    }
    PackageHeaderBytes bytes{};
    const Status read = readExactly(0, bytes.data(), packageHeaderSize, coreText("The package header"),
                                    PackageCheck::headerComplete);
    if (!read.ok()) {
        return read;
    }
    // Decoded before the magic check so that header() holds the stored fields even when a later
    // check fails.
    m_header = decodePackageHeader(bytes.data());
    if (!std::equal(blockMagic.begin(), blockMagic.end(), bytes.begin())) {
        return failure(PackageCheck::magic, coreText("bytes 0 to 3 should be \"BRNV\", but are %1.")
                                                .arg(hexText(getBigEndian32(bytes.data()))));
    }
    // The header CRC covers bytes 0 to 27 and is stored at offset 28.
    const quint32 expectedHeaderCrc = headerCrcOf(bytes.data());
    if (m_header.diffParaCrc != expectedHeaderCrc) {
        return failure(PackageCheck::headerCrc,
                       coreText("the header CRC at offset 28 is %1, but bytes 0 to 27 give %2.")
                           .arg(hexText(m_header.diffParaCrc), hexText(expectedHeaderCrc)));
    }
    // Computed in qint64 so that 32 plus the announced area length cannot wrap.
    const qint64 expectedLength = packageHeaderSize + m_header.diffBlockLen;
    if (m_file.size() != expectedLength) {
        return failure(PackageCheck::packageLength,
                       coreText("it is %1 bytes long, but its header announces %2 (32 header bytes and a "
                                "record area of %3).")
                           .arg(m_file.size())
                           .arg(expectedLength)
                           .arg(m_header.diffBlockLen));
    }
    // Each header field check below waits on the area's CRC: the whole area is read from offset 32
    // with a CRC starting at 0, so damage in transit is named before any field fault.
    const auto headerFailure = [this](PackageCheck check, const QString &what) {
        return unlessDamaged(failure(check, what), packageHeaderSize, 0);
    };
    if (m_header.diffNum == 0) {
        return headerFailure(PackageCheck::recordsAnnounced, coreText("its header announces no record."));
    }
    // A new image of 0 bytes, or one longer than maxImageLength, fails.
    if (m_header.nFileLen == 0 || m_header.nFileLen > maxImageLength) {
        return headerFailure(PackageCheck::newImageLength,
                             coreText("its header announces a new image of %1 bytes, but a new image is 1 to "
                                      "2147483647 bytes long.")
                                 .arg(m_header.nFileLen));
    }
    // For example, nFileLen 300 with ui_crc differing from file_crc fails, since the header words
    // need the first 384 bytes.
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
    // Computed in qint64 so that an offset near the 32-bit limit plus a length does not wrap.
    const qint64 recordEnd = static_cast<qint64>(record.offset) + record.length;
    // The first record whose length is a block size fixes m_blockSize for the rest of the walk.
    if (!m_blockSize && isBlockSize(record.length)) {
        m_blockSize = record.length;
    }
    if (!m_blockSize) {
        // With no block size known yet, a record that is not last and not a block size long has
        // nothing to fit.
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
                // If 4096 is among the choices, a lone last record at offset 8192 with 100 bytes
                // fits it, provided the image ends at 8292.
                return record.offset % size.bytes == 0 && record.length < size.bytes;
            });
        // Passing this leaves m_blockSize empty, so blockSize() gives none for a package of one
        // partial block.
        if (!fitsABlockSize || recordEnd != m_header.nFileLen) {
            return coreText("holds %1 bytes at image offset %2, which is neither a whole block nor the new "
                            "image's tail at a block boundary.")
                .arg(record.length)
                .arg(hexText(record.offset));
        }
        return QString();
    }
    const quint32 blockSize = *m_blockSize;
    // Once the size is known, every record starts at its multiple, including the tail.
    if (record.offset % blockSize != 0) {
        return coreText("starts at image offset %1, which is not a multiple of the block size %2.")
            .arg(hexText(record.offset))
            .arg(blockSize);
    }
    if (record.length > blockSize) {
        return coreText("is %1 bytes long, longer than the block size %2.").arg(record.length).arg(blockSize);
    }
    // A shorter record is allowed only as the last one, and the next check further requires it to
    // end at nFileLen.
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

Status PackageReader::recordFailure(const Walk &walk, quint32 index, PackageCheck check, const QString &what)
{
    // Names the record by where it starts in the file, and hands unlessDamaged the read end and
    // the CRC so far, so the rest of the area is read from exactly there.
    return unlessDamaged(failure(check, recordNameOf(index, walk.position) + QLatin1Char(' ') + what),
                         walk.readEnd, walk.areaCrc);
}

Status PackageReader::readArea(Walk &walk, uchar *destination, qint64 length, const QString &part)
{
    // The file's length was already checked in open(), so a short read here means the file changed
    // while it was read.
    const Status read = readExactly(walk.readEnd, destination, length, part, PackageCheck::recordBounds);
    if (read.ok()) {
        // The CRC and readEnd advance only together and only on success, so areaCrc always covers
        // bytes 32 up to readEnd.
        walk.areaCrc = crc32Update(walk.areaCrc, destination, static_cast<std::size_t>(length));
        walk.readEnd += length;
    }
    return read;
}

Result<RecordHeader> PackageReader::readRecordHeader(Walk &walk, quint32 index)
{
    // The area ended exactly at a record boundary before the announced count was reached.
    if (walk.position == walk.areaEnd) {
        return recordFailure(
            walk, index, PackageCheck::recordCount,
            coreText("is missing: the header announces %1 records, but the record area ends after %2.")
                .arg(m_header.diffNum)
                .arg(index));
    }
    // Fewer than 16 bytes are left, too few for a record header.
    if (walk.areaEnd - walk.position < recordHeaderSize) {
        return recordFailure(walk, index, PackageCheck::recordBounds,
                             coreText("needs a 16-byte header, but the record area ends after %1 bytes.")
                                 .arg(walk.areaEnd - walk.position));
    }
    uchar headerBytes[recordHeaderSize];
    const Status read = readArea(walk, headerBytes, recordHeaderSize, recordNameOf(index, walk.position));
    if (!read.ok()) {
        return read;
    }
    const RecordHeader record = decodeRecordHeader(headerBytes);
    // A zero length is refused so that each record takes at least 17 bytes and the walk always
    // advances. The length is checked against what is left after the header, so a claimed length
    // never drives a read past the area.
    if (record.length == 0 || record.length > walk.areaEnd - walk.readEnd) {
        return recordFailure(walk, index, PackageCheck::recordBounds,
                             coreText("has length %1, but %2 bytes of the record area are left.")
                                 .arg(record.length)
                                 .arg(walk.areaEnd - walk.readEnd));
    }
    return record;
}

Result<quint32> PackageReader::readRecordData(Walk &walk, quint32 index, const RecordHeader &record)
{
    // Memory follows what the format allows, not what a record claims: a
    // record longer than the largest block fails its checks anyway, so its
    // bytes are only read for the CRCs, a piece at a time.
    const bool keptWhole = record.length <= maxBlockSize;
    // The buffer is reused across records. A whole record stays in it for the visitor, and an
    // oversized one only ever holds its last piece.
    walk.data.resize(static_cast<std::size_t>(keptWhole ? record.length : ioChunkSize));
    quint32 dataCrc = 0;
    for (qint64 done = 0; done < record.length;) {
        // When the record is kept whole, this loop runs once and reads the whole record as a
        // single piece.
        const qint64 piece = keptWhole ? record.length : std::min<qint64>(ioChunkSize, record.length - done);
        const Status read = readArea(walk, walk.data.data(), piece, recordNameOf(index, walk.position));
        if (!read.ok()) {
            return read;
        }
        dataCrc = crc32Update(dataCrc, walk.data.data(), static_cast<std::size_t>(piece));
        done += piece;
    }
    return dataCrc;
}

Status PackageReader::checkRecord(const Walk &walk, quint32 index, const RecordHeader &record,
                                  quint32 dataCrc)
{
    // The image end is computed in qint64 for the same reason as in blockSizeProblem.
    const qint64 imageEnd = static_cast<qint64>(record.offset) + record.length;
    // nextAllowedOffset is the previous record's end, 0 before the first record, so records may
    // touch but never overlap.
    if (record.offset < walk.nextAllowedOffset) {
        return recordFailure(
            walk, index, PackageCheck::offsetsIncreasing,
            coreText(
                "has image offset %1, but offsets must increase strictly (the previous record ends at %2).")
                .arg(hexText(record.offset), hexText(static_cast<quint32>(walk.nextAllowedOffset))));
    }
    // With nFileLen 10000, a record at offset 8192 with 4096 bytes ends at 12288 and fails.
    if (imageEnd > m_header.nFileLen) {
        return recordFailure(walk, index, PackageCheck::offsetsInsideImage,
                             coreText("covers image bytes %1 to %2, past the new image's length %3.")
                                 .arg(record.offset)
                                 .arg(imageEnd - 1)
                                 .arg(m_header.nFileLen));
    }
    // The complement must be the bitwise NOT of the data's CRC, and both must match.
    if (record.crc != dataCrc || record.crcComplement != static_cast<quint32>(~dataCrc)) {
        return recordFailure(
            walk, index, PackageCheck::recordCrc,
            coreText("(image offset %1) has CRC %2 and complement %3, but its data gives %4 and %5.")
                .arg(hexText(record.offset), hexText(record.crc), hexText(record.crcComplement),
                     hexText(dataCrc), hexText(~dataCrc)));
    }
    // The last record by the header's count or by the area's end: where the
    // two disagree, the count is at fault, and record_count says so.
    const bool lastRecord = index + 1 == m_header.diffNum || walk.readEnd == walk.areaEnd;
    // Called only after the offset and CRC checks pass, so m_blockSize is fixed only by a record
    // that passed them.
    const QString sizeProblem = blockSizeProblem(record, lastRecord);
    if (!sizeProblem.isEmpty()) {
        return recordFailure(walk, index, PackageCheck::blockSize, sizeProblem);
    }
    return Status::success();
}

Status PackageReader::finishWalk(const Walk &walk)
{
    // The announced records are done but bytes remain: they are read for the CRC before the count
    // is named.
    if (walk.position != walk.areaEnd) {
        return unlessDamaged(
            failure(PackageCheck::recordCount,
                    coreText("%1 trailing bytes follow the last of the %2 records its header "
                             "announces, at offset %3.")
                        .arg(walk.areaEnd - walk.position)
                        .arg(m_header.diffNum)
                        .arg(walk.position)),
            walk.readEnd, walk.areaCrc);
    }
    // Compared only here, once the walk has read every byte of the area.
    if (walk.areaCrc != m_header.diffBlockCrc) {
        return areaDamaged(walk.areaCrc);
    }
    // A file that grew (or shrank) while it was read is not the package that
    // was checked, whatever its first bytes say.
    if (m_file.size() != walk.areaEnd) {
        return failure(PackageCheck::packageLength,
                       coreText("it was %1 bytes long when it was opened and is %2 bytes long now: it "
                                "changed while it was read.")
                           .arg(walk.areaEnd)
                           .arg(m_file.size()));
    }
    return Status::success();
}

Status PackageReader::readRecords(const RecordVisitor &visit)
{
    // Reset so that a second walk does not inherit the block size of an earlier one.
    m_blockSize.reset();
    Walk walk;
    // The walk's positions are file offsets; the area follows the 32-byte header.
    walk.areaEnd = packageHeaderSize + m_header.diffBlockLen;
    walk.position = packageHeaderSize;
    walk.readEnd = packageHeaderSize;
    // A record's bytes that do not give what the visitor expects: named only
    // when the package itself passes every check.
    std::optional<Status> visitorFailure;
    // Bounded by the announced count. Each record consumes at least 17 bytes, and readRecordHeader
    // fails at the area's end, so a large count cannot loop past the area.
    for (quint32 index = 0; index < m_header.diffNum; ++index) {
        const Result<RecordHeader> record = readRecordHeader(walk, index);
        if (!record.ok()) {
            return record.status();
        }
        const Result<quint32> dataCrc = readRecordData(walk, index, record.value());
        if (!dataCrc.ok()) {
            return dataCrc.status();
        }
        const Status checked = checkRecord(walk, index, record.value(), dataCrc.value());
        if (!checked.ok()) {
            return checked;
        }
        // Set only after every check of the record has passed.
        walk.nextAllowedOffset = static_cast<qint64>(record.value().offset) + record.value().length;
        // readEnd is now the next record's first byte.
        walk.position = walk.readEnd;
        // The visitor sees only records whose checks passed, with walk.data holding all of their
        // data. It is not called again after it has reported the records as invalid.
        if (visit && !visitorFailure) {
            const Status visited = visit(record.value(), walk.data.data());
            // Kept and deferred, so that a fault in the package itself, found later, is named
            // first. Any other failure ends the walk at once.
            if (visited.kind() == FailureKind::invalidPackage) {
                visitorFailure = visited;
            } else if (!visited.ok()) {
                return visited;
            }
        }
    }
    const Status finished = finishWalk(walk);
    if (!finished.ok()) {
        return finished;
    }
    // The visitor's failure surfaces only when finishWalk also passes.
    return visitorFailure.value_or(Status::success());
}

} // namespace brenvik
