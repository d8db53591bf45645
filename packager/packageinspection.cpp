/*
 * Builds a report on a package file: it opens it with PackageReader, walks its records to collect
 * each record header and the bytes they carry, and gives every check a verdict from the reader's
 * single failed check. A malformed package still yields a report, with the failure kept in
 * problem. Failures of any other kind, such as a file that cannot be read, are returned as errors.
 * The verdicts rely on PackageCheck listing the checks in the order the reader makes them.
 */
#include "packager/packageinspection.h"

#include <QFileInfo>

namespace brenvik {

namespace {

// Every check in enum order. The report lists them in this order, and verdictFor compares their
// positions.
constexpr PackageCheck allChecks[] = {
    PackageCheck::headerComplete,    PackageCheck::magic,
    PackageCheck::headerCrc,         PackageCheck::packageLength,
    PackageCheck::recordsAnnounced,  PackageCheck::newImageLength,
    PackageCheck::recordBounds,      PackageCheck::recordCrc,
    PackageCheck::offsetsIncreasing, PackageCheck::offsetsInsideImage,
    PackageCheck::blockSize,         PackageCheck::recordCount,
    PackageCheck::recordAreaCrc,
};

// The checks made inside the record walk. They sit next to each other in the enum, from
// recordBounds to blockSize.
bool madePerRecord(PackageCheck check)
{
    return check >= PackageCheck::recordBounds && check <= PackageCheck::blockSize;
}

// The reader stops at the first failure. The checks before it passed, except
// that a failure in the record walk leaves the other per-record checks made
// for some records only.
CheckVerdict verdictFor(PackageCheck check, std::optional<PackageCheck> failed)
{
    if (!failed) {
        return CheckVerdict::passed;
    }
    if (check == *failed) {
        return CheckVerdict::failed;
    }
    // Example: if recordCrc failed, headerCrc comes earlier and is passed. recordBounds also comes
    // earlier, but it was made only for the records walked so far, so it is notChecked, and so is
    // the later recordCount. If recordCount failed instead, recordBounds is passed, because the
    // walk finished.
    const bool walkUnfinished = madePerRecord(check) && madePerRecord(*failed);
    return check < *failed && !walkUnfinished ? CheckVerdict::passed : CheckVerdict::notChecked;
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
    case PackageCheck::recordsAnnounced:
        return QStringLiteral("records_announced");
    case PackageCheck::newImageLength:
        return QStringLiteral("new_image_length");
    case PackageCheck::recordBounds:
        return QStringLiteral("record_bounds");
    case PackageCheck::recordCrc:
        return QStringLiteral("record_crc");
    case PackageCheck::offsetsIncreasing:
        return QStringLiteral("offsets_increasing");
    case PackageCheck::offsetsInsideImage:
        return QStringLiteral("offsets_inside_image");
    case PackageCheck::blockSize:
        return QStringLiteral("block_size");
    case PackageCheck::recordCount:
        return QStringLiteral("record_count");
    case PackageCheck::recordAreaCrc:
        return QStringLiteral("record_area_crc");
    }
    return QString();
}

Result<PackageInspection> inspectPackage(const QString &path)
{
    PackageInspection inspection;
    PackageReader reader(path);
    Status status = reader.open();
    if (status.ok()) {
        // Only records whose own checks passed reach the visitor, so after a failure in the walk,
        // records holds the records before the failing one.
        status = reader.readRecords([&inspection](const RecordHeader &record, const uchar *) {
            inspection.records.push_back(record);
            inspection.carriedBytes += record.length;
            return Status::success();
        });
    }
    // A failure of kind invalidPackage goes into the report instead of being returned as an error.
    if (!status.ok() && status.kind() != FailureKind::invalidPackage) {
        return status;
    }
    inspection.fileLength = QFileInfo(path).size();
    // When the header is incomplete its bytes were never decoded, so the reader's header would not
    // describe this file.
    if (reader.failedCheck() != PackageCheck::headerComplete) {
        inspection.header = reader.header();
    }
    inspection.blockSize = reader.blockSize();
    for (const PackageCheck check : allChecks) {
        inspection.checks.push_back({check, verdictFor(check, reader.failedCheck())});
    }
    inspection.problem = status;
    return inspection;
}

} // namespace brenvik
