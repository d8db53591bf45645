#pragma once

#include "common/status.h"
#include "packager/packageheader.h"
#include "packager/record.h"

#include <QFile>
#include <QString>

#include <functional>

namespace brenvik {

// Receives each record of a package, in order, with its data (length bytes).
using RecordVisitor = std::function<Status(const RecordHeader &record, const uchar *data)>;

// Reads a package from outside and checks everything it can tell from the
// package alone. Every field is checked before it is used, so a malformed file
// ends in a failure that names the check and the offset, never in a crash, an
// endless loop or an allocation larger than the file.
class PackageReader
{
public:
    explicit PackageReader(const QString &path);

    // Opens the package and checks its header: magic, header CRC, a length of
    // 32 bytes plus the record area, a record count of at least 1, a new-image
    // length below 2 GiB.
    [[nodiscard]] Status open();

    const PackageHeader &header() const { return m_header; }

    // Walks every record in order and checks it: a length that is not 0 and
    // lies inside the record area, CRC and complement against the data,
    // offsets strictly increasing and inside the new image, and afterwards the
    // record count and the record area's CRC. visit, when given, sees each
    // record once its own checks have passed.
    [[nodiscard]] Status readRecords(const RecordVisitor &visit = {});

private:
    [[nodiscard]] Status failure(const QString &what) const;
    [[nodiscard]] Status readExactly(qint64 position, uchar *destination, qint64 length, const QString &part);

    QString m_path;
    QFile m_file;
    PackageHeader m_header;
};

// Reads the package back and lays its records over the old image: the result
// must equal the new image over the new image's length (bytes 372 to 383
// aside when the record at offset 0 is carried), and the new image's length and
// CRC must be those of the header. Fails with the first difference.
[[nodiscard]] Status verifyPackage(const QString &packagePath, const QString &oldPath, const QString &newPath);

} // namespace brenvik
