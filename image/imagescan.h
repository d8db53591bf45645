#pragma once

#include "common/status.h"
#include "files/samefile.h"
#include "image/headerwords.h"

#include <QString>

#include <functional>
#include <optional>

namespace brenvik {

// The longest image a package can describe: its lengths and offsets are 32-bit
// fields, and the window shows lengths as signed 32-bit numbers.
constexpr qint64 maxImageLength = 2147483647;

// What intake learns of an image: its length, its CRC, its header words and the
// CRC a package declares for it, and its file stamp (so that a run can tell
// whether it is still the image that was chosen).
struct ImageFacts {
    qint64 length = 0;
    quint32 crc = 0;
    std::optional<ImageHeaderWords> headerWords;
    quint32 uiCrc = 0;
    std::optional<FileStamp> stamp;
};

// The log line that reports a chosen new image: its CRC and the CRC a package
// declares for it, e.g. New File CRC:0x53DEB236,UI CRC:0x53DEB236.
[[nodiscard]] QString newImageLogLine(quint32 imageCrc, quint32 uiCrc);

// Fails, naming the file and the limit, for an image longer than maxImageLength.
[[nodiscard]] Status checkImageLength(const QString &path, qint64 length);

// Told after each chunk how many of the image's bytes have been read; returns
// true to stop reading, as a StopCheck does.
using ScanProgress = std::function<bool(qint64 done, qint64 total)>;

// Reads a whole image in bounded chunks. Fails, naming the file and the reason,
// when it is too long, cannot be opened or read, changes while it is read, or
// with a failure of kind stopped when progress asks to stop.
[[nodiscard]] Result<ImageFacts> scanImage(const QString &path, const ScanProgress &progress = {});

} // namespace brenvik
