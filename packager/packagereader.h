#pragma once

#include "common/status.h"
#include "packager/packageheader.h"
#include "packager/record.h"

#include <QFile>
#include <QString>

#include <functional>
#include <optional>

namespace brenvik {

// The checks the reader makes, in the order it makes them. Those from
// recordBounds to blockSize are made for each record in turn.
enum class PackageCheck {
    headerComplete,     // the file holds a whole 32-byte header
    magic,              // bytes 0 to 3 are "BRNV"
    headerCrc,          // bytes 28 to 31 are the CRC of bytes 0 to 27
    packageLength,      // the file is 32 bytes plus the announced record area
    recordsAnnounced,   // the header announces at least one record
    newImageLength,     // the announced new image is shorter than 2 GiB
    recordBounds,       // each record's length is not 0 and lies inside the record area
    recordCrc,          // each record's CRC and complement match its data
    offsetsIncreasing,  // each record starts after the previous one ends
    offsetsInsideImage, // each record lies inside the new image
    blockSize,          // the records are cut at one block size of 128K, 64K or 4K
    recordCount,        // the record area holds as many records as announced
    recordAreaCrc,      // the record area's CRC is the announced one
};

// Receives each record of a package, in order, with its data (length bytes).
using RecordVisitor = std::function<Status(const RecordHeader &record, const uchar *data)>;

// Reads a package from outside and checks everything it can tell from the
// package alone. Every field is checked before it is used, so a malformed file
// ends in a failure that names the check and the offset, never in a crash, an
// endless loop or an allocation larger than the file.
class PackageReader
{
public:
    explicit PackageReader(const QString &path);

    // Opens the package and checks its header: magic, header CRC, a length of
    // 32 bytes plus the record area, a record count of at least 1, a new-image
    // length below 2 GiB.
    [[nodiscard]] Status open();

    // The header fields as stored, once the file held a whole header.
    const PackageHeader &header() const { return m_header; }

    // Walks every record in order and checks it: a length that is not 0 and
    // lies inside the record area, CRC and complement against the data,
    // offsets strictly increasing and inside the new image, one block size
    // throughout, and afterwards the record count and the record area's CRC.
    // visit, when given, sees each record once its own checks have passed.
    [[nodiscard]] Status readRecords(const RecordVisitor &visit = {});

    // The check that the last failure of open() or readRecords() was about;
    // none after success or when the file itself could not be read.
    std::optional<PackageCheck> failedCheck() const { return m_failedCheck; }

    // The block size the records were cut at, once a whole block has been
    // read; none while only a partial block (the new image's tail) was seen.
    std::optional<quint32> blockSize() const { return m_blockSize; }

private:
    [[nodiscard]] Status failure(PackageCheck check, const QString &what);
    [[nodiscard]] Status readExactly(qint64 position, uchar *destination, qint64 length, const QString &part,
                                     PackageCheck check);
    [[nodiscard]] Status checkBlockSize(const RecordHeader &record, bool lastRecord,
                                        const QString &recordName, qint64 position);

    QString m_path;
    QFile m_file;
    PackageHeader m_header;
    std::optional<PackageCheck> m_failedCheck;
    std::optional<quint32> m_blockSize;
};

// The new image's bytes from position to end are carried by no record, so the
// old image (oldLength bytes, at oldPath) must hold them: fails, as an invalid
// package, where it ends too early.
[[nodiscard]] Status checkGapInOldImage(qint64 position, qint64 end, qint64 oldLength, const QString &oldPath);

// Reads the package back and lays its records over the old image: the result
// must equal the new image over the new image's length (bytes 372 to 383
// aside when the record at offset 0 is carried), and the new image's length and
// CRC must be those of the header. Fails with the first difference.
[[nodiscard]] Status verifyPackage(const QString &packagePath, const QString &oldPath, const QString &newPath);

} // namespace brenvik
