#pragma once

#include "common/status.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <optional>

namespace brenvik {

// A file's length, CRC and SHA-256.
struct FileDigest {
    qint64 length = 0;
    quint32 crc = 0;
    QByteArray sha256; // 32 bytes
};

// The length, CRC and SHA-256 of bytes handed over in order, as a run reads
// them; the SHA-256 only where it is asked for, since it costs more than the
// read itself.
class RunningDigest
{
public:
    explicit RunningDigest(bool withSha256);

    void add(const uchar *bytes, qint64 length);
    // The digest of every byte added so far; sha256 stays empty without it.
    [[nodiscard]] FileDigest digest() const;

private:
    qint64 m_length = 0;
    quint32 m_crc = 0;
    std::optional<QCryptographicHash> m_sha256;
};

// Fails, naming the file and the reason, when it cannot be read whole.
[[nodiscard]] Result<FileDigest> digestFile(const QString &path);
// The same for a file that is open for reading already (see openInputFile),
// from its first byte; path names it in messages.
[[nodiscard]] Result<FileDigest> digestOpenFile(QFile &file, const QString &path);

} // namespace brenvik
