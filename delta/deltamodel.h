#pragma once

#include "delta/rangecoder.h"

#include <array>

namespace brenvik::delta {

// The largest image the delta kind takes: every number its instructions code
// then has at most 28 bits.
constexpr qint64 maxDeltaImageLength = qint64(1) << 27;

// The probabilities of a number below 2^31: its bit length (0 for the number
// 0) as a 5-bit tree, then the two bits below its leading one, modelled per
// bit length, and the rest with probability 1/2.
struct NumberModel {
    std::array<Probability, 32> lengthTree;
    std::array<Probability, 32 * 3> highBits;
};

// Every probability an instruction stream is coded with, for one package: the
// model starts afresh at the first segment and carries on through the others.
struct DeltaModel {
    // What the next op is, by the op before it (see OpKind): literals, or a
    // copy from the window, or else a copy from the old image.
    std::array<Probability, 4> isLiterals;
    std::array<Probability, 4> isWindowCopy;
    // Whether a copy from the old image takes rep0, rep1 or rep2: the last
    // three displacements between the old image and the new, most recent first.
    std::array<Probability, 3> isRepeat;
    Probability displacementDown;
    NumberModel literalCount;
    NumberModel copyLength;
    NumberModel displacementChange;
    NumberModel windowDistance;
    NumberModel windowLength;
    NumberModel exactRun;
    // A correction of a copied byte, by whether it lies at an even or an odd
    // image offset: first whether it repeats the last one there, else the byte.
    std::array<Probability, 2> correctionRepeats;
    std::array<Probability, 2 * 256> correctionTree;
    // A literal, by the two high bits of the output byte before it and whether
    // it lies at an even or an odd image offset.
    std::array<Probability, 8 * 256> literalTree;

    // Every probability at 1/2.
    DeltaModel();
};

// Bytes of model state a decoder keeps, as the header states them: 3342
// probabilities of 16 bits in version 1.
constexpr quint32 deltaModelBytes = sizeof(DeltaModel);
static_assert(deltaModelBytes == 3342 * sizeof(Probability), "the model of version 1");

// What the op before the next one was: its context in isLiterals and isWindowCopy.
enum class OpKind { oldCopy = 0, literals = 1, windowCopy = 2, segmentStart = 3 };

// The coding of a number, the same for the encoder, the decoder and the price
// counter: Coder is RangeEncoder, RangeDecoder or PriceCounter, and the
// function returns the value it coded or decoded.
template <typename Coder>
quint32 codeNumber(Coder &coder, NumberModel &model, quint32 value)
{
    quint32 length = 0;
    while (length < 31 && (value >> length) != 0) {
        ++length;
    }
    quint32 node = 1;
    for (int bit = 4; bit >= 0; --bit) {
        node = node * 2 + (coder.bit(model.lengthTree[node], ((length >> bit) & 1u) != 0) ? 1u : 0u);
    }
    length = node - 32;
    if (length <= 1) {
        return length;
    }
    const quint32 below = length - 1;
    const quint32 modelled = std::min<quint32>(below, 2);
    quint32 result = 1;
    quint32 highNode = 1;
    for (quint32 index = 0; index < modelled; ++index) {
        const bool one =
            coder.bit(model.highBits[length * 3 + highNode - 1], ((value >> (below - 1 - index)) & 1u) != 0);
        highNode = highNode * 2 + (one ? 1u : 0u);
        result = result * 2 + (one ? 1u : 0u);
    }
    const quint32 rest = below - modelled;
    if (rest > 0) {
        result = (result << rest) | coder.direct(value & ((1u << rest) - 1u), static_cast<int>(rest));
    }
    return result;
}

// A byte as an 8-level tree of 255 probabilities, most significant bit first.
template <typename Coder>
quint32 codeByte(Coder &coder, Probability *tree, quint32 value)
{
    quint32 node = 1;
    for (int bit = 7; bit >= 0; --bit) {
        node = node * 2 + (coder.bit(tree[node], ((value >> bit) & 1u) != 0) ? 1u : 0u);
    }
    return node - 256;
}

} // namespace brenvik::delta
