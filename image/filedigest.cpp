/*
 * Computes a file's length, CRC and optional SHA-256 in one pass. RunningDigest takes chunks in
 * order, and digestOpenFile feeds it every chunk read from an already open file.
 */
#include "image/filedigest.h"

#include "files/blockfile.h"
#include "files/filekind.h"
#include "image/crc.h"

namespace brenvik {

RunningDigest::RunningDigest(bool withSha256)
{
    // Without SHA-256 the hash is never constructed, so add pays only for the CRC.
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
    QFile file(path);
    const Status opened = openInputFile(file, coreText("the file"));
    if (!opened.ok()) {
        return opened;
    }
    return digestOpenFile(file, path);
}

Result<FileDigest> digestOpenFile(QFile &file, const QString &path)
{
    RunningDigest digest(true);
    // The consumer never fails, so only a read failure ends the pass early, and it is returned in
    // place of a partial digest.
    const Status read = readOpenFile(file, path, ioChunkSize, [&digest](const char *data, qint64 length) {
        digest.add(reinterpret_cast<const uchar *>(data), length);
        return Status::success();
    });
    if (!read.ok()) {
        return read;
    }
    return digest.digest();
}

} // namespace brenvik
