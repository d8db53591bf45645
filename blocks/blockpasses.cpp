/*
 * Cuts the two images into compared blocks, extra blocks and a tail from their lengths alone, and
 * words that plan as the log lines a run announces.
 */
#include "blocks/blockpasses.h"

namespace brenvik {

PassPlan planPasses(qint64 oldLength, qint64 newLength, qint64 blockSize)
{
    PassPlan plan;
    plan.blockSize = blockSize;
    plan.oldLength = oldLength;
    plan.newLength = newLength;
    plan.growth = oldLength < newLength;
    // E.g. old 300000, new 400000, block 131072: growth, 2 common blocks, 3 − 2 = 1 extra, tail
    // 400000 − 393216 = 6784.
    plan.commonBlocks = (plan.growth ? oldLength : newLength) / blockSize;
    plan.extraBlocks = plan.growth ? newLength / blockSize - plan.commonBlocks : 0;
    plan.tailLength = newLength % blockSize;
    return plan;
}

QStringList planLogLines(const PassPlan &plan)
{
    if (plan.growth) {
        return {QStringLiteral("nFileLen>oFileLen")};
    }
    return {QStringLiteral("nFileLen<=oFileLen"),
            QStringLiteral("l0,l1:%1,%2").arg(plan.commonBlocks).arg(plan.tailLength)};
}

} // namespace brenvik
