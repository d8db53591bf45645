/*
 * Codes one segment of delta instructions with an adaptive binary range coder, and decodes it
 * back. Encoder and decoder walk the same helper templates, which call bit on whichever coder they
 * are given. An encoder codes the value passed and returns it; a decoder ignores it and returns
 * what it reads. So both sides update the model and CarriedState in the same order and stay in
 * step. An old copy is coded as a displacement and a length, then alternating exact runs and
 * corrections against the relocated old bytes from predictCopy.
 */
#include "delta/segmentcoder.h"

#include <algorithm>
#include <cstring>

namespace brenvik::delta {

namespace {

// The shortest copy from the window: shorter ones cost more than literals.
constexpr quint32 shortestWindowCopy = 2;

// The op after kind, as its context.
std::size_t opContext(OpKind kind)
{
    // The kind's value indexes the op-kind probabilities, giving one context per preceding kind,
    // segmentStart included.
    return static_cast<std::size_t>(kind);
}

// Codes which op comes next.
template <typename Coder>
DeltaOp::Kind codeOpKind(Coder &coder, DeltaModel &model, OpKind previous, DeltaOp::Kind kind)
{
    const std::size_t context = opContext(previous);
    // Two decisions: literals or a copy, then a window or an old copy. The decoder passes literals
    // as a placeholder that its bits ignore.
    if (coder.bit(model.isLiterals[context], kind == DeltaOp::Kind::literals)) {
        return DeltaOp::Kind::literals;
    }
    return coder.bit(model.isWindowCopy[context], kind == DeltaOp::Kind::windowCopy)
               ? DeltaOp::Kind::windowCopy
               : DeltaOp::Kind::oldCopy;
}

// Codes a copy's displacement as one of the last three, or as its change
// from the last one; keeps the last three up to date.
template <typename Coder>
qint64 codeDisplacement(Coder &coder, CarriedState &state, qint64 displacement)
{
    std::array<qint64, 3> &repeats = state.repeats;
    // Each repeat costs one bit, tried in order. The first equal one wins, so a displacement equal
    // to two repeats takes the earlier.
    for (std::size_t index = 0; index < repeats.size(); ++index) {
        if (coder.bit(state.model.isRepeat[index], displacement == repeats[index])) {
            const qint64 chosen = repeats[index];
            // The rotate moves the chosen repeat to the front and shifts those before it back by
            // one: {a, b, c} with index 2 becomes {c, a, b}.
            std::rotate(repeats.begin(), repeats.begin() + static_cast<std::ptrdiff_t>(index),
                        repeats.begin() + static_cast<std::ptrdiff_t>(index) + 1);
            return chosen;
        }
    }
    // Here change is never 0, since a displacement equal to repeats[0] took the first repeat bit,
    // so magnitude minus 1 is coded. For example, repeats[0] = 100 and displacement 97 give the
    // down bit, 2 coded, magnitude 3 and chosen 97. The repeats then become {97, 100, the old
    // repeats[1]}.
    const qint64 change = displacement - repeats[0];
    const bool down = coder.bit(state.model.displacementDown, change < 0);
    const quint32 magnitude = codeNumber(coder, state.model.displacementChange,
                                         static_cast<quint32>((change < 0 ? -change : change) - 1))
                              + 1;
    const qint64 chosen =
        repeats[0] + (down ? -static_cast<qint64>(magnitude) : static_cast<qint64>(magnitude));
    repeats = {chosen, repeats[0], repeats[1]};
    return chosen;
}

// Codes a correction: the new byte minus the predicted one, never 0.
template <typename Coder>
quint8 codeCorrection(Coder &coder, CarriedState &state, quint32 newOffset, quint8 correction)
{
    // Even and odd offsets keep their own last correction, repeat bit and 256-entry tree.
    const std::size_t parity = newOffset & 1u;
    quint8 &last = state.lastCorrection[parity];
    // A correction equal to the last one at this parity costs a single bit; any other is coded as
    // a byte and becomes the new last. Returning last gives the decoder the value it read in both
    // cases.
    if (!coder.bit(state.model.correctionRepeats[parity], correction == last)) {
        last = static_cast<quint8>(codeByte(coder, &state.model.correctionTree[parity * 256], correction));
    }
    return last;
}

// A literal is coded in one of 8 contexts: the top two bits of the byte before it and the parity
// of its offset. A previous byte of 0xC3 at an odd offset gives context (3 << 1) | 1 = 7, the tree
// starting at entry 1792.
template <typename Coder>
quint8 codeLiteral(Coder &coder, DeltaModel &model, quint8 previous, quint32 newOffset, quint8 value)
{
    const std::size_t context = ((previous >> 6) << 1) | (newOffset & 1u);
    return static_cast<quint8>(codeByte(coder, &model.literalTree[context * 256], value));
}

Status malformed(const QString &what, quint32 newOffset)
{
    return Status::failure(
        coreText("its instructions are malformed at new image offset %1: %2.").arg(newOffset).arg(what),
        FailureKind::invalidPackage);
}

} // namespace

void predictCopy(const SegmentFrame &frame, quint32 newOffset, quint32 length, qint64 displacement,
                 uchar *destination)
{
    // Encoder and decoder both predict through this, so corrections are taken against the same
    // relocated bytes. decodeSegment checks the old range with mayRead before calling.
    frame.readOld(static_cast<quint32>(newOffset + displacement), length, destination);
    relocateCopy(destination, length, newOffset, displacement, frame.relocation);
}

std::vector<uchar> encodeSegment(CarriedState &state, const SegmentFrame &frame,
                                 const std::vector<DeltaOp> &ops, const uchar *newBytes)
{
    // A fresh RangeEncoder is used per segment, and finish() ends its stream; the model, repeats
    // and last corrections carry on in state.
    RangeEncoder coder;
    OpKind previous = OpKind::segmentStart;
    quint32 produced = 0;
    std::vector<uchar> predicted;
    for (const DeltaOp &op : ops) {
        // newOffset is the offset in the whole new image, used for relocation, parity contexts and
        // failures; produced indexes newBytes.
        const quint32 newOffset = frame.outputOffset + produced;
        codeOpKind(coder, state.model, previous, op.kind);
        switch (op.kind) {
        case DeltaOp::Kind::literals:
            // Each count is coded minus its least value: 1 for literal and old-copy lengths and
            // for window distances, shortestWindowCopy for window lengths.
            codeNumber(coder, state.model.literalCount, op.length - 1);
            for (quint32 index = 0; index < op.length; ++index) {
                // Literal context does not cross segments: the first byte of each segment sees 0
                // before it, as in the decoder.
                const quint8 before = produced + index > 0 ? newBytes[produced + index - 1] : 0;
                codeLiteral(coder, state.model, before, newOffset + index, newBytes[produced + index]);
            }
            previous = OpKind::literals;
            break;
        case DeltaOp::Kind::windowCopy:
            codeNumber(coder, state.model.windowDistance, op.distance - 1);
            codeNumber(coder, state.model.windowLength, op.length - shortestWindowCopy);
            previous = OpKind::windowCopy;
            break;
        case DeltaOp::Kind::oldCopy:
            codeDisplacement(coder, state, op.displacement);
            codeNumber(coder, state.model.copyLength, op.length - 1);
            predicted.resize(op.length);
            predictCopy(frame, newOffset, op.length, op.displacement, predicted.data());
            // Each pass codes a run of correctly predicted bytes, possibly 0, then the correction
            // for the first wrong byte unless the run reached the end. For example, predicted
            // {0x10, 0x20, 0x30} against new {0x10, 0x25, 0x30} codes run 1, correction 0x05, run
            // 1.
            for (quint32 index = 0; index < op.length;) {
                quint32 run = 0;
                while (index + run < op.length
                       && predicted[index + run] == newBytes[produced + index + run]) {
                    ++run;
                }
                codeNumber(coder, state.model.exactRun, run);
                index += run;
                if (index < op.length) {
                    codeCorrection(coder, state, newOffset + index,
                                   static_cast<quint8>(newBytes[produced + index] - predicted[index]));
                    ++index;
                }
            }
            previous = OpKind::oldCopy;
            break;
        }
        produced += op.length;
    }
    return coder.finish();
}

Status decodeSegment(CarriedState &state, const SegmentFrame &frame, const uchar *coded,
                     std::size_t codedLength, uchar *output)
{
    RangeDecoder coder(coded, codedLength);
    OpKind previous = OpKind::segmentStart;
    quint32 produced = 0;
    // No op count is coded: ops are read until outputLength bytes are made.
    while (produced < frame.outputLength) {
        const quint32 newOffset = frame.outputOffset + produced;
        const quint32 room = frame.outputLength - produced;
        const DeltaOp::Kind kind = codeOpKind(coder, state.model, previous, DeltaOp::Kind::literals);
        quint32 length = 0;
        switch (kind) {
        case DeltaOp::Kind::literals:
            length = codeNumber(coder, state.model.literalCount, 0) + 1;
            if (length > room) {
                return malformed(
                    coreText("%1 literals where %2 bytes of the segment are left").arg(length).arg(room),
                    newOffset);
            }
            for (quint32 index = 0; index < length; ++index) {
                const quint8 before = produced + index > 0 ? output[produced + index - 1] : 0;
                output[produced + index] = codeLiteral(coder, state.model, before, newOffset + index, 0);
            }
            previous = OpKind::literals;
            break;
        case DeltaOp::Kind::windowCopy: {
            const quint32 distance = codeNumber(coder, state.model.windowDistance, 0) + 1;
            length = codeNumber(coder, state.model.windowLength, 0) + shortestWindowCopy;
            // A distance above produced would reach before the segment's own output, which a
            // window copy never reads.
            if (distance > produced || distance > frame.windowBytes || length > room) {
                return malformed(
                    coreText("a copy of %1 bytes from %2 bytes back, where the segment has made %3 "
                             "bytes, keeps %4 and has %5 left")
                        .arg(length)
                        .arg(distance)
                        .arg(produced)
                        .arg(frame.windowBytes)
                        .arg(room),
                    newOffset);
            }
            // Byte by byte: a copy may overlap the bytes it makes.
            for (quint32 index = 0; index < length; ++index) {
                // With distance 1 and length 4, the last byte is repeated four times.
                output[produced + index] = output[produced + index - distance];
            }
            previous = OpKind::windowCopy;
            break;
        }
        case DeltaOp::Kind::oldCopy: {
            const qint64 displacement = codeDisplacement(coder, state, 0);
            length = codeNumber(coder, state.model.copyLength, 0) + 1;
            // The offset is formed in 64 bits, so a negative or oversized old offset reaches
            // mayRead without wrapping.
            const qint64 oldOffset = static_cast<qint64>(newOffset) + displacement;
            if (length > room || !frame.mayRead(oldOffset, length)) {
                return malformed(
                    coreText("a copy of %1 bytes from old offset %2, where the package does not read, "
                             "or longer than the %3 bytes left")
                        .arg(length)
                        .arg(oldOffset)
                        .arg(room),
                    newOffset);
            }
            uchar *bytes = output + produced;
            // With knownOutput the bytes are already final. Runs and corrections are still decoded
            // so the model, repeats and last corrections advance, but none is applied.
            if (frame.knownOutput != nullptr) {
                std::memcpy(bytes, frame.knownOutput + produced, length);
            } else {
                predictCopy(frame, newOffset, length, displacement, bytes);
            }
            for (quint32 index = 0; index < length;) {
                const quint32 run = codeNumber(coder, state.model.exactRun, 0);
                // A run equal to the bytes left ends the copy with no correction; a longer run
                // fails.
                if (run > length - index) {
                    return malformed(coreText("an exact run of %1 bytes in a copy with %2 left")
                                         .arg(run)
                                         .arg(length - index),
                                     newOffset + index);
                }
                index += run;
                if (index < length) {
                    const quint8 correction = codeCorrection(coder, state, newOffset + index, 0);
                    if (frame.knownOutput == nullptr) {
                        // The correction is added modulo 256, which undoes the encoder's
                        // subtraction.
                        bytes[index] = static_cast<uchar>(bytes[index] + correction);
                    }
                    ++index;
                }
            }
            previous = OpKind::oldCopy;
            break;
        }
        }
        produced += length;
        // This is checked after every op. A stream whose first byte is not 0, or that needed more
        // zero bytes past its end than an encoder leaves out, fails at the op's offset.
        if (!coder.sound()) {
            return malformed(coreText("its coded bytes end before its output does"), newOffset);
        }
    }
    return Status::success();
}

} // namespace brenvik::delta
