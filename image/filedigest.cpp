#include "image/filedigest.h"

#include "files/blockfile.h"
#include "image/crc.h"

namespace brenvik {

RunningDigest::RunningDigest(bool withSha256)
{
    if (withSha256) {
        m_sha256.emplace(QCryptographicHash::Sha256);
    }
}

void RunningDigest::add(const uchar *bytes, qint64 length)
{
    m_crc = crc32Update(m_crc, bytes, static_cast<std::size_t>(length));
    if (m_sha256) {
        m_sha256->addData(reinterpret_cast<const char *>(bytes), static_cast<int>(length));
    }
    m_length += length;
}

FileDigest RunningDigest::digest() const
{
    return FileDigest{m_length, m_crc, m_sha256 ? m_sha256->result() : QByteArray()};
}

Result<FileDigest> digestFile(const QString &path)
{
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    const Result<FileChecksum> checksum =
        checksumFile(path, ioChunkSize, [&sha256](const char *data, qint64 length) {
            sha256.addData(data, static_cast<int>(length));
            return Status::success();
        });
    if (!checksum.ok()) {
        return checksum.status();
    }
    return FileDigest{checksum.value().length, checksum.value().crc, sha256.result()};
}

} // namespace brenvik
