#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

namespace brenvik {

// A block size a run can use: its length in bytes and the label the window's
// block-size box and the command line show for it.
struct BlockSizeChoice {
    qint64 bytes;
    const char *label;
};

// The block sizes, in the order of the window's block-size box.
constexpr std::array<BlockSizeChoice, 3> blockSizeChoices = {{
    {131072, "128K"},
    {65536, "64K"},
    {4096, "4K"},
}};

// The largest block size; the block buffers hold one block of it.
constexpr qint64 maxBlockSize = blockSizeChoices.front().bytes;

// The block size for the window's block-size index; any other index (no item
// current) gives the first, 131072.
[[nodiscard]] qint64 blockSizeForIndex(int index);

// The block size for a label ("128K", also "128k") or a byte count ("131072");
// none for any other text.
[[nodiscard]] std::optional<qint64> blockSizeForText(const QString &text);

// Whether length is one of the block sizes.
[[nodiscard]] bool isBlockSize(qint64 length);

// The label of a block size, e.g. "128K".
[[nodiscard]] QString blockSizeLabel(qint64 blockSize);

} // namespace brenvik
