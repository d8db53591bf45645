#pragma once

#include <QString>
#include <QtGlobal>

// The images a benchmark run packages: written once into a temporary folder.
namespace bench {

// Block size at which the pairs differ, in bytes.
constexpr qint64 changeBlockSize = 4096;

// Writes length pseudo-random bytes (the same for the same seed) to path.
// Returns false when the file cannot be written.
[[nodiscard]] bool writeOldImage(const QString &path, qint64 length, quint32 seed);

// Writes a new image: the old image at oldPath with one byte changed in
// changedPerMille of its 4K blocks (every block for 1000), followed by
// tailLength pseudo-random bytes of growth, with valid header words at bytes
// 372 to 383. Returns false on any failure.
[[nodiscard]] bool writeNewImage(const QString &path, const QString &oldPath, int changedPerMille,
                                 qint64 tailLength);

} // namespace bench
