#include "blocks/packageinspection.h"

#include "image/headerwords.h"

#include <QFileInfo>

namespace brenvik {

namespace {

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
    const bool walkUnfinished = checkedPerRecord(check) && checkedPerRecord(*failed);
    return check < *failed && !walkUnfinished ? CheckVerdict::passed : CheckVerdict::notChecked;
}

// firstRecordBlank: whether the record at offset 0, where it covers bytes 372
// on, holds 0xFF at every one of them.
HeaderWordsOnDevice headerWordsOnDevice(const PackageHeader &header, const std::vector<RecordHeader> &records,
                                        bool firstRecordBlank)
{
    const bool covered =
        !records.empty() && records.front().offset == 0 && records.front().length > headerWordsOffset;
    if (!covered) {
        return HeaderWordsOnDevice::untouched;
    }
    if (header.uiCrc != header.fileCrc) {
        return HeaderWordsOnDevice::restored;
    }
    return firstRecordBlank ? HeaderWordsOnDevice::notCarried : HeaderWordsOnDevice::carried;
}

} // namespace

Result<PackageInspection> inspectPackage(const QString &path)
{
    PackageInspection inspection;
    PackageReader reader(path);
    Status status = reader.open();
    bool firstRecordBlank = true;
    if (status.ok()) {
        status = reader.readRecords([&](const RecordHeader &record, const uchar *data) {
            if (record.offset == 0) {
                firstRecordBlank = headerWordsBlank(data, record.length);
            }
            inspection.records.push_back(record);
            inspection.carriedBytes += record.length;
            return Status::success();
        });
    }
    if (!status.ok() && status.kind() != FailureKind::invalidPackage) {
        return status;
    }
    inspection.fileLength = QFileInfo(path).size();
    if (reader.failedCheck() != PackageCheck::headerComplete) {
        inspection.header = reader.header();
    }
    inspection.blockSize = reader.blockSize();
    for (const PackageCheck check : packageChecks) {
        inspection.checks.push_back({check, verdictFor(check, reader.failedCheck())});
    }
    inspection.problem = status;
    if (status.ok()) {
        inspection.headerWords = headerWordsOnDevice(reader.header(), inspection.records, firstRecordBlank);
    }
    return inspection;
}

} // namespace brenvik
