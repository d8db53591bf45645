/*
 * Reads and appends files through QFile: one block at an offset, a buffer or a whole file appended
 * to another, and a chunked read of a whole file that checks the file kept its size. A whole-file
 * copy goes from copyFileInto to readWholeFile, which opens the source with openInputFile and
 * hands it to readOpenFile; each chunk is written with writeFully before any observer sees it. The
 * append functions return integer codes (0, appendOpenFailed, appendWriteFailed, -1), while the
 * streaming ones return a Status that carries a message.
 */
#include "files/blockfile.h"

#include "files/filekind.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace brenvik {

qint64 fileSize(const QString &path)
{
    if (path.isEmpty()) {
        return 0;
    }
    return QFileInfo(path).size();
}

qint32 readBlock(const QString &path, qint64 offset, uchar *destination, qint64 blockSize)
{
    // fileSize gives 0 for a missing file, so any offset at or past 0 then returns 0 without
    // trying to open it.
    if (path.isEmpty() || offset >= fileSize(path)) {
        return 0;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        return 0;
    }
    // Read into a buffer of our own, so that a failed read leaves the
    // destination as it was.
    std::vector<char> buffer(static_cast<std::size_t>(blockSize));
    // Near the end of the file got is smaller than blockSize; on a read error it is negative and
    // is returned as it is.
    const qint64 got = file.read(buffer.data(), blockSize);
    if (got > 0) {
        // Only the got bytes are copied, so bytes of destination past that count keep their
        // values.
        std::copy_n(buffer.data(), got, reinterpret_cast<char *>(destination));
    }
    return static_cast<qint32>(got);
}

qint32 appendToFile(const void *data, qint64 length, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return appendOpenFailed;
    }
    const qint64 written = file.write(static_cast<const char *>(data), length);
    // Closing flushes Qt's buffer; only then does a full disk show.
    file.close();
    // Tested after close, because a failed flush shows in error() only then; a short write fails
    // as well.
    if (written != length || file.error() != QFileDevice::NoError) {
        return appendWriteFailed;
    }
    return 0;
}

qint32 appendFileToFile(const QString &destinationPath, const QString &sourcePath)
{
    // The temporary QFile only tests that the source can be opened and closes it at the end of the
    // statement; an unusable source returns 0 before the destination is opened or created.
    if (sourcePath.isEmpty() || !QFile(sourcePath).open(QIODevice::ReadOnly)) {
        return 0;
    }
    QFile destination(destinationPath);
    if (!destination.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return appendOpenFailed;
    }
    // copyFileInto opens the source again through openInputFile, which can still refuse it, for
    // example when it is not a regular file.
    const Status copied = copyFileInto(destination, destinationPath, sourcePath);
    destination.close();
    // Tested before copied, so a write or flush failure on the destination returns
    // appendWriteFailed even when the copy also failed.
    if (destination.error() != QFileDevice::NoError) {
        return appendWriteFailed;
    }
    // -1 covers the other copy failures, such as a source that cannot be read or changed size
    // while it was read.
    return copied.ok() ? 0 : -1;
}

bool writeFully(QIODevice &device, const char *data, qint64 length)
{
    qint64 written = 0;
    while (written < length) {
        const qint64 got = device.write(data + written, length - written);
        // A write that takes no bytes stops the loop; retrying it could loop forever.
        if (got <= 0) {
            return false;
        }
        written += got;
    }
    return true;
}

Status copyFileInto(QIODevice &destination, const QString &destinationName, const QString &sourcePath,
                    const std::function<void(const char *, qint64)> &observeChunk)
{
    return readWholeFile(sourcePath, fileChunkSize, [&](const char *data, qint64 length) {
        if (!writeFully(destination, data, length)) {
            return Status::failure(
                coreText("Cannot write \"%1\": %2.").arg(destinationName, destination.errorString()));
        }
        // Called only after the chunk has been written, so the observer never sees bytes the
        // destination lacks.
        if (observeChunk) {
            observeChunk(data, length);
        }
        return Status::success();
    });
}

Status readWholeFile(const QString &path, qint64 chunkSize, const ChunkConsumer &consume,
                     const QString &description)
{
    QFile file(path);
    const Status opened = openInputFile(file, description.isEmpty() ? coreText("the file") : description);
    if (!opened.ok()) {
        return opened;
    }
    return readOpenFile(file, path, chunkSize, consume);
}

Status readOpenFile(QFile &file, const QString &path, qint64 chunkSize, const ChunkConsumer &consume)
{
    // Rewinds the handle, so the read starts at the first byte wherever the caller left it.
    if (!file.seek(0)) {
        return Status::failure(coreText("Cannot read \"%1\": %2.").arg(path, file.errorString()));
    }
    const qint64 size = file.size();
    // Sized to the file but kept between 1 and chunkSize bytes: a 5000-byte file with a chunk size
    // of 32000000 gets 5000 bytes, and an empty file gets 1.
    std::vector<char> buffer(static_cast<std::size_t>(std::clamp<qint64>(size, 1, chunkSize)));
    qint64 delivered = 0;
    for (;;) {
        const qint64 got = file.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (got < 0) {
            return Status::failure(coreText("Cannot read \"%1\": %2.").arg(path, file.errorString()));
        }
        if (got == 0) {
            break;
        }
        delivered += got;
        // When the file has grown, the bytes past its size at opening are not handed to consume;
        // the count check below then reports the change.
        if (delivered > size) {
            break;
        }
        const Status consumed = consume(buffer.data(), got);
        if (!consumed.ok()) {
            return consumed;
        }
    }
    // A file that shrank or grew both fail here; for example, opened at 100 bytes with only 60
    // read, the message names 100 and 60.
    if (delivered != size) {
        return Status::failure(coreText("\"%1\" changed while it was read: it was %2 bytes long when opened, "
                                        "but %3 bytes could be read.")
                                   .arg(path)
                                   .arg(size)
                                   .arg(delivered));
    }
    return Status::success();
}

} // namespace brenvik
