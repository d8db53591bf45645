#include "delta/deltaencoder.h"

#include "common/bigendian.h"
#include "delta/deltamodel.h"
#include "delta/matcher.h"
#include "delta/segmentcoder.h"
#include "image/crc.h"

#include <QtEndian>

#include <algorithm>
#include <optional>

namespace brenvik::delta {

namespace {

// Matches in the old image shorter than this cost more to code than literals.
constexpr quint32 shortestOldCopy = 5;
// The bytes a search of the suffix array compares at most.
constexpr quint32 longestSearched = 65536;
// Bytes looked at after a mismatch in a copy, to tell a correction from the end of the copy.
constexpr quint32 lookAhead = 8;
// What a new match must beat the current displacement by, in matching bytes, to be taken.
constexpr quint32 switchMargin = 8;
constexpr quint32 shortestWindowMatch = 4;
// Copies at least this long tell the relocation map where old code went.
constexpr quint32 shortestMappedCopy = 64;
// The longest gap between two copies that move by the same amount that the
// map bridges with one entry.
constexpr quint32 mappedGapBridged = 1024;
// Reads of a segment this close together are listed as one source range.
constexpr quint32 sourceGapMerged = 32;
// Words pointing into the old image, at least, for pointers to be relocated.
constexpr int fewestPointers = 8;
// The new image's bytes a segment for two slots rebuilds, at least: larger
// segments cost fewer headers, smaller ones redo less after a power cut.
constexpr quint32 twoSlotSegmentBytes = 32768;

struct Images {
    const uchar *oldBytes;
    quint32 oldLength;
    const uchar *newBytes;
    quint32 newLength;
};

// The order a device writes a package's segments in, and which old units
// are gone by the time each segment is written.
struct WritePlan {
    DeltaMode mode = DeltaMode::twoSlots;
    bool descending = false;
    quint32 eraseUnit = 4096;
    // The new image's bytes per segment: one erase unit in place.
    quint32 pieceBytes = 4096;
    quint32 pieces = 0;
    // Per piece of the new image: whether its bytes differ from the old
    // image's at the same offset, and so need a segment (the others are kept).
    std::vector<bool> changed;

    // In place, where a piece is an erase unit, a changed unit written before
    // segment is gone by then.
    bool rewrittenBefore(quint32 unit, quint32 segment) const
    {
        if (mode != DeltaMode::inPlace || unit >= pieces || !changed[unit]) {
            return false;
        }
        return descending ? unit > segment : unit < segment;
    }

    std::vector<quint32> order() const
    {
        std::vector<quint32> segments;
        for (quint32 index = 0; index < pieces; ++index) {
            const quint32 piece = descending ? pieces - 1 - index : index;
            if (changed[piece]) {
                segments.push_back(piece);
            }
        }
        return segments;
    }
};

// What a copy predicts once the decoder has relocated it through the map:
// each mapped region as if copied to where the map moves it, and the bytes
// between mapped regions as if they moved with the nearest one (exact for
// pointers, whose relocation depends on their target alone). Without a map,
// copies predict the old bytes as they are.
class Prediction
{
public:
    Prediction() = default;
    Prediction(const Images &images, const std::vector<RelocationEntry> &map, const RelocationRules &rules)
        : m_map(&map), m_relocated(images.oldBytes, images.oldBytes + images.oldLength)
    {
        quint32 unmappedStart = 0;
        for (std::size_t index = 0; index <= map.size(); ++index) {
            const quint32 unmappedEnd = index < map.size() ? map[index].oldOffset : images.oldLength;
            if (unmappedStart < unmappedEnd && !map.empty()) {
                const RelocationEntry &nearest = map[index < map.size() ? index : index - 1];
                relocateAs(unmappedStart, unmappedEnd - unmappedStart, nearest.delta, rules);
            }
            if (index < map.size()) {
                relocateAs(map[index].oldOffset, map[index].length, map[index].delta, rules);
                unmappedStart = map[index].oldOffset + map[index].length;
            }
        }
    }

    // The relocated old image, for the matcher of copies that move.
    const std::vector<uchar> &relocated() const { return m_relocated; }

    // The byte a copy with this displacement predicts at an old offset: the
    // relocated one unless the offset lies in a region the map moves by
    // another amount.
    uchar at(const uchar *oldBytes, qint64 oldOffset, qint64 displacement) const
    {
        if (m_map == nullptr || !predictsRelocated(static_cast<quint32>(oldOffset), displacement)) {
            return oldBytes[oldOffset];
        }
        return m_relocated[static_cast<std::size_t>(oldOffset)];
    }

private:
    void relocateAs(quint32 oldOffset, quint32 length, qint64 delta, const RelocationRules &rules)
    {
        relocateCopy(m_relocated.data() + oldOffset, length, static_cast<quint32>(oldOffset + delta), -delta,
                     rules);
    }

    bool predictsRelocated(quint32 oldOffset, qint64 displacement) const
    {
        const std::vector<RelocationEntry> &map = *m_map;
        // Copies go forward: the entry of the last lookup is the likely one.
        if (m_entry >= map.size() || oldOffset < map[m_entry].oldOffset
            || oldOffset - map[m_entry].oldOffset >= map[m_entry].length) {
            const auto after = std::upper_bound(
                map.begin(), map.end(), oldOffset,
                [](quint32 offset, const RelocationEntry &entry) { return offset < entry.oldOffset; });
            if (after == map.begin() || oldOffset - (after - 1)->oldOffset >= (after - 1)->length) {
                return true;
            }
            m_entry = static_cast<std::size_t>(after - 1 - map.begin());
        }
        return map[m_entry].delta == -displacement;
    }

    const std::vector<RelocationEntry> *m_map = nullptr;
    std::vector<uchar> m_relocated;
    mutable std::size_t m_entry = 0;
};

// Cuts the new image into ops, segment by segment: copies from the old image
// that go on through mismatches as long as most bytes still match, copies
// from the segment's window, and literals.
class Parser
{
public:
    Parser(const Images &images, const OldImageMatcher &matcher, const WritePlan &plan, quint32 windowBytes,
           const Prediction &prediction)
        : m_images(images), m_matcher(matcher), m_plan(plan), m_prediction(prediction),
          m_window(images.newBytes, images.newLength, windowBytes)
    {
    }

    // The ops of each changed piece (none for the others).
    std::vector<std::vector<DeltaOp>> parse()
    {
        std::vector<std::vector<DeltaOp>> segments(m_plan.pieces);
        for (quint32 segment = 0; segment < m_plan.pieces; ++segment) {
            if (m_plan.changed[segment]) {
                parseSegment(segment, segments[segment]);
            }
        }
        return segments;
    }

private:
    bool usable(qint64 oldOffset) const
    {
        return oldOffset >= 0 && oldOffset < m_images.oldLength
               && !m_plan.rewrittenBefore(static_cast<quint32>(oldOffset / m_plan.eraseUnit), m_segment);
    }

    bool matches(quint32 position, qint64 displacement) const
    {
        const qint64 oldOffset = static_cast<qint64>(position) + displacement;
        return usable(oldOffset)
               && m_prediction.at(m_images.oldBytes, oldOffset, displacement) == m_images.newBytes[position];
    }

    // How many of the next count bytes the displacement gives as they are.
    quint32 score(quint32 position, qint64 displacement, quint32 count) const
    {
        quint32 matched = 0;
        for (quint32 index = 0; index < count; ++index) {
            matched += matches(position + index, displacement) ? 1 : 0;
        }
        return matched;
    }

    // The longest match from the old image at position, within the segment and
    // outside what the segment may not read.
    OldImageMatcher::Match oldMatch(quint32 position, quint32 end) const
    {
        // The search compares a bounded prefix; a copy it starts grows byte
        // by byte past it anyway.
        OldImageMatcher::Match match =
            m_matcher.longest(m_images.newBytes + position, std::min(end - position, longestSearched),
                              shortestOldCopy, [this](quint32 oldOffset) { return usable(oldOffset); });
        // Cut at the first unit it may not read.
        for (quint32 unitStart = (match.oldOffset / m_plan.eraseUnit + 1) * m_plan.eraseUnit;
             unitStart < match.oldOffset + match.length; unitStart += m_plan.eraseUnit) {
            if (!usable(unitStart)) {
                match.length = unitStart - match.oldOffset;
                break;
            }
        }
        return match;
    }

    static void addLiteral(std::vector<DeltaOp> &ops)
    {
        if (ops.empty() || ops.back().kind != DeltaOp::Kind::literals) {
            ops.push_back({DeltaOp::Kind::literals, 0, 0, 0});
        }
        ++ops.back().length;
    }

    // The earlier displacement, not the current one, that gives the most of
    // the next count bytes, with how many; none when none gives any.
    std::pair<std::optional<qint64>, quint32> bestRecent(quint32 position, quint32 count,
                                                         qint64 current) const
    {
        std::pair<std::optional<qint64>, quint32> best{std::nullopt, 0};
        for (const qint64 displacement : m_recent) {
            if (displacement != current && matches(position, displacement)) {
                const quint32 matched = score(position, displacement, count);
                if (matched > best.second) {
                    best = {displacement, matched};
                }
            }
        }
        return best;
    }

    void useDisplacement(qint64 displacement)
    {
        const auto known = std::find(m_recent.begin(), m_recent.end(), displacement);
        std::rotate(m_recent.begin(), known == m_recent.end() ? m_recent.end() - 1 : known,
                    known == m_recent.end() ? m_recent.end() : known + 1);
        m_recent.front() = displacement;
        m_displacement = displacement;
    }

    void parseSegment(quint32 segment, std::vector<DeltaOp> &ops)
    {
        m_segment = segment;
        const quint32 start = segment * m_plan.pieceBytes;
        const quint32 end = std::min<quint32>(m_images.newLength, start + m_plan.pieceBytes);
        bool copying = false;
        for (quint32 position = start; position < end;) {
            const quint32 ahead = std::min(lookAhead, end - position);
            if (copying) {
                if (matches(position, m_displacement)) {
                    ++ops.back().length;
                    ++position;
                    continue;
                }
                const quint32 kept = score(position, m_displacement, ahead);
                // An earlier displacement that goes on better is cheap to return to.
                const auto [recent, recentScore] = bestRecent(position, ahead, m_displacement);
                if (recent && recentScore > kept + 1 && recentScore * 4 >= ahead * 3) {
                    useDisplacement(*recent);
                    ops.push_back({DeltaOp::Kind::oldCopy, 0, *recent, 0});
                    continue;
                }
                const OldImageMatcher::Match match = oldMatch(position, end);
                const qint64 displacement = static_cast<qint64>(match.oldOffset) - position;
                if (match.length >= shortestOldCopy && match.length > kept + switchMargin
                    && displacement != m_displacement) {
                    useDisplacement(displacement);
                    ops.push_back({DeltaOp::Kind::oldCopy, match.length, displacement, 0});
                    position += match.length;
                    continue;
                }
                if (usable(static_cast<qint64>(position) + m_displacement) && kept * 2 >= ahead) {
                    ++ops.back().length; // a correction
                    ++position;
                    continue;
                }
                copying = false;
                addLiteral(ops);
                ++position;
                continue;
            }
            // Back to a recent displacement where it gives most of what follows.
            const auto [recent, recentScore] =
                bestRecent(position, ahead, m_haveDisplacement ? m_displacement : 0);
            if (m_haveDisplacement && matches(position, m_displacement)
                && score(position, m_displacement, ahead) * 4 >= ahead * 3
                && score(position, m_displacement, ahead) >= recentScore) {
                ops.push_back({DeltaOp::Kind::oldCopy, 0, m_displacement, 0});
                copying = true;
                continue;
            }
            if (m_haveDisplacement && recent && recentScore * 4 >= ahead * 3) {
                useDisplacement(*recent);
                ops.push_back({DeltaOp::Kind::oldCopy, 0, *recent, 0});
                copying = true;
                continue;
            }
            const OldImageMatcher::Match match = oldMatch(position, end);
            const WindowMatcher::Match near = m_window.longest(position, start, end);
            if (near.length >= shortestWindowMatch && near.length > match.length) {
                ops.push_back({DeltaOp::Kind::windowCopy, near.length, 0, near.distance});
                position += near.length;
                continue;
            }
            // A match that starts a byte later and is clearly longer is worth a literal.
            if (match.length >= shortestOldCopy && position + 1 < end
                && oldMatch(position + 1, end).length <= match.length + 1) {
                useDisplacement(static_cast<qint64>(match.oldOffset) - position);
                m_haveDisplacement = true;
                ops.push_back({DeltaOp::Kind::oldCopy, match.length, m_displacement, 0});
                copying = true;
                position += match.length;
                continue;
            }
            addLiteral(ops);
            ++position;
        }
    }

    const Images &m_images;
    const OldImageMatcher &m_matcher;
    const WritePlan &m_plan;
    const Prediction &m_prediction;
    WindowMatcher m_window;
    quint32 m_segment = 0;
    qint64 m_displacement = 0;
    bool m_haveDisplacement = false;
    // The last displacements taken, most recent first, as the coder repeats them.
    std::array<qint64, 3> m_recent{};
};

// Where long copies took old code: the map relocation predicts addresses by.
std::vector<RelocationEntry> relocationMapOf(const std::vector<std::vector<DeltaOp>> &segments,
                                             const WritePlan &plan, quint32 newLength)
{
    std::vector<RelocationEntry> entries;
    for (quint32 segment = 0; segment < segments.size(); ++segment) {
        quint32 position = segment * plan.pieceBytes;
        if (!plan.changed[segment]) {
            entries.push_back({position, std::min(plan.pieceBytes, newLength - position), 0});
            continue;
        }
        for (const DeltaOp &op : segments[segment]) {
            if (op.kind == DeltaOp::Kind::oldCopy && op.length >= shortestMappedCopy) {
                entries.push_back({static_cast<quint32>(position + op.displacement), op.length,
                                   static_cast<qint32>(-op.displacement)});
            }
            position += op.length;
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const RelocationEntry &a, const RelocationEntry &b) { return a.oldOffset < b.oldOffset; });
    std::vector<RelocationEntry> map;
    for (const RelocationEntry &entry : entries) {
        if (map.empty() || map.back().oldOffset + map.back().length <= entry.oldOffset) {
            map.push_back(entry);
        } else if (map.back().delta == entry.delta) {
            const quint32 end =
                std::max(map.back().oldOffset + map.back().length, entry.oldOffset + entry.length);
            map.back().length = end - map.back().oldOffset;
        }
    }
    // Neighbours that move by the same amount are one entry, also across a
    // short gap (bytes between two copies, corrected or made anew): the map
    // costs 12 bytes an entry, and the gap's own bytes moved with them.
    std::vector<RelocationEntry> merged;
    for (const RelocationEntry &entry : map) {
        if (!merged.empty() && merged.back().delta == entry.delta
            && entry.oldOffset - (merged.back().oldOffset + merged.back().length) <= mappedGapBridged) {
            merged.back().length = entry.oldOffset + entry.length - merged.back().oldOffset;
        } else {
            merged.push_back(entry);
        }
    }
    return merged;
}

// Where the image is linked, from its vector table's reset address: the base
// under which most aligned words of the image point into it; none when too
// few do.
std::optional<quint32> guessImageBase(const uchar *image, quint32 length)
{
    if (length < 8) {
        return std::nullopt;
    }
    const quint32 reset = qFromLittleEndian<quint32>(image + 4) & ~1u;
    std::optional<quint32> best;
    int bestCount = fewestPointers - 1;
    for (int bits = 10; bits <= 28; ++bits) {
        const quint32 base = reset & ~((1u << bits) - 1u);
        if (reset - base >= length) {
            continue;
        }
        int count = 0;
        for (quint32 offset = 0; offset + 4 <= length; offset += 4) {
            const quint32 address = qFromLittleEndian<quint32>(image + offset) & ~1u;
            count += address >= base && address - base < length ? 1 : 0;
        }
        if (count > bestCount) {
            bestCount = count;
            best = base;
        }
    }
    return best;
}

// Marks the old units a segment's copies read; whether they read unit ownUnit.
bool markUnitsRead(const std::vector<DeltaOp> &ops, quint32 outputOffset, quint32 eraseUnit, quint32 ownUnit,
                   std::vector<bool> &read)
{
    bool readsOwnUnit = false;
    quint32 position = outputOffset;
    for (const DeltaOp &op : ops) {
        if (op.kind == DeltaOp::Kind::oldCopy) {
            const auto first = static_cast<quint32>(position + op.displacement);
            for (quint32 unit = first / eraseUnit; unit <= (first + op.length - 1) / eraseUnit; ++unit) {
                read[unit] = true;
                readsOwnUnit = readsOwnUnit || unit == ownUnit;
            }
        }
        position += op.length;
    }
    return readsOwnUnit;
}

void appendBigEndian(std::vector<uchar> &bytes, quint32 value)
{
    uchar field[4];
    putBigEndian32(field, value);
    bytes.insert(bytes.end(), field, field + 4);
}

// The CRC of the bytes of the pieces no segment rebuilds, in order of offset.
quint32 keptCrcOf(const Images &images, const WritePlan &plan)
{
    quint32 crc = 0;
    for (quint32 piece = 0; piece < plan.pieces; ++piece) {
        if (!plan.changed[piece]) {
            const quint32 offset = piece * plan.pieceBytes;
            crc = crc32Update(crc, images.oldBytes + offset,
                              std::min(plan.pieceBytes, images.newLength - offset));
        }
    }
    return crc;
}

// Codes the parsed segments in the plan's order into a whole package.
std::vector<uchar> assemble(const Images &images, const WritePlan &plan, const DeltaOptions &options,
                            const std::vector<std::vector<DeltaOp>> &segments, quint16 flags,
                            quint32 imageBase, const std::vector<RelocationEntry> &map)
{
    const quint32 oldUnits = unitCount(images.oldLength, plan.eraseUnit);
    std::vector<bool> readUnits(oldUnits, false);
    for (quint32 piece = 0; piece < plan.pieces; ++piece) {
        if (!plan.changed[piece]) {
            // Kept as it is, so it must be there.
            const quint32 start = piece * plan.pieceBytes;
            const quint32 end = std::min(start + plan.pieceBytes, images.newLength);
            for (quint32 unit = start / plan.eraseUnit; unit <= (end - 1) / plan.eraseUnit; ++unit) {
                readUnits[unit] = true;
            }
        }
    }
    CarriedState state;
    std::vector<uchar> body;
    bool usesScratch = false;
    for (const quint32 piece : plan.order()) {
        const quint32 outputOffset = piece * plan.pieceBytes;
        const quint32 outputLength = std::min(plan.pieceBytes, images.newLength - outputOffset);
        // In place a piece is the erase unit of the same number.
        const bool readsOwnUnit =
            markUnitsRead(segments[piece], outputOffset, plan.eraseUnit, piece, readUnits);
        SegmentFrame frame;
        frame.outputOffset = outputOffset;
        frame.outputLength = outputLength;
        frame.windowBytes = options.windowBytes;
        frame.readOld = [&images](quint32 offset, quint32 length, uchar *destination) {
            std::copy_n(images.oldBytes + offset, length, destination);
        };
        frame.relocation = {flags, imageBase, images.oldLength, &map};
        const std::vector<uchar> coded =
            encodeSegment(state, frame, segments[piece], images.newBytes + outputOffset);

        SegmentHeader header;
        header.index = piece;
        header.outputCrc = crc32Buffer(images.newBytes + outputOffset, outputLength);
        header.codedLength = static_cast<quint32>(coded.size());
        if (plan.mode == DeltaMode::inPlace && readsOwnUnit) {
            header.flags = savesOwnUnit;
            usesScratch = true;
        }
        const std::size_t segmentStart = body.size();
        body.resize(segmentStart + segmentHeaderSize);
        encodeSegmentHeader(header, body.data() + segmentStart);
        body.insert(body.end(), coded.begin(), coded.end());
        appendBigEndian(body, crc32Buffer(body.data() + segmentStart, body.size() - segmentStart));
    }

    std::vector<uchar> tables(readMapBytes(images.oldLength, plan.eraseUnit), 0);
    quint32 oldCrc = 0;
    quint32 readUnitCount = 0;
    for (quint32 unit = 0; unit < oldUnits; ++unit) {
        if (!readUnits[unit]) {
            continue;
        }
        tables[unit / 8] = static_cast<uchar>(tables[unit / 8] | (1u << (unit % 8)));
        const quint32 offset = unit * plan.eraseUnit;
        const quint32 length = std::min(plan.eraseUnit, images.oldLength - offset);
        oldCrc = crc32Update(oldCrc, images.oldBytes + offset, length);
        ++readUnitCount;
    }
    for (const RelocationEntry &entry : map) {
        tables.resize(tables.size() + relocationEntrySize);
        encodeRelocation(entry, tables.data() + tables.size() - relocationEntrySize);
    }
    appendBigEndian(tables, crc32Buffer(tables.data(), tables.size()));

    DeltaHeader header;
    header.mode = plan.mode;
    header.flags = flags;
    header.oldLength = images.oldLength;
    header.oldCrc = oldCrc;
    header.keptCrc = keptCrcOf(images, plan);
    header.newLength = images.newLength;
    header.newCrc = crc32Buffer(images.newBytes, images.newLength);
    header.eraseUnit = plan.eraseUnit;
    header.segmentBytes = plan.pieceBytes;
    header.windowBytes = options.windowBytes;
    header.modelBytes = deltaModelBytes;
    header.scratchUnits = usesScratch ? 1 : 0;
    header.imageBase = (flags & relocatePointers) != 0 ? imageBase : 0;
    header.readUnitCount = readUnitCount;
    header.relocationCount = static_cast<quint32>(map.size());
    header.segmentCount = static_cast<quint32>(plan.order().size());
    header.packageLength = static_cast<quint32>(deltaHeaderSize + tables.size() + body.size());
    const std::array<uchar, deltaHeaderSize> headerBytes = encodeDeltaHeader(header);

    std::vector<uchar> package(headerBytes.begin(), headerBytes.end());
    package.insert(package.end(), tables.begin(), tables.end());
    package.insert(package.end(), body.begin(), body.end());
    return package;
}

// Whether an image in place is best written from its end: where the new
// image's bytes mostly come from lower old offsets (it grew), writing from
// the start would erase them before they are copied. Decided by matches
// sampled across the new image, weighted by length.
bool writeFromEnd(const Images &images, const OldImageMatcher &matcher)
{
    constexpr quint32 samples = 256;
    constexpr quint32 sampleLength = 64;
    const quint32 step = std::max<quint32>(1, images.newLength / samples);
    qint64 fromLower = 0;
    qint64 fromHigher = 0;
    for (quint32 position = 0; position + sampleLength <= images.newLength; position += step) {
        const OldImageMatcher::Match match = matcher.longest(images.newBytes + position, sampleLength,
                                                             shortestOldCopy, [](quint32) { return true; });
        if (match.oldOffset < position) {
            fromLower += match.length;
        } else if (match.oldOffset > position) {
            fromHigher += match.length;
        }
    }
    return fromLower > fromHigher;
}

// Per piece of the new image, whether it differs from the old image's bytes
// at the same offset.
std::vector<bool> changedPieces(const Images &images, quint32 pieceBytes)
{
    std::vector<bool> changed(unitCount(images.newLength, pieceBytes));
    for (quint32 piece = 0; piece < changed.size(); ++piece) {
        const quint32 offset = piece * pieceBytes;
        const quint32 length = std::min(pieceBytes, images.newLength - offset);
        changed[piece] = static_cast<qint64>(offset) + length > images.oldLength
                         || !std::equal(images.newBytes + offset, images.newBytes + offset + length,
                                        images.oldBytes + offset);
    }
    return changed;
}

} // namespace

Result<std::vector<uchar>> encodeDelta(const std::vector<uchar> &oldImage, const std::vector<uchar> &newImage,
                                       const DeltaOptions &options, const StopCheck &stopRequested)
{
    const Images images{oldImage.data(), static_cast<quint32>(oldImage.size()), newImage.data(),
                        static_cast<quint32>(newImage.size())};
    // The old image as it is; the parse with relocation matches against the
    // relocated old image instead, so this one goes before that one is built.
    std::optional<OldImageMatcher> matcher(std::in_place, images.oldBytes, images.oldLength);
    const std::optional<quint32> imageBase = guessImageBase(images.oldBytes, images.oldLength);
    // Pointers are worth relocating only in an image linked where they point.
    const quint16 relocation =
        imageBase ? quint16(relocateBranches | relocatePointers) : quint16(relocateBranches);
    WritePlan plan;
    plan.mode = options.mode;
    plan.descending = options.mode == DeltaMode::inPlace && writeFromEnd(images, *matcher);
    plan.eraseUnit = options.eraseUnit;
    plan.pieceBytes =
        options.mode == DeltaMode::inPlace
            ? options.eraseUnit
            : std::max(options.eraseUnit, twoSlotSegmentBytes / options.eraseUnit * options.eraseUnit);
    plan.pieces = unitCount(images.newLength, plan.pieceBytes);
    plan.changed = changedPieces(images, plan.pieceBytes);
    // Plain copies first; then, where they moved code, copies can move its
    // branches and pointers with it: parse again, matching against what
    // relocation predicts through the map the plain parse found.
    const Prediction asTheyAre;
    const std::vector<std::vector<DeltaOp>> plain =
        Parser(images, *matcher, plan, options.windowBytes, asTheyAre).parse();
    matcher.reset();
    std::vector<uchar> best = assemble(images, plan, options, plain, 0, 0, {});
    if (stopRequested && stopRequested()) {
        return stoppedBeforeWriting();
    }
    const std::vector<RelocationEntry> map = relocationMapOf(plain, plan, images.newLength);
    const RelocationRules rules{relocation, imageBase.value_or(0), images.oldLength, &map};
    const Prediction relocated(images, map, rules);
    const OldImageMatcher relocatedMatcher(relocated.relocated().data(), images.oldLength);
    const std::vector<std::vector<DeltaOp>> moved =
        Parser(images, relocatedMatcher, plan, options.windowBytes, relocated).parse();
    std::vector<uchar> package =
        assemble(images, plan, options, moved, relocation, imageBase.value_or(0), map);
    if (package.size() < best.size()) {
        best = std::move(package);
    }
    return best;
}

} // namespace brenvik::delta
