#pragma once

#include "common/status.h"
#include "files/blockfile.h"

#include <QString>
#include <QtGlobal>

#include <cstddef>

namespace brenvik {

// Continues the system's CRC register over length bytes: reflected polynomial
// 0xEDB88320, initial register 0, no final XOR. Never complements its result.
[[nodiscard]] quint32 crc32Update(quint32 crc, const void *data, std::size_t length);

// The CRC of length bytes; 0 for no bytes (and for any run of zero bytes).
[[nodiscard]] inline quint32 crc32Buffer(const void *data, quint32 length)
{
    return crc32Update(0, data, length);
}

// Length and CRC of a whole file, read in chunks of chunkSize bytes; each chunk
// is also handed to alsoConsume, when given, whose failure stops the reading.
// Fails, naming the file and the reason, when it cannot be opened or read, or
// when it delivers a different number of bytes than its size (it changed while
// being read).
struct FileChecksum {
    qint64 length = 0;
    quint32 crc = 0;
};
[[nodiscard]] Result<FileChecksum> checksumFile(const QString &path, qint64 chunkSize = fileChunkSize,
                                                const ChunkConsumer &alsoConsume = {});

// The CRC of a file's whole content, read in chunks of fileChunkSize bytes;
// 0 when the path is empty or the file cannot be read.
[[nodiscard]] quint32 fileCrc32(const QString &path);

} // namespace brenvik
