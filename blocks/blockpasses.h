#pragma once

#include "blocks/blocksizes.h"

#include <QStringList>
#include <QtGlobal>

namespace brenvik {

// Where the two images are cut. The growth branch is taken when the new image
// is longer than the old one; it compares the old image's whole blocks and ships
// every new block after them. The other branch compares the new image's whole
// blocks and its tail.
struct PassPlan {
    qint64 blockSize = maxBlockSize;
    qint64 oldLength = 0;
    qint64 newLength = 0;
    bool growth = false;
    qint64 commonBlocks = 0;
    qint64 extraBlocks = 0;
    qint64 tailLength = 0;

    // The whole blocks the passes go through, each followed by a turn.
    qint64 wholeBlocks() const { return commonBlocks + extraBlocks; }
};

[[nodiscard]] PassPlan planPasses(qint64 oldLength, qint64 newLength, qint64 blockSize);

// The log lines that announce a plan: the branch, and in the non-growth branch
// "l0,l1:" with the compared blocks and the tail length.
[[nodiscard]] QStringList planLogLines(const PassPlan &plan);

} // namespace brenvik
