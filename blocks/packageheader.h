#pragma once

#include "common/packagekind.h"

#include <QStringList>
#include <QtGlobal>

#include <array>

namespace brenvik {

// The 32-byte package header: "BRNV" (blockMagic), seven big-endian 32-bit
// fields, the last of which is the CRC of bytes 0 to 27.
constexpr qint64 packageHeaderSize = 32;
constexpr qint64 headerCrcCoverage = 28;

struct PackageHeader {
    quint32 diffBlockLen = 0; // length of the record area in bytes
    quint32 diffBlockCrc = 0; // CRC of the record area
    quint32 diffNum = 0;      // number of records
    quint32 nFileLen = 0;     // length of the new image in bytes
    quint32 fileCrc = 0;      // CRC of the new image
    quint32 uiCrc = 0;        // the CRC the new image declares for itself, else fileCrc
    quint32 diffParaCrc = 0;  // CRC of header bytes 0 to 27
};

using PackageHeaderBytes = std::array<uchar, packageHeaderSize>;

// The header bytes for the given fields; diffParaCrc is computed, not taken.
[[nodiscard]] PackageHeaderBytes encodePackageHeader(const PackageHeader &fields);

// Every field of 32 header bytes as stored, magic and CRC unchecked.
[[nodiscard]] PackageHeader decodePackageHeader(const uchar *bytes);

// The CRC a header's bytes 0 to 27 should carry in bytes 28 to 31.
[[nodiscard]] quint32 headerCrcOf(const uchar *bytes);

// The seven log lines of a header, from "diff_block_len:" to "diff_para_crc:".
[[nodiscard]] QStringList packageHeaderLogLines(const PackageHeader &fields);

} // namespace brenvik
