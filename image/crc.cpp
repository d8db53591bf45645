#include "image/crc.h"

#include "files/blockfile.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace brenvik {

// zlib's CRC-32 shares our table and update step; it only complements the
// register on entry and on exit. Complementing around it therefore gives our
// register unchanged: ours(r, data) == ~zlib(~r, data).
quint32 crc32Update(quint32 crc, const void *data, std::size_t length)
{
    auto bytes = static_cast<const Bytef *>(data);
    uLong zlibCrc = static_cast<quint32>(~crc);
    while (length > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
        zlibCrc = ::crc32(zlibCrc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<quint32>(~zlibCrc);
}

Result<FileChecksum> checksumFile(const QString &path, qint64 chunkSize)
{
    FileChecksum checksum;
    const Status read = readWholeFile(path, chunkSize, [&checksum](const char *data, qint64 length) {
        checksum.crc = crc32Update(checksum.crc, data, static_cast<std::size_t>(length));
        checksum.length += length;
        return Status::success();
    });
    if (!read.ok()) {
        return read;
    }
    return checksum;
}

quint32 fileCrc32(const QString &path)
{
    if (path.isEmpty()) {
        return 0;
    }
    const Result<FileChecksum> checksum = checksumFile(path);
    return checksum.ok() ? checksum.value().crc : 0;
}

} // namespace brenvik
