#pragma once

#include "common/status.h"
#include "delta/deltaformat.h"

#include <optional>
#include <vector>

namespace brenvik::delta {

// Every rule of a valid delta package that the package alone can show, one
// check each, in the order the reader makes them.
enum class DeltaCheck {
    headerComplete,  // the file holds a whole 72-byte header
    magic,           // bytes 0 to 3 are "BRND"
    version,         // byte 4 is a version this reader knows (1)
    headerCrc,       // bytes 68 to 71 are the CRC of bytes 0 to 67
    packageLength,   // the file is as long as the header says
    headerFields,    // mode, flags, lengths, erase unit, window, model, scratch, base, counts
    tables,          // the read map and the relocation map fit and are in order
    tablesCrc,       // the tables' CRC
    segmentBounds,   // each segment's header, coded bytes and CRC lie inside the package
    segmentCrc,      // each segment's CRC
    segmentLayout,   // each segment rebuilds a piece of the new image no other one does, in an order the mode
                     // allows
    unchangedPieces, // every piece without a segment lies inside the old image and is read
    segmentCount,    // exactly the announced segments, nothing after them
};

constexpr DeltaCheck deltaChecks[] = {
    DeltaCheck::headerComplete, DeltaCheck::magic,         DeltaCheck::version,
    DeltaCheck::headerCrc,      DeltaCheck::packageLength, DeltaCheck::headerFields,
    DeltaCheck::tables,         DeltaCheck::tablesCrc,     DeltaCheck::segmentBounds,
    DeltaCheck::segmentCrc,     DeltaCheck::segmentLayout, DeltaCheck::unchangedPieces,
    DeltaCheck::segmentCount,
};

// A stable, script-friendly name of a check, e.g. "segment_crc".
[[nodiscard]] QString deltaCheckName(DeltaCheck check);

// One segment as the package holds it.
struct DeltaSegment {
    SegmentHeader header;
    // Where its coded instructions lie in the package.
    quint32 codedOffset = 0;
};

// A delta package read whole into memory and checked against every rule that
// needs no image.
struct DeltaPackage {
    std::vector<uchar> bytes;
    DeltaHeader header;
    // Per old erase unit: whether the package reads it.
    std::vector<bool> readUnits;
    std::vector<RelocationEntry> relocationMap;
    // In the order a device applies them.
    std::vector<DeltaSegment> segments;

    const uchar *coded(const DeltaSegment &segment) const { return bytes.data() + segment.codedOffset; }
    // The pieces of segmentBytes the new image is cut into, one per segment
    // or kept from the old image: their count, offsets and lengths.
    quint32 pieceCount() const { return unitCount(header.newLength, header.segmentBytes); }
    quint32 pieceOffset(quint32 piece) const { return piece * header.segmentBytes; }
    quint32 pieceLength(quint32 piece) const;
    // The old image's erase units.
    quint32 oldUnitOffset(quint32 unit) const { return unit * header.eraseUnit; }
    quint32 oldUnitLength(quint32 unit) const;
    // Whether the package reads every old byte from offset for length bytes.
    bool reads(qint64 offset, quint32 length) const;
};

// What reading a delta package found: the package, as far as it could be
// read, and the first failure with the check it was about.
struct DeltaReading {
    DeltaPackage package;
    Status problem = Status::success();
    std::optional<DeltaCheck> failedCheck;
};

// Checks the package's bytes; path names it in messages.
[[nodiscard]] DeltaReading readDeltaPackage(std::vector<uchar> bytes, const QString &path);

} // namespace brenvik::delta
