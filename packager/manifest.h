#pragma once

#include "common/status.h"

#include <QByteArray>
#include <QCryptographicHash>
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

// What an update server needs to hand a package only to a device that holds
// the old image it was made from, and to make the next package against what
// the device holds afterwards.
struct PackageManifest {
    // "blocks" or "delta".
    QString kind = QStringLiteral("blocks");
    FileDigest newImage;
    FileDigest oldImage;
    // The image a device holds after applying the package: the new image, but
    // where the package leaves bytes 372 to 383 0xFF and the new image holds
    // other bytes there.
    FileDigest deviceImage;
    FileDigest package;
    // The block kind's block size and record count.
    qint64 blockSize = 0;
    quint32 records = 0;
    // The delta kind's mode ("inPlace" or "twoSlots"), erase unit and segments.
    QString deltaMode;
    quint32 eraseUnit = 0;
    quint32 segments = 0;
};

// The manifest as indented JSON with sorted keys and no timestamp, so that the
// same package always gives the same bytes.
[[nodiscard]] QByteArray manifestJson(const PackageManifest &manifest);

class OutputFile;

// Writes the manifest's JSON to output, syncs it and reads it back from
// storage: it must be what was written. output then waits to replace its target.
[[nodiscard]] Status writeManifestFile(OutputFile &output, const PackageManifest &manifest);

} // namespace brenvik
