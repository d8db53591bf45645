/*
 * Writes a package into an OutputFile in steps that must come in order. reserveHeader lays down a
 * placeholder of packageHeaderSize bytes. writeRecord appends each record's 16-byte header and
 * data, keeping a running length and CRC of the record area and a list of what was written. finish
 * overwrites the placeholder with the real header and finishes the file. readBack then opens the
 * temporary file with a PackageReader and compares its header and each record read with what was
 * kept, rewording any invalid-package failure so that it names the target path.
 */
#include "blocks/packagewriter.h"

#include "blocks/packagereader.h"
#include "blocks/record.h"
#include "image/crc.h"
#include "image/hextext.h"

namespace brenvik {

namespace {

// Keeps the invalid-package kind and puts the target path and the specific difference into one
// message.
Status readBackFailure(const QString &packagePath, const QString &what)
{
    return Status::failure(coreText("The package read back from storage is not what was written, so it did "
                                    "not replace \"%1\": %2")
                               .arg(packagePath, what),
                           FailureKind::invalidPackage);
}

QString recordText(quint32 offset, quint32 length, quint32 crc)
{
    return coreText("offset %1, length %2, CRC %3").arg(hexText(offset), hexText(length), hexText(crc));
}

} // namespace

PackageWriter::PackageWriter(OutputFile &output) : m_output(output) {}

// m_header is still value-initialised here, so the placeholder holds whatever that leaves in
// PackageHeaderBytes.
Status PackageWriter::reserveHeader()
{
    // Filled in by finish().
    return m_output.write(m_header.data(), packageHeaderSize);
}

// The CRC passed in is stored as given and is not computed from data here. The record-area CRC,
// length and list move on only after both writes succeed, so after a failure they still describe
// only the records fully written.
Status PackageWriter::writeRecord(quint32 offset, quint32 length, quint32 crc, const uchar *data)
{
    uchar header[recordHeaderSize];
    encodeRecordHeader(offset, length, crc, header);
    Status status = m_output.write(header, recordHeaderSize);
    if (status.ok()) {
        status = m_output.write(data, length);
    }
    if (!status.ok()) {
        return status;
    }
    // The running CRC covers each record header followed by its data, in the order written, which
    // is the byte order of the record area in the file.
    m_recordAreaCrc = crc32Update(m_recordAreaCrc, header, recordHeaderSize);
    m_recordAreaCrc = crc32Update(m_recordAreaCrc, data, length);
    // For example, a 4096-byte block adds 16 + 4096 = 4112 to the record-area length.
    m_recordAreaLength += recordHeaderSize + length;
    m_records.push_back({offset, length, crc});
    return Status::success();
}

Status PackageWriter::finish(const PackageHeaderBytes &header)
{
    // Stored before the overwrite, so that readBack compares against it. The file is finished only
    // when the overwrite at offset 0 succeeded.
    m_header = header;
    const Status status = m_output.overwrite(0, m_header.data(), packageHeaderSize);
    return status.ok() ? m_output.finish() : status;
}

Status PackageWriter::readBack() const
{
    const QString &packagePath = m_output.targetPath();
    // Reads the temporary file, not the target, since the class only lets the package replace its
    // target after this check.
    PackageReader package(m_output.temporaryPath());
    Status status = package.open();
    // The header read is compared as encoded bytes, so every field must match what finish wrote.
    if (status.ok() && encodePackageHeader(package.header()) != m_header) {
        status = Status::failure(coreText("its header differs from the header written."),
                                 FailureKind::invalidPackage);
    }
    std::size_t index = 0;
    if (status.ok()) {
        // The callback stops the read at the first record beyond those written or at the first one
        // that differs. index is advanced before the message is built, so records are counted from
        // 1: a mismatch in the second record reads "record 2".
        status = package.readRecords([&](const RecordHeader &record, const uchar *) {
            if (index == m_records.size()) {
                return Status::failure(coreText("it holds more records than the %1 written.").arg(index),
                                       FailureKind::invalidPackage);
            }
            const WrittenRecord &written = m_records[index++];
            if (record.offset == written.offset && record.length == written.length
                && record.crc == written.crc) {
                return Status::success();
            }
            return Status::failure(coreText("record %1 reads %2, but %3 was written.")
                                       .arg(index)
                                       .arg(recordText(record.offset, record.length, record.crc),
                                            recordText(written.offset, written.length, written.crc)),
                                   FailureKind::invalidPackage);
        });
    }
    // Only invalid-package failures get the wording about the target; other failures, such as open
    // errors, pass through unchanged.
    if (!status.ok() && status.kind() == FailureKind::invalidPackage) {
        return readBackFailure(packagePath, status.message());
    }
    return status;
}

} // namespace brenvik
