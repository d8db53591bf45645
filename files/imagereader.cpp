/*
 * Reads an image through one QFile handle that open() sets up and read() then uses. A read whose
 * range lies inside the bytes held in m_ahead is copied from there. Otherwise the window for the
 * next refill is chosen: it doubles while reads follow one another, up to ioChunkSize, and falls
 * back to the requested length after a jump. readFromFile keeps reading until the window is full
 * or the file ends, and fails when fewer than the needed bytes arrive.
 */
#include "files/imagereader.h"

#include "files/filekind.h"

#include <algorithm>

namespace brenvik {

ImageReader::ImageReader(const QString &path, const QString &description)
    : m_path(path), m_description(description), m_file(path)
{
}

Status ImageReader::open()
{
    // Unbuffered, so that QFile keeps no buffer of its own and m_ahead is the only copy read
    // ahead.
    return openInputFile(m_file, m_description, QIODevice::Unbuffered);
}

Status ImageReader::read(qint64 offset, uchar *destination, qint64 length)
{
    // Compared before m_nextOffset moves on to the end of this read.
    const bool readsOn = offset == m_nextOffset;
    m_nextOffset = offset + length;
    if (offset >= m_aheadOffset && offset + length <= m_aheadOffset + m_aheadLength) {
        std::copy_n(m_ahead.begin() + (offset - m_aheadOffset), length, destination);
        return Status::success();
    }
    // A read that does not follow the last one, or a large one, reads only
    // what it needs, so a jump costs no wasted read.
    m_window = readsOn ? std::min(ioChunkSize, std::max(2 * m_window, length)) : length;
    // Example with 4096-byte reads from 0: the first gets a window of 4096 and reads directly. The
    // second, at 4096, gets 8192 and fills m_ahead with 4096 to 12288, so the third is served from
    // it. The fourth, at 12288, refills with 16384. A read of ioChunkSize or more always goes
    // directly.
    if (length >= ioChunkSize) {
        m_window = 0;
    }
    // Cleared before the refill, so a failed refill leaves no stale bytes to be served.
    m_aheadLength = 0;
    if (m_window <= length) {
        // Reads straight into destination, taking exactly length bytes.
        return readFromFile(offset, destination, length, length).status();
    }
    // Sized to ioChunkSize because the window never exceeds it.
    m_ahead.resize(static_cast<std::size_t>(ioChunkSize));
    // At the end of the file the refill can hold fewer bytes than the window, but never fewer than
    // length.
    const Result<qint64> got = readFromFile(offset, m_ahead.data(), length, m_window);
    if (!got.ok()) {
        return got.status();
    }
    m_aheadOffset = offset;
    m_aheadLength = got.value();
    std::copy_n(m_ahead.begin(), length, destination);
    return Status::success();
}

void ImageReader::discardReadAhead()
{
    // The reads go on where they were: the next one reads a whole window
    // afresh rather than growing it again from one block.
    m_aheadLength = 0;
}

Result<qint64> ImageReader::readFromFile(qint64 offset, uchar *destination, qint64 length, qint64 capacity)
{
    // A seek is needed only when the handle is not already at offset, as it is after a read that
    // goes straight on.
    if (m_file.pos() != offset && !m_file.seek(offset)) {
        return Status::failure(coreText("Cannot move to offset %1 in %2 \"%3\": %4.")
                                   .arg(offset)
                                   .arg(m_description, m_path, m_file.errorString()));
    }
    qint64 delivered = 0;
    // Keeps reading after short reads; only a read of 0 bytes (end of file) stops before capacity.
    while (delivered < capacity) {
        const qint64 got =
            m_file.read(reinterpret_cast<char *>(destination) + delivered, capacity - delivered);
        if (got < 0) {
            return Status::failure(coreText("Cannot read %1 \"%2\" at offset %3: %4.")
                                       .arg(m_description, m_path)
                                       .arg(offset)
                                       .arg(m_file.errorString()));
        }
        if (got == 0) {
            break;
        }
        delivered += got;
    }
    // Any count from length up to capacity is a success; only fewer than length fails.
    if (delivered < length) {
        return Status::failure(coreText("%1 \"%2\" ended early: %3 bytes were needed at offset %4, but only "
                                        "%5 could be read. The file changed or vanished during the run.")
                                   .arg(m_description, m_path)
                                   .arg(length)
                                   .arg(offset)
                                   .arg(delivered));
    }
    return delivered;
}

} // namespace brenvik
