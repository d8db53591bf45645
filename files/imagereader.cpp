#include "files/imagereader.h"

namespace brenvik {

ImageReader::ImageReader(const QString &path, const QString &description)
    : m_path(path), m_description(description), m_file(path)
{
}

Status ImageReader::open()
{
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return Status::failure(
            coreText("Cannot open %1 \"%2\" for reading: %3.").arg(m_description, m_path, m_file.errorString()));
    }
    return Status::success();
}

Status ImageReader::read(qint64 offset, uchar *destination, qint64 length)
{
    if (m_file.pos() != offset && !m_file.seek(offset)) {
        return Status::failure(coreText("Cannot move to offset %1 in %2 \"%3\": %4.")
                                   .arg(offset)
                                   .arg(m_description, m_path, m_file.errorString()));
    }
    qint64 delivered = 0;
    while (delivered < length) {
        const qint64 got = m_file.read(reinterpret_cast<char *>(destination) + delivered, length - delivered);
        if (got < 0) {
            return Status::failure(coreText("Cannot read %1 \"%2\" at offset %3: %4.")
                                       .arg(m_description, m_path)
                                       .arg(offset)
                                       .arg(m_file.errorString()));
        }
        if (got == 0) {
            return Status::failure(coreText("%1 \"%2\" ended early: %3 bytes were needed at offset %4, but only "
                                            "%5 could be read. The file changed or vanished during the run.")
                                       .arg(m_description, m_path)
                                       .arg(length)
                                       .arg(offset)
                                       .arg(delivered));
        }
        delivered += got;
    }
    return Status::success();
}

} // namespace brenvik
