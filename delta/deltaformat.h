#pragma once

#include "common/packagekind.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace brenvik::delta {

// The delta kind of package: a header, the tables, then segments, each of
// which rebuilds a piece of the new image (one erase unit in place, several
// for two slots) from the old image and its own instructions; a piece the new
// image keeps unchanged from the old one has no segment. Every number
// is stored most significant byte first; docs/FORMAT.md describes every byte.
// It starts with deltaMagic.
constexpr quint8 deltaVersion = 1;
constexpr qint64 deltaHeaderSize = 72;
constexpr qint64 deltaHeaderCrcCoverage = 68;
constexpr qint64 relocationEntrySize = 12;
constexpr qint64 tablesCrcSize = 4;
constexpr qint64 segmentHeaderSize = 13;
constexpr qint64 segmentCrcSize = 4;

// Erase units a package may be made for, in bytes: powers of two.
constexpr quint32 smallestEraseUnit = 256;
constexpr quint32 largestEraseUnit = 1u << 24;
// The largest RAM window for copies from the new image a package may ask for.
constexpr quint32 largestWindow = 4096;

enum class DeltaMode : quint8 {
    inPlace = 0,  // one slot: the new image replaces the old one where it is
    twoSlots = 1, // a second slot receives the new image; the first keeps the old
};

// Which copied instructions and words a decoder relocates through the
// relocation map before it applies a copy's corrections.
enum DeltaFlag : quint16 {
    relocateBranches = 1u << 0, // Thumb-2 BL and B.W
    relocatePointers = 1u << 1, // aligned 32-bit words that point into the image
};
constexpr quint16 knownDeltaFlags = relocateBranches | relocatePointers;

struct DeltaHeader {
    DeltaMode mode = DeltaMode::twoSlots;
    quint16 flags = 0;
    quint32 oldLength = 0;
    // The CRC of every old erase unit the package reads, in order of offset.
    quint32 oldCrc = 0;
    // The CRC of the old bytes of every piece the new image keeps as it is
    // (no segment rebuilds it), in order of offset.
    quint32 keptCrc = 0;
    quint32 newLength = 0;
    quint32 newCrc = 0;
    quint32 eraseUnit = 4096;
    // The new image's bytes each segment rebuilds (the last one to the end):
    // the erase unit in place, a multiple of it for two slots.
    quint32 segmentBytes = 4096;
    quint32 windowBytes = 0;
    quint32 modelBytes = 0;
    quint32 scratchUnits = 0;
    // Where the image sits in the device's address space, for pointers.
    quint32 imageBase = 0;
    // How many old erase units the package reads: the bits set in the read map.
    quint32 readUnitCount = 0;
    quint32 relocationCount = 0;
    quint32 segmentCount = 0;
    quint32 packageLength = 0;
    quint32 headerCrc = 0;
};

// The old image's bytes from oldOffset on, for length bytes, lie at
// oldOffset + delta in the new image.
struct RelocationEntry {
    quint32 oldOffset = 0;
    quint32 length = 0;
    qint32 delta = 0;
};

enum SegmentFlag : quint8 {
    // The old bytes of the segment's own erase unit are saved to the scratch
    // unit before that unit is erased, and read from there.
    savesOwnUnit = 1u << 0,
};

struct SegmentHeader {
    // Which piece of segmentBytes of the new image the segment rebuilds.
    quint32 index = 0;
    quint32 outputCrc = 0;
    quint32 codedLength = 0;
    quint8 flags = 0;
};

// The bytes of the read map, a bit per old erase unit (bit 0 of byte 0 for
// the first unit), for an old image of oldLength bytes.
[[nodiscard]] quint32 readMapBytes(quint32 oldLength, quint32 eraseUnit);
[[nodiscard]] quint32 unitCount(quint32 length, quint32 eraseUnit);

// Encodes the header's 72 bytes; headerCrc is computed, not taken.
[[nodiscard]] std::array<uchar, deltaHeaderSize> encodeDeltaHeader(const DeltaHeader &header);
// Decodes the 72 header bytes as stored, unchecked.
[[nodiscard]] DeltaHeader decodeDeltaHeader(const uchar *bytes);

void encodeSegmentHeader(const SegmentHeader &header, uchar *destination);
[[nodiscard]] SegmentHeader decodeSegmentHeader(const uchar *source);
void encodeRelocation(const RelocationEntry &entry, uchar *destination);
[[nodiscard]] RelocationEntry decodeRelocation(const uchar *source);

// The new-image offset an old-image offset moves to, through the map (sorted
// by oldOffset, not overlapping); none where no entry covers it.
[[nodiscard]] std::optional<quint32> relocate(const std::vector<RelocationEntry> &map, quint32 oldOffset);

} // namespace brenvik::delta
