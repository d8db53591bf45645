/*
 * Turns a checked DeltaPackage into the text that inspect prints: summary lines from the header, a
 * device line with the decoder's RAM, and one line per segment. Offsets and CRCs are formatted
 * with hexText.
 */
#include "delta/deltasummary.h"

#include "image/hextext.h"

namespace brenvik::delta {

namespace {

QString modeText(DeltaMode mode)
{
    return mode == DeltaMode::inPlace ? QStringLiteral("in place") : QStringLiteral("two slots");
}

QString relocationText(const DeltaHeader &header)
{
    QStringList parts;
    // The two relocation kinds are listed independently, so both flags give "branches, pointers
    // (image at …) through N entries", while neither flag gives just "none".
    if ((header.flags & relocateBranches) != 0) {
        parts.append(QStringLiteral("branches"));
    }
    if ((header.flags & relocatePointers) != 0) {
        parts.append(QStringLiteral("pointers (image at %1)").arg(hexText(header.imageBase)));
    }
    return parts.isEmpty() ? QStringLiteral("none")
                           : parts.join(QStringLiteral(", "))
                                 + QStringLiteral(" through %1 entries").arg(header.relocationCount);
}

} // namespace

QString deltaModeName(DeltaMode mode)
{
    return mode == DeltaMode::inPlace ? QStringLiteral("inPlace") : QStringLiteral("twoSlots");
}

qint64 decoderBytes(const DeltaHeader &header, bool stream)
{
    // The model and the window are always counted. Stream mode adds relocationCount entries of
    // relocationEntrySize bytes, so the streamed figure is never below the stored one.
    return static_cast<qint64>(header.modelBytes) + header.windowBytes
           + (stream ? static_cast<qint64>(header.relocationCount) * relocationEntrySize : 0);
}

QString deviceNeedsText(const DeltaHeader &header)
{
    // Both RAM figures go on one line, the stored one first.
    return QStringLiteral(
               "%1, erase unit %2 bytes, %3 scratch unit(s), decoder RAM %4 bytes (%5 in stream mode)")
        .arg(modeText(header.mode))
        .arg(header.eraseUnit)
        .arg(header.scratchUnits)
        .arg(decoderBytes(header, false))
        .arg(decoderBytes(header, true));
}

QStringList deltaHeaderLines(const DeltaPackage &package)
{
    const DeltaHeader &header = package.header;
    return {QStringLiteral("old_image:%1 bytes, CRC of the units read %2")
                .arg(header.oldLength)
                .arg(hexText(header.oldCrc)),
            QStringLiteral("new_image:%1 bytes, CRC %2").arg(header.newLength).arg(hexText(header.newCrc)),
            QStringLiteral("device:") + deviceNeedsText(header),
            QStringLiteral("relocation:") + relocationText(header),
            QStringLiteral("segments:%1 of %2 pieces of %3 bytes (the others kept)")
                .arg(header.segmentCount)
                .arg(package.pieceCount())
                .arg(header.segmentBytes)};
}

QString deltaSegmentLine(const DeltaPackage &package, const DeltaSegment &segment)
{
    const SegmentHeader &fields = segment.header;
    // Offset and length come from the piece the segment rebuilds, so a short last piece shows its
    // trimmed length. The coded length is printed in decimal.
    return QStringLiteral("  %1  %2  %3  coded %4%5")
        .arg(hexText(package.pieceOffset(fields.index)))
        .arg(hexText(package.pieceLength(fields.index)))
        .arg(hexText(fields.outputCrc))
        .arg(fields.codedLength)
        .arg((fields.flags & savesOwnUnit) != 0 ? QStringLiteral("  saves its unit") : QString());
}

} // namespace brenvik::delta
