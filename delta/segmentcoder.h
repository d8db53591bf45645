#pragma once

#include "common/status.h"
#include "delta/deltamodel.h"
#include "delta/relocation.h"

#include <array>
#include <functional>
#include <vector>

namespace brenvik::delta {

// What the instruction coder carries from one segment to the next: the
// probabilities, the last three displacements and the last correction at even
// and at odd offsets. Everything else starts afresh with each segment.
struct CarriedState {
    DeltaModel model;
    std::array<qint64, 3> repeats{};
    std::array<quint8, 2> lastCorrection{};
};

// One instruction of a segment.
struct DeltaOp {
    enum class Kind { literals, windowCopy, oldCopy };
    Kind kind = Kind::literals;
    quint32 length = 0;
    // oldCopy: old offset minus new offset.
    qint64 displacement = 0;
    // windowCopy: how far back in the segment's output the copy starts.
    quint32 distance = 0;
};

// Reads length old-image bytes at offset into destination.
using OldReader = std::function<void(quint32 offset, quint32 length, uchar *destination)>;

// Whether a copy may read length old bytes at offset.
using OldRangeCheck = std::function<bool(qint64 offset, quint32 length)>;

// Where a segment's output goes and what its copies may read.
struct SegmentFrame {
    quint32 outputOffset = 0;
    quint32 outputLength = 0;
    quint32 windowBytes = 0;
    // Copies read through readOld, only where mayRead allows.
    OldReader readOld;
    OldRangeCheck mayRead;
    RelocationRules relocation;
    // When set, the segment's output as a device already holds it: decoding
    // only replays the instructions, so that the state carries on, and its
    // copies take these bytes instead of reading the old image.
    const uchar *knownOutput = nullptr;
};

// The bytes an old copy predicts for the new image at newOffset: the old
// bytes relocated (see relocateCopy), before its corrections.
void predictCopy(const SegmentFrame &frame, quint32 newOffset, quint32 length, qint64 displacement,
                 uchar *destination);

// Codes a segment's ops; newBytes are the segment's output. The state carries on.
[[nodiscard]] std::vector<uchar> encodeSegment(CarriedState &state, const SegmentFrame &frame,
                                               const std::vector<DeltaOp> &ops, const uchar *newBytes);

// Decodes a segment's coded bytes into its output (outputLength bytes).
// Fails, naming what is wrong, when an instruction leaves the segment, reads
// old bytes it may not or outside its window, or the coded bytes end too early.
[[nodiscard]] Status decodeSegment(CarriedState &state, const SegmentFrame &frame, const uchar *coded,
                                   std::size_t codedLength, uchar *output);

} // namespace brenvik::delta
