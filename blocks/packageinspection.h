#pragma once

#include "blocks/packageheader.h"
#include "blocks/packagereader.h"
#include "blocks/record.h"
#include "common/checkverdict.h"
#include "common/status.h"

#include <QString>

#include <optional>
#include <vector>

namespace brenvik {

struct CheckOutcome {
    PackageCheck check;
    CheckVerdict verdict;
};

// What a device that applies the package holds at bytes 372 to 383 afterwards.
enum class HeaderWordsOnDevice {
    // No record carries them: they stay as the device's old image has them.
    untouched,
    // The record at offset 0 carries them as 0xFF, and the header tells the
    // new image's valid header words, which the device writes there.
    restored,
    // The record at offset 0 carries them as 0xFF and the header does not tell
    // what the new image holds there: they stay 0xFF, and the result's CRC
    // cannot be checked against file_crc.
    notCarried,
    // The record at offset 0 carries other bytes than 0xFF there (a package
    // made by hand), which the device writes like every other byte.
    carried,
};

// What a package holds and what the reader makes of it.
struct PackageInspection {
    qint64 fileLength = 0;
    // Absent when the file is shorter than a header.
    std::optional<PackageHeader> header;
    // The records read before the first failure; all of them for a valid package.
    std::vector<RecordHeader> records;
    std::optional<quint32> blockSize;
    // Data bytes the records carry, out of the new image's nFileLen.
    qint64 carriedBytes = 0;
    // Every check of the reader, in its order.
    std::vector<CheckOutcome> checks;
    // The first failure, naming the check, the record and the offset.
    Status problem = Status::success();
    // Known for a valid package.
    std::optional<HeaderWordsOnDevice> headerWords;
};

// Reads the package through the one reader and gives every check its verdict.
// A malformed package is an inspection with a problem; the result fails only
// when the file cannot be opened or read.
[[nodiscard]] Result<PackageInspection> inspectPackage(const QString &path);

} // namespace brenvik
