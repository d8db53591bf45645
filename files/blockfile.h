#pragma once

#include "common/status.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace brenvik {

// The most bytes a streaming read or write holds at once: large enough that
// system calls cost little, small enough that memory stays flat for any image.
constexpr qint64 ioChunkSize = 1 << 20;

// Read unit of fileCrc32 and of whole-file copies, in bytes (decimal, not a power of two).
constexpr qint64 fileChunkSize = 32000000;

// Results of the block operations, as their callers test them.
constexpr qint32 appendOpenFailed = -2;
constexpr qint32 appendWriteFailed = -3;

// Size in bytes of the file at path; 0 for an empty path or a missing file.
[[nodiscard]] qint64 fileSize(const QString &path);

// Reads up to blockSize bytes of the file from offset into destination, which
// must have room for blockSize bytes. Returns the count placed there; 0 for an
// empty path, an offset at or past the end or a file that cannot be opened;
// negative after a read error. Bytes past the count keep their values.
[[nodiscard]] qint32 readBlock(const QString &path, qint64 offset, uchar *destination, qint64 blockSize);

// Appends length bytes to the file at path, creating it when missing and never
// truncating it. Returns 0, appendOpenFailed when the file cannot be opened
// for appending (nothing is created then), or appendWriteFailed when not every
// byte could be written.
[[nodiscard]] qint32 appendToFile(const void *data, qint64 length, const QString &path);

// Appends the whole content of sourcePath to destinationPath, in chunks of
// fileChunkSize bytes. Returns 0, also for an empty source path or a source that
// cannot be opened (the destination is then not touched); appendOpenFailed or
// appendWriteFailed when the destination cannot take the bytes, -1 when the
// source cannot be read to its end.
[[nodiscard]] qint32 appendFileToFile(const QString &destinationPath, const QString &sourcePath);

// Writes all length bytes to device, going on after a short write: the system
// tells why a write fails only on the attempt after a short one, so that an
// unbuffered device then names the reason in errorString(). False when not
// every byte could be written.
[[nodiscard]] bool writeFully(QIODevice &device, const char *data, qint64 length);

// Writes the whole content of sourcePath to destination (named destinationName
// in messages), in chunks of fileChunkSize bytes. Every chunk handed to
// observeChunk, when given, has also been written. Fails, naming the file and
// the reason, on any short read or write.
[[nodiscard]] Status copyFileInto(QIODevice &destination, const QString &destinationName,
                                  const QString &sourcePath,
                                  const std::function<void(const char *, qint64)> &observeChunk = {});

// Receives the pieces of a file in order; a failure stops the reading.
using ChunkConsumer = std::function<Status(const char *data, qint64 length)>;

// Hands the whole content of the file at path to consume, in order, in pieces of
// at most chunkSize bytes. Fails, naming the file (as description, e.g. "the
// image", in the message about opening it) and the reason, when it cannot be
// opened (see openInputFile) or read, when it delivers a different number of
// bytes than the size it had when opened, or with consume's own failure.
[[nodiscard]] Status readWholeFile(const QString &path, qint64 chunkSize, const ChunkConsumer &consume,
                                   const QString &description = QString());

// The same for a file that is open for reading already (see openInputFile),
// from its first byte, through the caller's handle; path names it in messages.
[[nodiscard]] Status readOpenFile(QFile &file, const QString &path, qint64 chunkSize,
                                  const ChunkConsumer &consume);

} // namespace brenvik
