#pragma once

#include "common/status.h"

#include <QFile>
#include <QString>

namespace brenvik {

// Reads the blocks of one image through a single handle for a whole run, and
// treats every short read as a failure: a block never carries bytes left over
// from an earlier read.
class ImageReader
{
public:
    // description names the image in messages, e.g. "the new image".
    ImageReader(const QString &path, const QString &description);

    // Opens the image for reading; fails naming the file and the system's reason.
    [[nodiscard]] Status open();

    // Reads exactly length bytes at offset into destination. Fails, naming the
    // file and the offset, when the image cannot be read or ends too early.
    [[nodiscard]] Status read(qint64 offset, uchar *destination, qint64 length);

    const QString &path() const { return m_path; }

private:
    QString m_path;
    QString m_description;
    QFile m_file;
};

} // namespace brenvik
