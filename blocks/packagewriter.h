#pragma once

#include "blocks/packageheader.h"
#include "common/status.h"
#include "files/outputfile.h"

#include <QString>

#include <vector>

namespace brenvik {

// One record as the passes wrote it, for the read-back to compare with.
struct WrittenRecord {
    quint32 offset = 0;
    quint32 length = 0;
    quint32 crc = 0;
};

// Writes a package straight into its output file, once that is open: room for
// the header, whose fields are known only at the end, then each record as the
// passes hand it over. The package replaces its target only after it has been
// read back.
class PackageWriter
{
public:
    explicit PackageWriter(OutputFile &output);

    // Writes the room for the header, first of all.
    [[nodiscard]] Status reserveHeader();

    // Appends the record of the length data bytes at image offset, whose CRC is crc.
    [[nodiscard]] Status writeRecord(quint32 offset, quint32 length, quint32 crc, const uchar *data);

    // The record area written so far: its length and CRC.
    qint64 recordAreaLength() const { return m_recordAreaLength; }
    quint32 recordAreaCrc() const { return m_recordAreaCrc; }

    // Fills in the header and syncs the package to storage.
    [[nodiscard]] Status finish(const PackageHeaderBytes &header);

    // Reads the finished package back from storage (see OutputFile::finish)
    // through a handle of its own, with every check of the package reader, and
    // checks that it holds exactly the header and the records written: the same
    // offsets, lengths and CRCs, in the same order. Fails, as an invalid
    // package, naming the first difference.
    [[nodiscard]] Status readBack() const;

private:
    OutputFile &m_output;
    PackageHeaderBytes m_header{};
    std::vector<WrittenRecord> m_records;
    qint64 m_recordAreaLength = 0;
    quint32 m_recordAreaCrc = 0;
};

} // namespace brenvik
