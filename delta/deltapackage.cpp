/*
 * Checks a delta package held whole in memory and turns it into a DeltaPackage. A Reader walks the
 * header, then the read map and relocation map with their CRC, then each segment, and stops at the
 * first rule that is broken. Each stage runs only if the one before succeeded. Every failure
 * records its DeltaCheck in the same DeltaReading that carries the package, so a caller gets both
 * the parts read so far and the reason reading stopped. The DeltaPackage methods then answer
 * questions about pieces and erase units from the checked header and read map.
 */
#include "delta/deltapackage.h"

#include "common/bigendian.h"
#include "delta/deltamodel.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <algorithm>

namespace brenvik::delta {

namespace {

// Clearing the lowest set bit leaves zero only when a single bit is set: 4096 & 4095 is 0, while
// 6144 & 6143 is 4096. Zero itself is excluded first.
bool isPowerOfTwo(quint32 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Reads a package's parts in order, each check on what it has read so far.
class Reader
{
public:
    // The reading's package keeps the moved bytes, so every offset found later points into this
    // one buffer.
    Reader(std::vector<uchar> bytes, const QString &path) : m_path(path)
    {
        m_reading.package.bytes = std::move(bytes);
    }

    // Header, tables and segments are read in this order because each stage sizes its reads from
    // fields the stage before has validated. For example, readTables sizes the read map from the
    // checked old length and erase unit. After the return, the Reader's own reading is left moved
    // from.
    DeltaReading read()
    {
        Status status = readHeader();
        if (status.ok()) {
            status = readTables();
        }
        if (status.ok()) {
            status = readSegments();
        }
        // On success this stores Status::success(), and failedCheck stays empty, because only
        // failure sets it.
        m_reading.problem = status;
        return std::move(m_reading);
    }

private:
    qint64 size() const { return static_cast<qint64>(m_reading.package.bytes.size()); }
    const uchar *at(qint64 offset) const { return m_reading.package.bytes.data() + offset; }
    DeltaHeader &header() { return m_reading.package.header; }
    const DeltaHeader &header() const { return m_reading.package.header; }

    // Only records the check and builds the message, which starts with the package's path. The
    // caller must still return the Status for reading to stop.
    Status failure(DeltaCheck check, const QString &what)
    {
        m_reading.failedCheck = check;
        return Status::failure(coreText("Invalid package \"%1\": %2").arg(m_path, what),
                               FailureKind::invalidPackage);
    }

    Status readHeader()
    {
        // The length is checked before any byte is touched, so the reads at fixed offsets below
        // stay inside the buffer.
        if (size() < deltaHeaderSize) {
            return failure(
                DeltaCheck::headerComplete,
                coreText("it is %1 bytes long, shorter than the 72-byte header of a delta package.")
                    .arg(size()));
        }
        if (!std::equal(deltaMagic.begin(), deltaMagic.end(), at(0))) {
            return failure(
                DeltaCheck::magic,
                coreText("bytes 0 to 3 should be \"BRND\", but are %1.").arg(hexText(getBigEndian32(at(0)))));
        }
        // The version byte is checked before decodeDeltaHeader runs, so only a header of the
        // version this reader knows is decoded.
        if (*at(4) != deltaVersion) {
            return failure(DeltaCheck::version,
                           coreText("it is of version %1 of the delta kind; this tool reads version %2.")
                               .arg(*at(4))
                               .arg(deltaVersion));
        }
        header() = decodeDeltaHeader(at(0));
        // The CRC covers the header's leading bytes up to the stored CRC, offsets 0 to 67 as the
        // message states, so it never includes itself.
        const quint32 expectedCrc = crc32Buffer(at(0), deltaHeaderCrcCoverage);
        if (header().headerCrc != expectedCrc) {
            return failure(DeltaCheck::headerCrc,
                           coreText("the header CRC at offset 68 is %1, but bytes 0 to 67 give %2.")
                               .arg(hexText(header().headerCrc), hexText(expectedCrc)));
        }
        // The file must match the announced length exactly: neither a truncated package nor one
        // with trailing bytes gets past this point.
        if (header().packageLength != size()) {
            return failure(DeltaCheck::packageLength,
                           coreText("it is %1 bytes long, but its header announces %2.")
                               .arg(size())
                               .arg(header().packageLength));
        }
        const QString fieldProblem = headerFieldProblem();
        if (!fieldProblem.isEmpty()) {
            return failure(DeltaCheck::headerFields, fieldProblem);
        }
        return Status::success();
    }

    // Returns an empty string when every field is acceptable; otherwise it returns the first
    // problem, in the order the tests below are made.
    QString headerFieldProblem()
    {
        const DeltaHeader &fields = header();
        if (fields.mode != DeltaMode::inPlace && fields.mode != DeltaMode::twoSlots) {
            return coreText("its mode %1 is neither 0 (in place) nor 1 (two slots).")
                .arg(static_cast<int>(fields.mode));
        }
        if ((fields.flags & ~knownDeltaFlags) != 0) {
            return coreText("its flags %1 hold bits this tool does not know.").arg(fields.flags);
        }
        // A new image of zero bytes is refused, but an old image of zero bytes passes. Both are
        // bounded by maxDeltaImageLength, which is 2^27.
        if (fields.newLength == 0 || fields.newLength > maxDeltaImageLength
            || fields.oldLength > maxDeltaImageLength) {
            return coreText("it announces a new image of %1 bytes and an old one of %2; the delta kind takes "
                            "a new "
                            "image of 1 to %3 bytes and an old one of up to %3.")
                .arg(fields.newLength)
                .arg(fields.oldLength)
                .arg(maxDeltaImageLength);
        }
        // Once eraseUnit is a power of two in range, the modulo in the segment test below never
        // divides by zero.
        if (!isPowerOfTwo(fields.eraseUnit) || fields.eraseUnit < smallestEraseUnit
            || fields.eraseUnit > largestEraseUnit) {
            return coreText("its erase unit of %1 bytes is not a power of two from %2 to %3.")
                .arg(fields.eraseUnit)
                .arg(smallestEraseUnit)
                .arg(largestEraseUnit);
        }
        // In place, a segment is exactly one erase unit. For two slots, it is any nonzero multiple
        // of the erase unit up to largestEraseUnit. With an erase unit of 4096, two slots accept
        // 8192 if largestEraseUnit allows it, but never 6144.
        const bool segmentFits = fields.mode == DeltaMode::inPlace
                                     ? fields.segmentBytes == fields.eraseUnit
                                     : fields.segmentBytes % fields.eraseUnit == 0 && fields.segmentBytes != 0
                                           && fields.segmentBytes <= largestEraseUnit;
        if (!segmentFits) {
            return coreText("its segments of %1 bytes are not %2 for a package in place, or a multiple of "
                            "the erase "
                            "unit %3 up to %4 for two slots.")
                .arg(fields.segmentBytes)
                .arg(fields.mode == DeltaMode::inPlace ? coreText("one erase unit") : coreText("any size"))
                .arg(fields.eraseUnit)
                .arg(largestEraseUnit);
        }
        if (fields.windowBytes > largestWindow) {
            return coreText("it asks for a window of %1 bytes, more than %2.")
                .arg(fields.windowBytes)
                .arg(largestWindow);
        }
        if (fields.modelBytes != deltaModelBytes) {
            return coreText("it announces a model of %1 bytes, but version 1 has %2.")
                .arg(fields.modelBytes)
                .arg(deltaModelBytes);
        }
        // In place allows 0 or 1 scratch units and two slots allow only 0. That is why a segment
        // flag that needs a scratch unit can pass layoutProblem only in place.
        if (fields.scratchUnits > (fields.mode == DeltaMode::inPlace ? 1u : 0u)) {
            return coreText("it asks for %1 scratch units; a package in place asks for 0 or 1, one for two "
                            "slots for none.")
                .arg(fields.scratchUnits);
        }
        // A nonzero image base is refused unless the relocatePointers flag is set.
        if ((fields.flags & relocatePointers) == 0 && fields.imageBase != 0) {
            return coreText("it gives an image base without relocating pointers.");
        }
        // The count may be below the number of pieces. Pieces without a segment are kept from the
        // old image and are checked later in checkUnchangedPieces.
        const quint32 pieces = unitCount(fields.newLength, fields.segmentBytes);
        if (fields.segmentCount > pieces) {
            return coreText(
                       "it announces %1 segments, but a new image of %2 bytes has %3 pieces of %4 bytes.")
                .arg(fields.segmentCount)
                .arg(fields.newLength)
                .arg(pieces)
                .arg(fields.segmentBytes);
        }
        // Here readUnitCount is only bounded by the number of old erase units; readMapProblem
        // later matches it exactly against the map's set bits.
        if (fields.readUnitCount > unitCount(fields.oldLength, fields.eraseUnit)) {
            return coreText("it reads %1 old erase units, but an old image of %2 bytes has %3.")
                .arg(fields.readUnitCount)
                .arg(fields.oldLength)
                .arg(unitCount(fields.oldLength, fields.eraseUnit));
        }
        return QString();
    }

    // The read map has a bit per old unit, set for the units read, and
    // exactly readUnitCount of them; no bit past the last unit.
    QString readMapProblem(const uchar *bitmap)
    {
        // Fills package.readUnits as it goes, one entry per old unit in order. It must therefore
        // run once, and before anything calls DeltaPackage::reads.
        DeltaPackage &package = m_reading.package;
        const quint32 oldUnits = unitCount(header().oldLength, header().eraseUnit);
        quint32 set = 0;
        // Bits go least significant first: bit b of byte n stands for unit n*8+b. With 10 old
        // units, bit 2 of byte 1 is unit 10 and must be clear.
        for (quint32 byte = 0; byte < readMapBytes(header().oldLength, header().eraseUnit); ++byte) {
            for (quint32 bit = 0; bit < 8; ++bit) {
                const bool read = ((bitmap[byte] >> bit) & 1u) != 0;
                const quint32 unit = byte * 8 + bit;
                if (read && unit >= oldUnits) {
                    return coreText("its read map marks unit %1, past the old image's %2 units.")
                        .arg(unit)
                        .arg(oldUnits);
                }
                if (unit < oldUnits) {
                    package.readUnits.push_back(read);
                }
                set += read ? 1 : 0;
            }
        }
        // The header's count must equal the number of set bits exactly, not merely bound it.
        if (set != header().readUnitCount) {
            return coreText("its read map marks %1 units, but its header announces %2.")
                .arg(set)
                .arg(header().readUnitCount);
        }
        return QString();
    }

    // Sorted, not overlapping, each inside the old image and not empty.
    QString relocationProblem() const
    {
        const std::vector<RelocationEntry> &map = m_reading.package.relocationMap;
        // end is where the previous entry stopped. A start below it means the entries are unsorted
        // or overlapping, while a start equal to it, two touching entries, is accepted.
        qint64 end = 0;
        for (std::size_t index = 0; index < map.size(); ++index) {
            const RelocationEntry &entry = map[index];
            const qint64 start = entry.oldOffset;
            if (entry.length == 0 || start < end || start + entry.length > header().oldLength) {
                return coreText(
                           "entry %1 of its relocation map (old offset %2, %3 bytes) is empty, overlaps the "
                           "one before or lies past the old image's %4 bytes.")
                    .arg(index + 1)
                    .arg(start)
                    .arg(entry.length)
                    .arg(header().oldLength);
            }
            // Example: an entry at old offset 100 of 20 bytes sets end to 120, so the next entry
            // may start at 120 but not at 119.
            end = start + entry.length;
        }
        return QString();
    }

    Status readTables()
    {
        // The tables are the read map followed by relocationCount entries of relocationEntrySize
        // bytes. The product is taken in qint64, so a huge relocation count cannot wrap.
        const qint64 bitmapLength = readMapBytes(header().oldLength, header().eraseUnit);
        const qint64 tablesLength =
            bitmapLength + static_cast<qint64>(header().relocationCount) * relocationEntrySize;
        // The whole of the tables and their CRC is bounds-checked once here, so the map and entry
        // reads below need no further checks.
        if (deltaHeaderSize + tablesLength + tablesCrcSize > size()) {
            return failure(DeltaCheck::tables,
                           coreText("its read map and %1 relocation entries need %2 bytes after the "
                                    "header, but the package ends before.")
                               .arg(header().relocationCount)
                               .arg(tablesLength + tablesCrcSize));
        }
        DeltaPackage &package = m_reading.package;
        qint64 position = deltaHeaderSize;
        // The structural checks run before the CRC, so a table that breaks a rule is reported
        // under tables even when its CRC would fail too.
        QString problem = readMapProblem(at(position));
        position += bitmapLength;
        // If the read map has a problem, no entry is decoded, and the failure below returns before
        // position is used again.
        for (quint32 index = 0; problem.isEmpty() && index < header().relocationCount;
             ++index, position += relocationEntrySize) {
            package.relocationMap.push_back(decodeRelocation(at(position)));
        }
        if (problem.isEmpty()) {
            problem = relocationProblem();
        }
        if (!problem.isEmpty()) {
            return failure(DeltaCheck::tables, problem);
        }
        // position now lies just after the last relocation entry, which is where the tables' CRC
        // is stored.
        const quint32 storedCrc = getBigEndian32(at(position));
        const quint32 tablesCrc = crc32Buffer(at(deltaHeaderSize), static_cast<std::size_t>(tablesLength));
        if (storedCrc != tablesCrc) {
            return failure(DeltaCheck::tablesCrc,
                           coreText("the tables' CRC at offset %1 is %2, but the tables give %3.")
                               .arg(position)
                               .arg(hexText(storedCrc), hexText(tablesCrc)));
        }
        // Segments start right after the tables' CRC; m_position is the cursor that readSegments
        // advances.
        m_position = position + tablesCrcSize;
        return Status::success();
    }

    Status readSegments()
    {
        for (quint32 index = 0; index < header().segmentCount; ++index) {
            const Status status = readSegment(index);
            if (!status.ok()) {
                return status;
            }
        }
        // Kept pieces can only be judged once every segment has been seen, so this check runs
        // after the loop.
        const Status unchanged = checkUnchangedPieces();
        if (!unchanged.ok()) {
            return unchanged;
        }
        // Bytes left after the announced segments are reported under segmentCount, since the
        // header's count of segments does not account for them.
        if (m_position != size()) {
            return failure(DeltaCheck::segmentCount,
                           coreText("%1 bytes follow its last segment, at offset %2.")
                               .arg(size() - m_position)
                               .arg(m_position));
        }
        return Status::success();
    }

    Status readSegment(quint32 index)
    {
        const QString name = coreText("segment %1 at offset %2").arg(index + 1).arg(m_position);
        // The fixed segment header and CRC must fit before decodeSegmentHeader reads anything.
        if (size() - m_position < segmentHeaderSize + segmentCrcSize) {
            return failure(DeltaCheck::segmentBounds, coreText("%1 needs at least %2 bytes, but %3 are left.")
                                                          .arg(name)
                                                          .arg(segmentHeaderSize + segmentCrcSize)
                                                          .arg(size() - m_position));
        }
        DeltaSegment segment;
        segment.header = decodeSegmentHeader(at(m_position));
        // Computed in qint64, so a codedLength near 2^32 cannot wrap. A segment is its header,
        // then its coded bytes, then its CRC.
        const qint64 segmentLength =
            segmentHeaderSize + static_cast<qint64>(segment.header.codedLength) + segmentCrcSize;
        if (segmentLength > size() - m_position) {
            return failure(DeltaCheck::segmentBounds,
                           coreText("%1 announces %2 coded bytes, but %3 bytes are left.")
                               .arg(name)
                               .arg(segment.header.codedLength)
                               .arg(size() - m_position - segmentHeaderSize - segmentCrcSize));
        }
        const qint64 crcOffset = m_position + segmentLength - segmentCrcSize;
        const quint32 storedCrc = getBigEndian32(at(crcOffset));
        // The CRC covers the segment header and the coded bytes, everything from m_position up to
        // the CRC itself.
        const quint32 segmentCrc =
            crc32Buffer(at(m_position), static_cast<std::size_t>(crcOffset - m_position));
        if (storedCrc != segmentCrc) {
            return failure(DeltaCheck::segmentCrc,
                           coreText("%1 has CRC %2, but its bytes give %3: damaged in transit.")
                               .arg(name, hexText(storedCrc), hexText(segmentCrc)));
        }
        // codedOffset points past the segment header, at the coded instructions that
        // DeltaPackage::coded returns.
        segment.codedOffset = static_cast<quint32>(m_position + segmentHeaderSize);
        const QString problem = layoutProblem(segment.header);
        if (!problem.isEmpty()) {
            return failure(DeltaCheck::segmentLayout, name + QLatin1Char(' ') + problem);
        }
        // A piece is marked only after all checks pass. By then layoutProblem has sized
        // m_piecesSeen and checked the index against it.
        m_piecesSeen[segment.header.index] = true;
        m_lastPiece = segment.header.index;
        m_position += segmentLength;
        m_reading.package.segments.push_back(segment);
        return Status::success();
    }

    // Each segment rebuilds a piece of the new image that no segment before it
    // rebuilds; for two slots in order of offset. Only a segment in place
    // whose own old unit is read may save that unit to the scratch unit.
    QString layoutProblem(const SegmentHeader &fields)
    {
        const DeltaPackage &package = m_reading.package;
        // The vector is sized on first use; after that, resize changes nothing because it already
        // has pieceCount entries.
        m_piecesSeen.resize(package.pieceCount(), false);
        // The index must name a real piece that no earlier segment rebuilt, which keeps the pieces
        // of all segments distinct.
        if (fields.index >= m_piecesSeen.size() || m_piecesSeen[fields.index]) {
            return coreText("rebuilds piece %1, which is not one of the new image's %2 pieces or is rebuilt "
                            "before.")
                .arg(fields.index)
                .arg(m_piecesSeen.size());
        }
        // For two slots, no piece index may fall below the last one. Duplicates are already
        // refused above, so indices strictly increase: 0, 2, 5 pass, while 0, 5, 2 fails at 2.
        if (header().mode == DeltaMode::twoSlots && !m_reading.package.segments.empty()
            && fields.index < m_lastPiece) {
            return coreText(
                       "rebuilds piece %1 after piece %2; a package for two slots goes in order of offset.")
                .arg(fields.index)
                .arg(m_lastPiece);
        }
        // The piece index also serves as the old unit index. In place, a segment is exactly one
        // erase unit, so piece i covers the same offsets as old unit i.
        const bool ownUnitRead = fields.index < package.readUnits.size() && package.readUnits[fields.index];
        // Any flag bit other than savesOwnUnit is refused. savesOwnUnit itself needs a scratch
        // unit, which only a package in place can have, and it needs the segment's own old unit to
        // be read.
        if ((fields.flags & ~savesOwnUnit) != 0
            || (fields.flags != 0 && (header().scratchUnits == 0 || !ownUnitRead))) {
            return coreText(
                       "has flags %1, but only bit 0 exists (saves its own unit, which needs a scratch unit "
                       "and an own unit the package reads).")
                .arg(fields.flags);
        }
        return QString();
    }

    // A piece no segment rebuilds keeps the old image's bytes: they must all
    // be there, and be read, so that the package's old CRC covers them.
    Status checkUnchangedPieces()
    {
        DeltaPackage &package = m_reading.package;
        // Sizing here as well covers a package with no segments, where layoutProblem never ran.
        m_piecesSeen.resize(package.pieceCount(), false);
        for (quint32 piece = 0; piece < m_piecesSeen.size(); ++piece) {
            if (m_piecesSeen[piece]) {
                continue;
            }
            const qint64 start = package.pieceOffset(piece);
            const qint64 end = start + package.pieceLength(piece);
            // Example: with 4096-byte pieces and an old image of 14000 bytes, an unrebuilt piece 3
            // spans 12288 to 16383 and fails as ending before. A piece within range must also have
            // every erase unit it touches marked read.
            if (end > header().oldLength || !package.reads(start, package.pieceLength(piece))) {
                return failure(
                    DeltaCheck::unchangedPieces,
                    coreText("no segment rebuilds new image bytes %1 to %2, so the old image must hold "
                             "them, but it %3.")
                        .arg(start)
                        .arg(end - 1)
                        .arg(end > header().oldLength ? coreText("ends before")
                                                      : coreText("is not read there")));
            }
        }
        return Status::success();
    }

    QString m_path;
    DeltaReading m_reading;
    // m_position is the read cursor into the bytes, m_piecesSeen marks the pieces a segment
    // already rebuilds, and m_lastPiece is the last accepted segment's piece, used for the
    // two-slot order.
    qint64 m_position = 0;
    std::vector<bool> m_piecesSeen;
    quint32 m_lastPiece = 0;
};

} // namespace

// Names for script output. A value outside the enum falls through the switch and gets an empty
// string.
QString deltaCheckName(DeltaCheck check)
{
    switch (check) {
    case DeltaCheck::headerComplete:
        return QStringLiteral("header_complete");
    case DeltaCheck::magic:
        return QStringLiteral("magic");
    case DeltaCheck::version:
        return QStringLiteral("version");
    case DeltaCheck::headerCrc:
        return QStringLiteral("header_crc");
    case DeltaCheck::packageLength:
        return QStringLiteral("package_length");
    case DeltaCheck::headerFields:
        return QStringLiteral("header_fields");
    case DeltaCheck::tables:
        return QStringLiteral("tables");
    case DeltaCheck::tablesCrc:
        return QStringLiteral("tables_crc");
    case DeltaCheck::segmentBounds:
        return QStringLiteral("segment_bounds");
    case DeltaCheck::segmentCrc:
        return QStringLiteral("segment_crc");
    case DeltaCheck::segmentLayout:
        return QStringLiteral("segment_layout");
    case DeltaCheck::unchangedPieces:
        return QStringLiteral("unchanged_pieces");
    case DeltaCheck::segmentCount:
        return QStringLiteral("segment_count");
    }
    return QString();
}

quint32 DeltaPackage::pieceLength(quint32 piece) const
{
    // The last piece may be short: with a new image of 10000 bytes and 4096-byte pieces, piece 2
    // starts at 8192 and is min(4096, 1808) = 1808 bytes.
    return std::min(header.segmentBytes, header.newLength - pieceOffset(piece));
}

quint32 DeltaPackage::oldUnitLength(quint32 unit) const
{
    // The same trimming applies to the old image's last erase unit.
    return std::min(header.eraseUnit, header.oldLength - oldUnitOffset(unit));
}

bool DeltaPackage::reads(qint64 offset, quint32 length) const
{
    // An empty range, a negative offset or a range reaching past the old image counts as not read.
    if (offset < 0 || length == 0 || offset + length > header.oldLength) {
        return false;
    }
    // Every erase unit the range touches must be marked; with 4096-byte units, offset 4000 for 200
    // bytes spans units 0 and 1. readUnits must already hold an entry per old unit, as
    // readMapProblem leaves it.
    for (qint64 unit = offset / header.eraseUnit; unit <= (offset + length - 1) / header.eraseUnit; ++unit) {
        if (!readUnits[static_cast<std::size_t>(unit)]) {
            return false;
        }
    }
    return true;
}

DeltaReading readDeltaPackage(std::vector<uchar> bytes, const QString &path)
{
    // A fresh Reader per call, so no state carries over from one package to the next.
    return Reader(std::move(bytes), path).read();
}

} // namespace brenvik::delta
