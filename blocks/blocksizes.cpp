/*
 * Maps between the fixed block-size choices and the window's box index, typed text and labels;
 * each lookup walks blockSizeChoices in its order.
 */
#include "blocks/blocksizes.h"

#include <algorithm>

namespace brenvik {

qint64 blockSizeForIndex(int index)
{
    // An index outside the box, such as -1 when no item is current, gives the first choice rather
    // than a failure.
    if (index < 0 || index >= static_cast<int>(blockSizeChoices.size())) {
        return blockSizeChoices.front().bytes;
    }
    return blockSizeChoices[static_cast<std::size_t>(index)].bytes;
}

std::optional<qint64> blockSizeForText(const QString &text)
{
    for (const BlockSizeChoice &choice : blockSizeChoices) {
        // A label matches in any case, a byte count only as the exact decimal text: "128k" and
        // "131072" give 131072, " 131072" gives none.
        if (text.compare(QLatin1String(choice.label), Qt::CaseInsensitive) == 0
            || text == QString::number(choice.bytes)) {
            return choice.bytes;
        }
    }
    return std::nullopt;
}

bool isBlockSize(qint64 length)
{
    return std::any_of(blockSizeChoices.begin(), blockSizeChoices.end(),
                       [length](const BlockSizeChoice &choice) { return choice.bytes == length; });
}

QString blockSizeLabel(qint64 blockSize)
{
    for (const BlockSizeChoice &choice : blockSizeChoices) {
        if (choice.bytes == blockSize) {
            return QLatin1String(choice.label);
        }
    }
    // A size outside the choices is shown as its decimal byte count, e.g. 1000 gives "1000".
    return QString::number(blockSize);
}

} // namespace brenvik
