#pragma once

#include "blocks/packageheader.h"
#include "blocks/record.h"
#include "common/status.h"

#include <QFile>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace brenvik {

// Every rule of a valid package, one check each, in the order the reader
// makes them; a device that checks a stored package makes them in this order
// too. The record area's CRC comes before every rule that reads the area or
// a header field it guards: bytes damaged in transit are reported as damage,
// never as a misleading fault of structure.
enum class PackageCheck {
    headerComplete,     // the file holds a whole 32-byte header
    magic,              // bytes 0 to 3 are "BRNV"
    headerCrc,          // bytes 28 to 31 are the CRC of bytes 0 to 27
    packageLength,      // the file is 32 bytes plus the announced record area
    recordAreaCrc,      // the record area's CRC is the announced one
    recordsAnnounced,   // the header announces at least one record
    newImageLength,     // the announced new image is 1 to 2147483647 bytes long
    uiCrcHeaderWords,   // a ui_crc apart from file_crc comes with an image of at least 384 bytes
    recordBounds,       // each record's 16-byte header and its data (1 byte or more) lie inside the area
    offsetsIncreasing,  // each record starts at or after the end of the one before
    offsetsInsideImage, // each record lies inside the new image
    recordCrc,          // each record's CRC and complement match its data
    blockSize,          // records are blocks of one size at its multiples; only the last may be shorter
    recordCount,        // the area holds exactly the announced records, nothing after the last
};

// Every check, in the reader's order.
constexpr PackageCheck packageChecks[] = {
    PackageCheck::headerComplete,     PackageCheck::magic,
    PackageCheck::headerCrc,          PackageCheck::packageLength,
    PackageCheck::recordAreaCrc,      PackageCheck::recordsAnnounced,
    PackageCheck::newImageLength,     PackageCheck::uiCrcHeaderWords,
    PackageCheck::recordBounds,       PackageCheck::offsetsIncreasing,
    PackageCheck::offsetsInsideImage, PackageCheck::recordCrc,
    PackageCheck::blockSize,          PackageCheck::recordCount,
};

// A stable, script-friendly name of a check, e.g. "header_crc".
[[nodiscard]] QString packageCheckName(PackageCheck check);

// Whether the check is made for each record in turn.
[[nodiscard]] bool checkedPerRecord(PackageCheck check);

// Receives each record of a package, in order, with its data (length bytes).
using RecordVisitor = std::function<Status(const RecordHeader &record, const uchar *data)>;

// Reads a package from outside and makes every check of a valid package.
// Every field is checked before it is used, so a malformed file ends in a
// failure that names the file, the check and the offset, never in a crash, an
// endless loop or an allocation larger than the file. A valid package is read
// once; a failure found before the whole area was read is named only after the
// rest of the area has been read for its CRC.
class PackageReader
{
public:
    explicit PackageReader(const QString &path);
    // Reads through a package file the caller opened for reading (see
    // openInputFile) and keeps open while the reader lives; path names it.
    PackageReader(QFile &file, const QString &path);

    // Opens the package, unless it is open already, and makes the checks of
    // its header, from headerComplete to uiCrcHeaderWords.
    [[nodiscard]] Status open();

    // The header fields as stored, once the file held a whole header.
    const PackageHeader &header() const { return m_header; }

    // Walks the announced records in order and makes the checks from
    // recordBounds to recordCount, and the record area's CRC. visit, when
    // given, sees each record once its own checks have passed. A failure of
    // kind invalidPackage it returns (the records do not give what it expects)
    // ends its visits, but the walk goes on: the failure is named only when
    // the package passes every check, since a package at fault is the truer
    // cause. Any other failure ends the walk at once.
    [[nodiscard]] Status readRecords(const RecordVisitor &visit = {});

    // The check that the last failure of open() or readRecords() was about;
    // none after success or when the file itself could not be read.
    std::optional<PackageCheck> failedCheck() const { return m_failedCheck; }

    // The block size the records were cut at, once a whole block has been
    // read; none while only a partial block (the new image's tail) was seen.
    std::optional<quint32> blockSize() const { return m_blockSize; }

private:
    // How far a walk over the record area has come.
    struct Walk {
        qint64 areaEnd = 0;
        // Where the current record starts in the file.
        qint64 position = 0;
        // How far the area has been read, and the CRC of its bytes up to there.
        qint64 readEnd = 0;
        quint32 areaCrc = 0;
        // Where the next record may start in the new image.
        qint64 nextAllowedOffset = 0;
        // The current record's data, or its last piece.
        std::vector<uchar> data;
    };

    [[nodiscard]] Status failure(PackageCheck check, const QString &what);
    // A failure of the current record: named, unless the area read so far and
    // its rest show that the area is damaged (see unlessDamaged).
    [[nodiscard]] Status recordFailure(const Walk &walk, quint32 index, PackageCheck check,
                                       const QString &what);
    // Reads the current record's 16-byte header, once the area has room for it,
    // and checks that its data fits in the area.
    [[nodiscard]] Result<RecordHeader> readRecordHeader(Walk &walk, quint32 index);
    // Reads the current record's data for the CRCs, whole or, where it is
    // longer than any block, a piece at a time; the data's CRC.
    [[nodiscard]] Result<quint32> readRecordData(Walk &walk, quint32 index, const RecordHeader &record);
    // The checks of a record whose bytes were read: its offset, its CRC and
    // the block size.
    [[nodiscard]] Status checkRecord(const Walk &walk, quint32 index, const RecordHeader &record,
                                     quint32 dataCrc);
    // After the announced records: nothing trails them, the area's CRC is the
    // announced one, and the file kept its length.
    [[nodiscard]] Status finishWalk(const Walk &walk);
    // Reads length bytes of the area at the walk's read end into destination,
    // for the area's CRC.
    [[nodiscard]] Status readArea(Walk &walk, uchar *destination, qint64 length, const QString &part);
    // A failure found when the record area was read only up to consumedEnd,
    // whose bytes gave crcSoFar: the rest is read for the area's CRC, and when
    // that is wrong, the area's damage is the failure named instead of found.
    [[nodiscard]] Status unlessDamaged(const Status &found, qint64 consumedEnd, quint32 crcSoFar);
    [[nodiscard]] Status areaDamaged(quint32 areaCrc);
    [[nodiscard]] Status readExactly(qint64 position, uchar *destination, qint64 length, const QString &part,
                                     PackageCheck check);
    // Checks a record's length and offset against the block size; the empty
    // text when they fit, else what is wrong.
    [[nodiscard]] QString blockSizeProblem(const RecordHeader &record, bool lastRecord);

    QString m_path;
    // The file the reader opened itself, when it was given a path.
    std::optional<QFile> m_ownFile;
    QFile &m_file;
    PackageHeader m_header;
    std::optional<PackageCheck> m_failedCheck;
    std::optional<quint32> m_blockSize;
};

} // namespace brenvik
