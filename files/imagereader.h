#pragma once

#include "common/status.h"
#include "files/blockfile.h"

#include <QFile>
#include <QString>

#include <vector>

namespace brenvik {

// Reads the blocks of one image through a single handle for a whole run, and
// treats every short read as a failure: a block never carries bytes left over
// from an earlier read. Reads that follow each other are served from one large
// read ahead, whose size doubles with each refill up to ioChunkSize:
// one system call per block would cost more than the bytes.
class ImageReader
{
public:
    // description names the image in messages, e.g. "the new image".
    ImageReader(const QString &path, const QString &description);

    // Opens the image for reading (see openInputFile); fails naming the file
    // and the system's reason, or what the file is when it is not a regular one.
    [[nodiscard]] Status open();

    // The image's length in bytes, once open.
    qint64 size() const { return m_file.size(); }

    // Reads exactly length bytes at offset into destination. Fails, naming the
    // file and the offset, when the image cannot be read or ends too early.
    [[nodiscard]] Status read(qint64 offset, uchar *destination, qint64 length);

    // Forgets the bytes read ahead, so that the next read sees the file as it
    // is now; for when code outside the run may have changed it.
    void discardReadAhead();

    const QString &path() const { return m_path; }

private:
    // Reads at least length and at most capacity bytes at offset into destination.
    [[nodiscard]] Result<qint64> readFromFile(qint64 offset, uchar *destination, qint64 length,
                                              qint64 capacity);

    QString m_path;
    QString m_description;
    QFile m_file;
    // The bytes read ahead: m_aheadLength bytes of the file from m_aheadOffset.
    std::vector<uchar> m_ahead;
    qint64 m_aheadOffset = 0;
    qint64 m_aheadLength = 0;
    // Where the caller's next read starts when it reads on, and how much the
    // last refill read.
    qint64 m_nextOffset = 0;
    qint64 m_window = 0;
};

} // namespace brenvik
