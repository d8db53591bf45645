#pragma once

#include "delta/deltaformat.h"

#include <vector>

namespace brenvik::delta {

// How copies from the old image are relocated before their corrections apply.
struct RelocationRules {
    quint16 flags = 0;
    quint32 imageBase = 0;
    quint32 oldLength = 0;
    const std::vector<RelocationEntry> *map = nullptr;
};

// Relocates, in place, the length old bytes that a copy lays at new offset
// newStart from old offset newStart + displacement: each Thumb-2 BL or B.W
// wholly inside the copy at an even new offset gets the branch target that
// the relocation map gives its old target, and then each 32-bit word at a
// new offset that is a multiple of 4 and points into the old image (at
// imageBase, bit 0 aside) points where the map moves its target. Instructions
// and words whose targets the map does not cover, or whose new target cannot
// be encoded, stay as they are.
void relocateCopy(uchar *bytes, quint32 length, quint32 newStart, qint64 displacement,
                  const RelocationRules &rules);

} // namespace brenvik::delta
