/*
 * Applies a delta package to a flash through DeltaFlash, and provides MemoryFlash, an in-memory
 * flash that can be made to fail part-way like a power cut. Applier first checks the slot: the
 * exact old image means a fresh start, and in place an earlier apply of the same package that was
 * cut short is accepted after a dry pass. It then walks the segments in order, carrying the
 * decoder's state between them, and skips pieces that are already written. Where a segment asks,
 * it saves that segment's own unit to scratch before overwriting it, and at the end it checks the
 * whole new image's CRC.
 */
#include "delta/deltaapply.h"

#include "delta/segmentcoder.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <algorithm>

namespace brenvik::delta {

namespace {

using Area = DeltaFlash::Area;

// General kind, so applySegment's flashFailed treats it as a flash failure rather than a wrong old
// image.
Status powerCut()
{
    return Status::failure(coreText("The flash stopped answering (a power cut)."));
}

// Only failures of this kind are reworded by checkBase and decode; other kinds pass through
// unchanged.
Status invalid(const QString &message)
{
    return Status::failure(message, FailureKind::invalidPackage);
}

// One apply: the package, the flash, and where the new image goes.
class Applier
{
public:
    // In place the new image overwrites the slot it is decoded from; otherwise it is built in the
    // target while the slot keeps the old image. Each segment's index must be below pieceCount,
    // since it indexes m_rebuilt.
    Applier(const DeltaPackage &package, DeltaFlash &flash)
        : m_package(package), m_header(package.header), m_flash(flash),
          m_output(package.header.mode == DeltaMode::inPlace ? Area::slot : Area::target),
          m_rebuilt(package.pieceCount(), false)
    {
        for (const DeltaSegment &segment : package.segments) {
            m_rebuilt[segment.header.index] = true;
        }
    }

    // checkBase must decide between fresh and resumed before anything is written. The final CRC
    // over newLength bytes of the output also covers pieces that were kept or found done.
    Result<DeltaApplyOutcome> run()
    {
        const Result<bool> fresh = checkBase();
        if (!fresh.ok()) {
            return fresh.status();
        }
        m_outcome.freshBase = fresh.value();
        const Status status = pass(true);
        if (!status.ok()) {
            return status;
        }
        const Result<quint32> crc = crcOf(m_output, 0, m_header.newLength);
        if (!crc.ok()) {
            return crc.status();
        }
        if (crc.value() != m_header.newCrc) {
            return invalid(coreText("After the apply the new image's CRC is %1, but the package gives %2.")
                               .arg(hexText(crc.value()), hexText(m_header.newCrc)));
        }
        return m_outcome;
    }

private:
    Result<quint32> crcOf(Area area, quint32 offset, quint32 length)
    {
        // Reads are at most 64 KiB, and the buffer has at least one byte, so data() is valid even
        // when length is 0 and the loop never runs. For length 200000 the reads are 65536, 65536,
        // 65536 and 3392 bytes.
        std::vector<uchar> bytes(std::min<quint32>(std::max<quint32>(length, 1), 1u << 16));
        quint32 crc = 0;
        for (quint32 done = 0; done < length;) {
            const auto piece = static_cast<quint32>(std::min<std::size_t>(bytes.size(), length - done));
            const Status read = m_flash.read(area, offset + done, bytes.data(), piece);
            if (!read.ok()) {
                return read;
            }
            crc = crc32Update(crc, bytes.data(), piece);
            done += piece;
        }
        return crc;
    }

    // The CRC of the slot's bytes over the read units, or over the pieces the
    // new image keeps.
    Result<quint32> slotCrc(bool keptPieces)
    {
        quint32 crc = 0;
        const quint32 count =
            keptPieces ? m_package.pieceCount() : static_cast<quint32>(m_package.readUnits.size());
        std::vector<uchar> bytes;
        for (quint32 index = 0; index < count; ++index) {
            // Skips read units the package does not flag, or pieces a segment rebuilds; the CRC
            // runs over the rest, concatenated in index order.
            if (keptPieces ? m_rebuilt[index] : !m_package.readUnits[index]) {
                continue;
            }
            const quint32 offset = keptPieces ? m_package.pieceOffset(index) : m_package.oldUnitOffset(index);
            bytes.resize(keptPieces ? m_package.pieceLength(index) : m_package.oldUnitLength(index));
            const Status read =
                m_flash.read(Area::slot, offset, bytes.data(), static_cast<quint32>(bytes.size()));
            if (!read.ok()) {
                return read;
            }
            crc = crc32Update(crc, bytes.data(), bytes.size());
        }
        return crc;
    }

    QString baseRefusal(const QString &found) const
    {
        return coreText(
                   "The slot holds neither the old image this package was made for (%1) nor an apply of this "
                   "package cut short; nothing was written.")
            .arg(found);
    }

    // Before the first write: the slot holds the base image (true), or the
    // work of an earlier apply of this package cut short (false): the pieces
    // the new image keeps are as they were, and every segment not done yet
    // still finds the old bytes that give its output (the first of them
    // perhaps in the scratch unit). Anything else is refused.
    Result<bool> checkBase()
    {
        // A slot that matches oldCrc over the units the package reads counts as the untouched
        // base, whatever lies outside those units.
        const Result<quint32> crc = slotCrc(false);
        if (!crc.ok()) {
            return crc.status();
        }
        if (crc.value() == m_header.oldCrc) {
            return true;
        }
        const QString found = coreText("the old units it reads give CRC %1, not %2")
                                  .arg(hexText(crc.value()), hexText(m_header.oldCrc));
        // With two slots this code never writes the slot, so a mismatch cannot be an apply that
        // was cut short.
        if (m_header.mode != DeltaMode::inPlace) {
            return invalid(baseRefusal(found));
        }
        // In place the kept pieces are never written, so after a cut they still give keptCrc.
        const Result<quint32> kept = slotCrc(true);
        if (!kept.ok()) {
            return kept.status();
        }
        if (kept.value() != m_header.keptCrc) {
            return invalid(
                baseRefusal(found + coreText(", and the pieces the new image keeps have changed")));
        }
        // The dry pass decodes every segment. Those whose output is already there replay it, and
        // the rest must still give their output CRC from the slot or from scratch.
        const Status dry = pass(false);
        if (!dry.ok()) {
            return dry.kind() == FailureKind::invalidPackage
                       ? invalid(baseRefusal(found + QStringLiteral("; ") + dry.message()))
                       : dry;
        }
        // false tells run that this is a resumed apply.
        return false;
    }

    // Every segment in order, carrying the coder's state. Without writing,
    // it only checks that each segment not done gives its output.
    Status pass(bool writing)
    {
        // Reset at the start of each pass, so the dry pass and the writing pass each track
        // rewrites from the first segment, and only the writing pass's count of units found done
        // remains.
        m_rewritten.assign(m_package.pieceCount(), false);
        m_outcome.unitsFoundDone = 0;
        // One state threads through all segments in order, which is why segments already done are
        // still decoded rather than skipped.
        CarriedState state;
        auto segment = m_package.segments.begin();
        const bool inPlace = m_header.mode == DeltaMode::inPlace;
        // For two slots every piece is visited in order, the kept ones copied.
        const quint32 steps =
            inPlace ? static_cast<quint32>(m_package.segments.size()) : m_package.pieceCount();
        for (quint32 step = 0; step < steps; ++step) {
            // In place every step takes the next segment. With two slots a step uses the next
            // segment only when its index equals the step, so segments must come in ascending
            // piece order; keepPiece copies the other pieces, and only when writing.
            const bool rebuilt =
                segment != m_package.segments.end() && (inPlace || segment->header.index == step);
            Status status = Status::success();
            if (rebuilt) {
                status = applySegment(state, *segment, writing);
                // Marked on the dry pass too, so mayRead refuses later segments the same units
                // there as on the writing pass.
                m_rewritten[segment->header.index] = true;
                ++segment;
            } else if (writing) {
                status = keepPiece(step);
            }
            if (!status.ok()) {
                return status;
            }
        }
        return Status::success();
    }

    Status keepPiece(quint32 piece)
    {
        const quint32 length = m_package.pieceLength(piece);
        std::vector<uchar> old(length);
        std::vector<uchar> held(length);
        const quint32 offset = m_package.pieceOffset(piece);
        Status status = m_flash.read(Area::slot, offset, old.data(), length);
        if (status.ok()) {
            status = m_flash.read(Area::target, offset, held.data(), length);
        }
        if (!status.ok()) {
            return status;
        }
        // The target already holds the old piece, so a resumed run counts it as done and does not
        // erase or write it again.
        if (old == held) {
            ++m_outcome.unitsFoundDone;
            return Status::success();
        }
        // The CRC of the old bytes is what writePiece compares the target's read-back with.
        return writePiece(piece, old, crc32Buffer(old.data(), old.size()));
    }

    // Reads old bytes for a segment: from the slot, or its own unit from the
    // scratch unit where it was saved there.
    Status readOld(const DeltaSegment &segment, bool ownFromScratch, quint32 offset, quint32 length,
                   uchar *destination)
    {
        // Scratch holds the own unit from its offset 0, so offsets in [unitStart, unitStart +
        // eraseUnit) map to scratch at offset minus unitStart, and the slot supplies all other
        // offsets. With unitStart 8192 and eraseUnit 4096, 500 bytes at 8000 come as 192 from the
        // slot and then 308 from scratch offset 0.
        const quint32 unitStart = m_package.oldUnitOffset(segment.header.index);
        const quint32 unitEnd = unitStart + m_header.eraseUnit;
        while (length > 0) {
            const bool inOwnUnit = ownFromScratch && offset >= unitStart && offset < unitEnd;
            quint32 piece = length;
            if (inOwnUnit) {
                piece = std::min(length, unitEnd - offset);
            } else if (ownFromScratch && offset < unitStart) {
                piece = std::min(length, unitStart - offset);
            }
            const Status read = inOwnUnit
                                    ? m_flash.read(Area::scratch, offset - unitStart, destination, piece)
                                    : m_flash.read(Area::slot, offset, destination, piece);
            if (!read.ok()) {
                return read;
            }
            offset += piece;
            destination += piece;
            length -= piece;
        }
        return Status::success();
    }

    // Whether a copy of the segment may read these old bytes: the package
    // reads them, and in place no segment before this one has rewritten them
    // (its own unit only where it saves that unit first).
    bool mayRead(const DeltaSegment &segment, qint64 offset, quint32 length) const
    {
        if (!m_package.reads(offset, length)) {
            return false;
        }
        if (m_header.mode != DeltaMode::inPlace) {
            return true;
        }
        // In place, unit numbers are compared directly with piece indices. With eraseUnit 4096,
        // offset 4000 and length 200 span units 0 and 1, and both must pass.
        for (qint64 unit = offset / m_header.eraseUnit; unit <= (offset + length - 1) / m_header.eraseUnit;
             ++unit) {
            const bool own = unit == segment.header.index;
            const bool gone =
                unit < static_cast<qint64>(m_rewritten.size()) && m_rewritten[static_cast<std::size_t>(unit)];
            // Without savesOwnUnit, a cut while this segment rewrites its own unit would lose the
            // old bytes it reads, so it may not read them. Other units are refused once this pass
            // has rewritten them.
            if ((own && (segment.header.flags & savesOwnUnit) == 0) || (!own && gone)) {
                return false;
            }
        }
        return true;
    }

    // Decodes a segment into output; held is what the flash holds there, which
    // a segment done already replays instead of reading the old image.
    Status decode(CarriedState &state, const DeltaSegment &segment, bool ownFromScratch, const uchar *held,
                  std::vector<uchar> &output)
    {
        SegmentFrame frame;
        frame.outputOffset = m_package.pieceOffset(segment.header.index);
        frame.outputLength = static_cast<quint32>(output.size());
        frame.windowBytes = m_header.windowBytes;
        frame.relocation = {m_header.flags, m_header.imageBase, m_header.oldLength, &m_package.relocationMap};
        Status readFailure = Status::success();
        // The callback returns nothing, so the first read failure is kept here and returned after
        // an otherwise successful decode.
        frame.readOld = [&](quint32 offset, quint32 length, uchar *destination) {
            const Status read = readOld(segment, ownFromScratch, offset, length, destination);
            if (readFailure.ok()) {
                readFailure = read;
            }
        };
        frame.mayRead = [&](qint64 offset, quint32 length) { return mayRead(segment, offset, length); };
        frame.knownOutput = held;
        const Status status =
            decodeSegment(state, frame, m_package.coded(segment), segment.header.codedLength, output.data());
        if (!status.ok()) {
            // Only malformed-package failures get the segment's offset prefixed; other failures
            // keep their own message and kind.
            return status.kind() == FailureKind::invalidPackage
                       ? invalid(coreText("Invalid package: the segment of new image offset %1: %2")
                                     .arg(frame.outputOffset)
                                     .arg(status.message()))
                       : status;
        }
        return readFailure;
    }

    Status applySegment(CarriedState &state, const DeltaSegment &segment, bool writing)
    {
        const quint32 piece = segment.header.index;
        const quint32 length = m_package.pieceLength(piece);
        std::vector<uchar> output(length);
        std::vector<uchar> held(length);
        Status status = m_flash.read(m_output, m_package.pieceOffset(piece), held.data(), length);
        if (!status.ok()) {
            return status;
        }
        // An earlier apply already wrote this segment's output. Nothing is written, but the
        // segment is still decoded from those bytes to carry the state forward.
        if (crc32Buffer(held.data(), held.size()) == segment.header.outputCrc) {
            ++m_outcome.unitsFoundDone;
            return decode(state, segment, false, held.data(), output);
        }
        // The segment's own old unit is in the slot, or, after a cut that
        // erased it, in the scratch unit it was saved to first.
        const CarriedState before = state;
        bool fromScratch = false;
        // A general failure comes from the flash, and a retry from scratch would not help it.
        // Invalid-package failures and wrong CRCs do get the retry.
        const auto flashFailed = [&status] { return !status.ok() && status.kind() == FailureKind::general; };
        status = decode(state, segment, false, nullptr, output);
        bool gives = status.ok() && crc32Buffer(output.data(), output.size()) == segment.header.outputCrc;
        if (!gives && !flashFailed() && (segment.header.flags & savesOwnUnit) != 0) {
            state = before;
            fromScratch = true;
            status = decode(state, segment, true, nullptr, output);
            gives = status.ok() && crc32Buffer(output.data(), output.size()) == segment.header.outputCrc;
        }
        if (flashFailed()) {
            return status;
        }
        if (!gives) {
            return invalid(status.ok()
                               ? coreText("The segment of new image offset %1 gives bytes whose CRC is not "
                                          "%2: the old image is not the one the package was made from; "
                                          "nothing of them was written.")
                                     .arg(m_package.pieceOffset(piece))
                                     .arg(hexText(segment.header.outputCrc))
                               : status.message());
        }
        // The dry pass stops here, having shown that the segment gives its output.
        if (!writing) {
            return Status::success();
        }
        // When the old unit was read from scratch, the slot's copy may already be partly erased or
        // rewritten, and saving it again would overwrite the good copy in scratch.
        if ((segment.header.flags & savesOwnUnit) != 0 && !fromScratch) {
            status = saveOwnUnit(piece);
        }
        return status.ok() ? writePiece(piece, output, segment.header.outputCrc) : status;
    }

    // Saves the old unit a segment in place rewrites to the scratch unit, and
    // checks that the scratch unit holds it.
    Status saveOwnUnit(quint32 unit)
    {
        const quint32 length = m_package.oldUnitLength(unit);
        std::vector<uchar> bytes(length);
        std::vector<uchar> saved(length);
        Status status = m_flash.read(Area::slot, m_package.oldUnitOffset(unit), bytes.data(), length);
        if (status.ok()) {
            // Scratch is erased first because a NOR write, like MemoryFlash with nor, can only
            // clear bits. A cut here leaves the slot's unit whole, so the next run decodes from
            // the slot.
            status = m_flash.erase(Area::scratch, 0, m_header.eraseUnit);
        }
        if (status.ok()) {
            status = m_flash.write(Area::scratch, 0, bytes.data(), length);
        }
        if (status.ok()) {
            status = m_flash.read(Area::scratch, 0, saved.data(), length);
        }
        // The read-back makes sure that the copy the retry path relies on is there before
        // writePiece erases the slot's unit.
        if (status.ok() && saved != bytes) {
            status = Status::failure(coreText("The scratch unit does not read back what was saved to it."));
        }
        return status;
    }

    // Erases the erase units of a piece and writes it; a segment in place
    // rebuilds exactly one unit.
    Status writePiece(quint32 piece, const std::vector<uchar> &bytes, quint32 crc)
    {
        const quint32 offset = m_package.pieceOffset(piece);
        Status status = Status::success();
        // Erases every unit the piece touches and stops at the first failure. A 10000-byte piece
        // with eraseUnit 4096 is erased at offset, offset+4096 and offset+8192.
        for (quint32 unit = 0; status.ok() && unit < bytes.size(); unit += m_header.eraseUnit) {
            status = m_flash.erase(m_output, offset + unit, m_header.eraseUnit);
        }
        if (status.ok()) {
            status = m_flash.write(m_output, offset, bytes.data(), static_cast<quint32>(bytes.size()));
        }
        if (!status.ok()) {
            return status;
        }
        // Reading back, rather than trusting the write, catches bytes the flash did not keep; crc
        // is the value the caller expects.
        const Result<quint32> written = crcOf(m_output, offset, static_cast<quint32>(bytes.size()));
        if (!written.ok()) {
            return written.status();
        }
        if (written.value() != crc) {
            return Status::failure(
                coreText("The new image's bytes at %1 do not read back as they were written.").arg(offset));
        }
        // Counted once per piece written, never for pieces found done.
        ++m_outcome.unitsWritten;
        return Status::success();
    }

    const DeltaPackage &m_package;
    const DeltaHeader &m_header;
    DeltaFlash &m_flash;
    Area m_output;
    // Per piece: whether a segment rebuilds it, and whether this pass has.
    std::vector<bool> m_rebuilt;
    std::vector<bool> m_rewritten;
    DeltaApplyOutcome m_outcome;
};

} // namespace

// With nor, writes behave like NOR flash and may only clear bits.
MemoryFlash::MemoryFlash(std::vector<uchar> slot, bool nor) : m_slot(std::move(slot)), m_nor(nor) {}

std::vector<uchar> &MemoryFlash::area(Area area)
{
    // Scratch, and any value other than slot or target, gets the scratch buffer.
    switch (area) {
    case Area::slot:
        return m_slot;
    case Area::target:
        return m_target;
    case Area::scratch:
        break;
    }
    return m_scratch;
}

MemoryFlash::Step MemoryFlash::step()
{
    // Each erase or write uses one step; reads do not. When the count is 0, the next operation is
    // done by half and cuts power, and every operation after it is refused. With 2 left, two
    // operations complete and the third is cut part-way.
    if (m_dead) {
        return Step::refused;
    }
    if (m_operationsLeft == 0) {
        m_dead = true;
        return Step::half;
    }
    if (m_operationsLeft > 0) {
        --m_operationsLeft;
    }
    return Step::whole;
}

Status MemoryFlash::read(Area which, quint32 offset, uchar *destination, quint32 length)
{
    // Once dead, reads fail too, as they would on a flash without power.
    if (m_dead) {
        return powerCut();
    }
    const std::vector<uchar> &bytes = area(which);
    for (quint32 index = 0; index < length; ++index) {
        const std::size_t at = static_cast<std::size_t>(offset) + index;
        // Bytes past the buffer read as 0xFF, the erased state.
        destination[index] = at < bytes.size() ? bytes[at] : 0xFF;
    }
    return Status::success();
}

std::vector<uchar> &MemoryFlash::grown(Area which, std::size_t end)
{
    std::vector<uchar> &bytes = area(which);
    if (bytes.size() < end) {
        // New bytes are 0xFF, like erased flash, so writes into fresh space pass the nor check.
        bytes.resize(end, 0xFF);
    }
    return bytes;
}

Status MemoryFlash::erase(Area which, quint32 offset, quint32 eraseUnit)
{
    const Step done = step();
    if (done == Step::refused) {
        return powerCut();
    }
    ++m_erases;
    std::vector<uchar> &bytes = grown(which, static_cast<std::size_t>(offset) + eraseUnit);
    // A cut during an erase leaves part of the unit erased.
    const quint32 erased = done == Step::half ? eraseUnit / 2 : eraseUnit;
    std::fill_n(bytes.begin() + offset, erased, 0xFF);
    // A half erase of a 4096-byte unit clears 2048 bytes; it still counts in m_erases and leaves
    // the flash dead.
    return done == Step::half ? powerCut() : Status::success();
}

Status MemoryFlash::write(Area which, quint32 offset, const uchar *data, quint32 length)
{
    const Step done = step();
    if (done == Step::refused) {
        return powerCut();
    }
    ++m_writes;
    std::vector<uchar> &bytes = grown(which, static_cast<std::size_t>(offset) + length);
    // A cut during a write leaves half of it done.
    const quint32 written = done == Step::half ? length / 2 : length;
    for (quint32 index = 0; index < written; ++index) {
        uchar &byte = bytes[static_cast<std::size_t>(offset) + index];
        // With nor the data must be a subset of the byte's bits: a byte of 0xF0 takes 0x30 and
        // gives 0x30, but 0x0F fails, leaving the earlier bytes of this write already written.
        if (m_nor && (byte & data[index]) != data[index]) {
            return Status::failure(
                coreText("A write at %1 would set bits that only an erase sets.").arg(offset + index));
        }
        byte = m_nor ? static_cast<uchar>(byte & data[index]) : data[index];
    }
    return done == Step::half ? powerCut() : Status::success();
}

Result<DeltaApplyOutcome> applyDelta(const DeltaPackage &package, DeltaFlash &flash)
{
    // A new Applier for each call, so no state carries over between applies.
    return Applier(package, flash).run();
}

} // namespace brenvik::delta
