/*
 * Reads and checks a package, then lays its records over an old image to compare the result with a
 * new one. PackageReader::open reads the 32-byte header and checks it, and it must come first
 * because readRecords takes the record area's end and the new image's length from m_header.
 * readRecords walks the records in file order and hands each one to a visitor once its checks
 * pass. Every format failure records its PackageCheck in m_failedCheck, while read errors return a
 * plain failure without one. verifyPackage uses OverlayCheck as that visitor, so the gaps, the
 * records and the tail of the new image are compared in offset order while its CRC is accumulated.
 */
#include "packager/packagereader.h"

#include "files/filekind.h"
#include "files/imagereader.h"
#include "image/crc.h"
#include "image/headerwords.h"
#include "image/hextext.h"
#include "image/imagescan.h"
#include "packager/bigendian.h"
#include "packager/blocksizes.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brenvik {

PackageReader::PackageReader(const QString &path) : m_path(path), m_file(path) {}

// Each format failure sets m_failedCheck, which inspectPackage uses to give every check a verdict.
// The field is never cleared, so it keeps the last check that failed.
Status PackageReader::failure(PackageCheck check, const QString &what)
{
    m_failedCheck = check;
    return Status::failure(coreText("Invalid package \"%1\": %2").arg(m_path, what),
                           FailureKind::invalidPackage);
}

Status PackageReader::readExactly(qint64 position, uchar *destination, qint64 length, const QString &part,
                                  PackageCheck check)
{
    // Records are read in order: a seek to where the file already is would
    // still cost a system call and drop the read buffer.
    if (m_file.pos() != position && !m_file.seek(position)) {
        // A read error is reported without a check, because it says nothing about the package's
        // format.
        return Status::failure(coreText("Cannot read package \"%1\": %2.").arg(m_path, m_file.errorString()));
    }
    const qint64 got = m_file.read(reinterpret_cast<char *>(destination), length);
    if (got < 0) {
        return Status::failure(coreText("Cannot read package \"%1\": %2.").arg(m_path, m_file.errorString()));
    }
    // A short read means the file is shorter than its structure needs, so it counts as a failure
    // of the given check rather than as a read error.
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
    // The buffer starts at zero, so the bytes are defined even before the read fills them.
    PackageHeaderBytes bytes{};
    const Status read = readExactly(0, bytes.data(), packageHeaderSize, coreText("The package header"),
                                    PackageCheck::headerComplete);
    if (!read.ok()) {
        return read;
    }
    // The header is decoded before the magic is checked, so header() holds the stored fields even
    // when a later header check fails.
    m_header = decodePackageHeader(bytes.data());
    if (!std::equal(packageMagic.begin(), packageMagic.end(), bytes.begin())) {
        return failure(PackageCheck::magic, coreText("bytes 0 to 3 should be \"BRNV\", but are %1.")
                                                .arg(hexText(getBigEndian32(bytes.data()))));
    }
    const quint32 expectedHeaderCrc = headerCrcOf(bytes.data());
    if (m_header.diffParaCrc != expectedHeaderCrc) {
        return failure(PackageCheck::headerCrc,
                       coreText("the header CRC at offset 28 is %1, but bytes 0 to 27 give %2.")
                           .arg(hexText(m_header.diffParaCrc), hexText(expectedHeaderCrc)));
    }
    // The file must hold exactly the header plus the announced record area. For example,
    // diffBlockLen 1000 needs a file of 1032 bytes, and this bound is what limits every record
    // allocation that follows.
    const qint64 expectedLength = packageHeaderSize + m_header.diffBlockLen;
    if (m_file.size() != expectedLength) {
        return failure(PackageCheck::packageLength,
                       coreText("it is %1 bytes long, but its header announces %2 (32 header bytes and a "
                                "record area of %3).")
                           .arg(m_file.size())
                           .arg(expectedLength)
                           .arg(m_header.diffBlockLen));
    }
    // Without this check, an empty record area would pass the walk with no record at all.
    if (m_header.diffNum == 0) {
        return failure(PackageCheck::recordsAnnounced, coreText("its header announces no record."));
    }
    if (m_header.nFileLen > maxImageLength) {
        return failure(PackageCheck::newImageLength,
                       coreText("its header announces a new image of %1 bytes, more than 2 GiB - 1.")
                           .arg(m_header.nFileLen));
    }
    return Status::success();
}

Status PackageReader::checkBlockSize(const RecordHeader &record, bool lastRecord, const QString &recordName,
                                     qint64 position)
{
    // The sum is taken in 64 bits, so an offset near the top of the 32-bit range cannot wrap.
    const qint64 recordEnd = static_cast<qint64>(record.offset) + record.length;
    // The first record that is not the last one fixes the block size, and it must itself be a
    // whole block. A last record fixes it only if its length is a block size. For example, a first
    // record of 65536 bytes sets the block size to 65536, while a first, non-last record of 5000
    // bytes fails.
    if (!m_blockSize && (!lastRecord || isBlockSize(record.length))) {
        if (!isBlockSize(record.length)) {
            return failure(
                PackageCheck::blockSize,
                coreText("%1 at offset %2 is a whole block of %3 bytes, but blocks are 131072, 65536 "
                         "or 4096 bytes long.")
                    .arg(recordName)
                    .arg(position)
                    .arg(record.length));
        }
        m_blockSize = record.length;
    }
    // If the size is still unknown here, this must be the only record, because any earlier record
    // would have fixed the size or failed.
    if (!m_blockSize) {
        // A lone partial block: the new image's tail, shorter than any block
        // size at whose multiple it starts.
        bool fitsABlockSize = false;
        // Example: offset 8192 and length 1000 fit the 4096-byte size, since 8192 is a multiple of
        // 4096 and 1000 is less than 4096, so nFileLen must then be 9192.
        for (const BlockSizeChoice &size : blockSizeChoices) {
            fitsABlockSize =
                fitsABlockSize || (record.offset % size.bytes == 0 && record.length < size.bytes);
        }
        if (!fitsABlockSize || recordEnd != m_header.nFileLen) {
            return failure(
                PackageCheck::blockSize,
                coreText("%1 at offset %2 holds %3 bytes at image offset %4, which is neither a whole "
                         "block nor the new image's tail at a block boundary.")
                    .arg(recordName)
                    .arg(position)
                    .arg(record.length)
                    .arg(hexText(record.offset)));
        }
        return Status::success();
    }
    const quint32 blockSize = *m_blockSize;
    if (record.offset % blockSize != 0) {
        return failure(
            PackageCheck::blockSize,
            coreText("%1 at offset %2 starts at image offset %3, which is not a multiple of the block "
                     "size %4.")
                .arg(recordName)
                .arg(position)
                .arg(hexText(record.offset))
                .arg(blockSize));
    }
    const bool wholeBlock = record.length == blockSize;
    // Example: with a block size of 4096, a last record at offset 12288 with 100 bytes is accepted
    // as the tail only if nFileLen is 12388.
    const bool tail = lastRecord && record.length < blockSize && recordEnd == m_header.nFileLen;
    if (!wholeBlock && !tail) {
        return failure(
            PackageCheck::blockSize,
            coreText("%1 at offset %2 is %3 bytes long, but the block size is %4: only the last record "
                     "may be shorter, as the new image's tail.")
                .arg(recordName)
                .arg(position)
                .arg(record.length)
                .arg(blockSize));
    }
    return Status::success();
}

Status PackageReader::readRecords(const RecordVisitor &visit)
{
    // Reset so that a second walk fixes the block size afresh.
    m_blockSize.reset();
    const qint64 areaEnd = packageHeaderSize + m_header.diffBlockLen;
    qint64 position = packageHeaderSize;
    quint32 areaCrc = 0;
    quint32 count = 0;
    // Starting at 0 lets the first record start at image offset 0.
    qint64 nextAllowedOffset = 0;
    std::vector<uchar> data;
    // Each pass moves position forward by a 16-byte header plus at least one data byte, so the
    // loop always ends.
    while (position < areaEnd) {
        const QString recordName = coreText("record %1").arg(count + 1);
        if (areaEnd - position < recordHeaderSize) {
            return failure(
                PackageCheck::recordBounds,
                coreText("%1 at offset %2 needs a 16-byte header, but the record area ends after %3 "
                         "bytes.")
                    .arg(recordName)
                    .arg(position)
                    .arg(areaEnd - position));
        }
        uchar headerBytes[recordHeaderSize];
        Status read =
            readExactly(position, headerBytes, recordHeaderSize, recordName, PackageCheck::recordBounds);
        if (!read.ok()) {
            return read;
        }
        const RecordHeader record = decodeRecordHeader(headerBytes);
        const qint64 dataPosition = position + recordHeaderSize;
        // A length of 0 is refused so that every record moves the walk forward.
        if (record.length == 0 || record.length > areaEnd - dataPosition) {
            return failure(
                PackageCheck::recordBounds,
                coreText("%1 at offset %2 has length %3, but %4 bytes of the record area are left.")
                    .arg(recordName)
                    .arg(position)
                    .arg(record.length)
                    .arg(areaEnd - dataPosition));
        }
        // nextAllowedOffset is where the previous record ends, so records may touch but not
        // overlap. For example, after a record at 0x1000 with length 0x1000, the next one must
        // start at or after 0x2000.
        if (record.offset < nextAllowedOffset) {
            return failure(
                PackageCheck::offsetsIncreasing,
                coreText("%1 at offset %2 has image offset %3, but offsets must increase strictly "
                         "(the previous record ends at %4).")
                    .arg(recordName)
                    .arg(position)
                    .arg(hexText(record.offset), hexText(static_cast<quint32>(nextAllowedOffset))));
        }
        if (static_cast<qint64>(record.offset) + record.length > m_header.nFileLen) {
            return failure(
                PackageCheck::offsetsInsideImage,
                coreText("%1 at offset %2 covers image bytes %3 to %4, past the new image's length %5.")
                    .arg(recordName)
                    .arg(position)
                    .arg(record.offset)
                    .arg(static_cast<qint64>(record.offset) + record.length - 1)
                    .arg(m_header.nFileLen));
        }
        // The resize happens only after the bounds check, so it never exceeds what is left of the
        // record area.
        data.resize(record.length);
        read = readExactly(dataPosition, data.data(), record.length, recordName, PackageCheck::recordBounds);
        if (!read.ok()) {
            return read;
        }
        const quint32 dataCrc = crc32Buffer(data.data(), record.length);
        // Both the CRC and its bitwise complement must match the data.
        if (record.crc != dataCrc || record.crcComplement != static_cast<quint32>(~dataCrc)) {
            return failure(PackageCheck::recordCrc,
                           coreText("%1 at offset %2 (image offset %3) has CRC %4 and complement %5, but its "
                                    "data gives %6 and %7.")
                               .arg(recordName)
                               .arg(position)
                               .arg(hexText(record.offset), hexText(record.crc),
                                    hexText(record.crcComplement), hexText(dataCrc), hexText(~dataCrc)));
        }
        // A record is the last one when its data reaches exactly the end of the record area.
        const bool lastRecord = dataPosition + record.length == areaEnd;
        const Status sized = checkBlockSize(record, lastRecord, recordName, position);
        if (!sized.ok()) {
            return sized;
        }
        // The area CRC runs over each record's header and data in file order. It is updated only
        // after the record's checks pass, and it is compared once all records are read.
        areaCrc = crc32Update(areaCrc, headerBytes, recordHeaderSize);
        areaCrc = crc32Update(areaCrc, data.data(), record.length);
        ++count;
        nextAllowedOffset = static_cast<qint64>(record.offset) + record.length;
        position = dataPosition + record.length;
        // The data pointer points into a buffer that is reused, so it is valid only during this
        // call. A failure from the visitor stops the walk and does not set a check.
        if (visit) {
            const Status visited = visit(record, data.data());
            if (!visited.ok()) {
                return visited;
            }
        }
    }
    // These checks need the whole walk, so they come after the loop.
    if (count != m_header.diffNum) {
        return failure(PackageCheck::recordCount,
                       coreText("its header announces %1 records, but the record area holds %2.")
                           .arg(m_header.diffNum)
                           .arg(count));
    }
    if (areaCrc != m_header.diffBlockCrc) {
        return failure(PackageCheck::recordAreaCrc,
                       coreText("the record area CRC at offset 8 is %1, but the record area gives %2.")
                           .arg(hexText(m_header.diffBlockCrc), hexText(areaCrc)));
    }
    return Status::success();
}

namespace {

// The package does not give the new image it is checked against.
Status verificationFailure(const QString &message)
{
    return Status::failure(message, FailureKind::invalidPackage);
}

QString byteText(uchar value)
{
    // Example: the value 10 gives "0x0A".
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// The index of the first byte where first and second differ; length when they
// agree. memcmp is many times faster than a byte loop where they agree.
std::size_t firstDifference(const uchar *first, const uchar *second, std::size_t length)
{
    if (std::memcmp(first, second, length) == 0) {
        return length;
    }
    return static_cast<std::size_t>(std::mismatch(first, first + length, second).first - first);
}

// Lays records over the old image, in order, and compares the result with the
// new image as it goes; every byte of the new image passes through once.
class OverlayCheck
{
public:
    OverlayCheck(const QString &oldPath, const QString &newPath)
        : m_old(oldPath, coreText("the old image")), m_new(newPath, coreText("the new image"))
    {
    }

    // The new image's length must match the header before either file is opened. The old image's
    // length is only recorded, since gaps are checked against it later.
    Status open(const PackageHeader &header)
    {
        m_header = header;
        m_oldLength = QFileInfo(m_old.path()).size();
        const qint64 newLength = QFileInfo(m_new.path()).size();
        if (newLength != header.nFileLen) {
            return verificationFailure(
                coreText("The package describes a new image of %1 bytes, but \"%2\" is %3 "
                         "bytes long.")
                    .arg(header.nFileLen)
                    .arg(m_new.path())
                    .arg(newLength));
        }
        Status opened = m_old.open();
        // The new image is opened only if the old one opened.
        return opened.ok() ? m_new.open() : opened;
    }

    Status record(const RecordHeader &record, const uchar *data)
    {
        // The bytes between the previous record's end and this record's start come from the old
        // image and are compared first, which keeps the CRC in file order.
        Status gap = compareGap(record.offset);
        if (!gap.ok()) {
            return gap;
        }
        // A buffer of its own: resizing the gap buffers for each record would
        // clear a whole chunk each time.
        m_recordBytes.resize(record.length);
        const Status read = m_new.read(record.offset, m_recordBytes.data(), record.length);
        if (!read.ok()) {
            return read;
        }
        // The CRC takes the new image's bytes before they are blanked, so it covers the image as
        // it is. Blanking afterwards makes the comparison match the 0xFF that the record at offset
        // 0 carries in bytes 372 to 383.
        m_newCrc = crc32Update(m_newCrc, m_recordBytes.data(), record.length);
        if (record.offset == 0) {
            blankHeaderWords(m_recordBytes.data(), record.length);
        }
        const std::size_t at = firstDifference(data, m_recordBytes.data(), record.length);
        if (at != record.length) {
            return verificationFailure(
                coreText("The record at image offset %1 carries %2 at image offset %3, "
                         "where %4 is expected.")
                    .arg(hexText(record.offset), byteText(data[at]))
                    .arg(static_cast<qint64>(record.offset) + static_cast<qint64>(at))
                    .arg(byteText(m_recordBytes[at])));
        }
        // The next gap starts where this record ends.
        m_position = static_cast<qint64>(record.offset) + record.length;
        return Status::success();
    }

    Status finish()
    {
        // Compares the tail after the last record. After this, every byte from 0 to nFileLen has
        // passed through m_newCrc in order.
        const Status gap = compareGap(m_header.nFileLen);
        if (!gap.ok()) {
            return gap;
        }
        if (m_newCrc != m_header.fileCrc) {
            return verificationFailure(
                coreText("The package's header gives the new image's CRC as %1, but \"%2\" "
                         "gives %3.")
                    .arg(hexText(m_header.fileCrc), m_new.path(), hexText(m_newCrc)));
        }
        return Status::success();
    }

private:
    // Gaps are compared in chunks of 1 MiB, so memory stays bounded whatever the gap's size.
    static constexpr qint64 chunkSize = 1 << 20;

    // The bytes from the current position to end are carried by no record, so
    // the old image must hold them, equal to the new image's.
    Status compareGap(qint64 end)
    {
        // This fails before any read if the old image ends inside the gap.
        const Status covered = checkGapInOldImage(m_position, end, m_oldLength, m_old.path());
        if (!covered.ok()) {
            return covered;
        }
        // These resizes do nothing after the first call, because the buffers already have
        // chunkSize bytes.
        m_oldBytes.resize(chunkSize);
        m_newBytes.resize(chunkSize);
        while (m_position < end) {
            // Example: a gap from 0x3000 to 0x203000 is read as two full chunks, and a gap from
            // 0x3000 to 0x203001 needs a third chunk of 1 byte.
            const qint64 length = std::min(chunkSize, end - m_position);
            Status read = m_old.read(m_position, m_oldBytes.data(), length);
            if (read.ok()) {
                read = m_new.read(m_position, m_newBytes.data(), length);
            }
            if (!read.ok()) {
                return read;
            }
            const auto lengthBytes = static_cast<std::size_t>(length);
            const std::size_t at = firstDifference(m_oldBytes.data(), m_newBytes.data(), lengthBytes);
            if (at != lengthBytes) {
                return verificationFailure(
                    coreText("No record carries image offset %1, where the old image has %2 "
                             "and the new image %3.")
                        .arg(m_position + static_cast<qint64>(at))
                        .arg(byteText(m_oldBytes[at]), byteText(m_newBytes[at])));
            }
            m_newCrc = crc32Update(m_newCrc, m_newBytes.data(), lengthBytes);
            m_position += length;
        }
        return Status::success();
    }

    ImageReader m_old;
    ImageReader m_new;
    PackageHeader m_header;
    qint64 m_oldLength = 0;
    qint64 m_position = 0;
    quint32 m_newCrc = 0;
    std::vector<uchar> m_oldBytes;
    std::vector<uchar> m_newBytes;
    std::vector<uchar> m_recordBytes;
};

} // namespace

// This succeeds for an empty gap or when the old image reaches end. Otherwise the message starts
// at the first byte that neither a record nor the old image holds. For example, position 4096, end
// 12288 and oldLength 8192 report bytes 8192 to 12287.
Status checkGapInOldImage(qint64 position, qint64 end, qint64 oldLength, const QString &oldPath)
{
    if (end <= position || end <= oldLength) {
        return Status::success();
    }
    return verificationFailure(coreText("No record carries the new image's bytes %1 to %2, and the old image "
                                        "\"%3\" ends at %4.")
                                   .arg(std::max(position, oldLength))
                                   .arg(end - 1)
                                   .arg(oldPath)
                                   .arg(oldLength));
}

// The header is checked first, because the overlay needs nFileLen. The overlay then sees each
// record as soon as its own checks pass, so the first failure of either kind stops the walk, and
// finish compares the tail and the CRC only after every record passed.
Status verifyPackage(const QString &packagePath, const QString &oldPath, const QString &newPath)
{
    PackageReader package(packagePath);
    Status status = package.open();
    if (!status.ok()) {
        return status;
    }
    OverlayCheck overlay(oldPath, newPath);
    status = overlay.open(package.header());
    if (!status.ok()) {
        return status;
    }
    status = package.readRecords(
        [&overlay](const RecordHeader &record, const uchar *data) { return overlay.record(record, data); });
    if (!status.ok()) {
        return status;
    }
    return overlay.finish();
}

} // namespace brenvik
