/*
 * Finds byte matches in two places. OldImageMatcher sorts every suffix of the old image with
 * divsufsort for binary search, and keeps a bit filter of hashed prefixes that rules out text the
 * old image cannot start with. WindowMatcher finds the longest earlier match within a window of
 * the same bytes through hash chains on 3-byte prefixes. It inserts positions lazily as searches
 * move forward.
 */
#include "delta/matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

namespace brenvik::delta {

namespace {

constexpr int hashBits = 16;
// Bits of the old image's prefix filter: one per hash of 4 bytes.
constexpr int filterBits = 20;

quint32 prefixHash(const uchar *bytes)
{
    const quint32 value =
        bytes[0] | (quint32(bytes[1]) << 8) | (quint32(bytes[2]) << 16) | (quint32(bytes[3]) << 24);
    // Multiplies the four bytes, read least significant first, by 2654435761 and keeps the top
    // filterBits bits, so each prefix lands on one of 2^20 filter bits.
    return (value * 2654435761u) >> (32 - filterBits);
}
// Chain links followed per search: enough for code, bounded for speed.
constexpr int chainSteps = 64;

quint32 hashAt(const uchar *bytes)
{
    const quint32 value = bytes[0] | (quint32(bytes[1]) << 8) | (quint32(bytes[2]) << 16);
    return (value * 2654435761u) >> (32 - hashBits);
}

} // namespace

OldImageMatcher::OldImageMatcher(const uchar *oldImage, quint32 oldLength)
    : m_old(oldImage), m_length(oldLength), m_suffixes(oldLength)
{
    if (oldLength > 0) {
        divsufsort(oldImage, m_suffixes.data(), static_cast<saidx_t>(oldLength));
    }
    // The 2^20 bits are stored as 2^14 words of 64 bits each; a hash h sets bit h % 64 of word h /
    // 64.
    m_prefixFilter.assign((std::size_t(1) << filterBits) / 64, 0);
    // Every offset with filteredPrefix bytes left is hashed, so no prefix present in the old image
    // is missing from the filter.
    for (quint32 offset = 0; offset + filteredPrefix <= oldLength; ++offset) {
        const quint32 hash = prefixHash(oldImage + offset);
        m_prefixFilter[hash / 64] |= quint64(1) << (hash % 64);
    }
}

bool OldImageMatcher::mayOccur(const uchar *text, quint32 length) const
{
    if (m_length < length) {
        return false;
    }
    // Texts shorter than filteredPrefix are not filtered and always pass. A false answer is
    // certain, while a true one may come from a hash collision.
    if (length < filteredPrefix) {
        return true;
    }
    const quint32 hash = prefixHash(text);
    return (m_prefixFilter[hash / 64] >> (hash % 64) & 1u) != 0;
}

quint32 OldImageMatcher::commonLength(quint32 oldOffset, const uchar *text, quint32 length) const
{
    // The comparison stops at the old image's end: from offset m_length - 2, at most 2 bytes can
    // match.
    const quint32 limit = std::min(length, m_length - oldOffset);
    const uchar *old = m_old + oldOffset;
    quint32 index = 0;
    while (index < limit && old[index] == text[index]) {
        ++index;
    }
    return index;
}

qint64 OldImageMatcher::firstNotBelow(const uchar *text, quint32 length) const
{
    qint64 low = 0;
    qint64 high = m_length;
    // A lower-bound search over the sorted suffixes. It returns the first rank whose suffix is not
    // below text, or m_length when every suffix is below.
    while (low < high) {
        const qint64 middle = (low + high) / 2;
        const auto offset = static_cast<quint32>(m_suffixes[static_cast<std::size_t>(middle)]);
        const quint32 compared = std::min(length, m_length - offset);
        const int order = std::memcmp(m_old + offset, text, compared);
        // A suffix shorter than text that equals text's start counts as below. For example, the
        // suffix "ab" against "abc" compares 2 equal bytes, but it is shorter, so the search moves
        // right.
        if (order < 0 || (order == 0 && compared < length)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

WindowMatcher::WindowMatcher(const uchar *bytes, quint32 length, quint32 window)
    : m_bytes(bytes), m_length(length), m_window(window), m_head(std::size_t(1) << hashBits, -1)
{
    // Only the window's positions are ever followed: a ring of the next power
    // of two keeps them.
    std::size_t ring = 1;
    // A window of 3000 gets a ring of 4096 slots, and a window of 0 leaves one slot.
    while (ring < window) {
        ring *= 2;
    }
    m_previous.assign(ring, -1);
}

WindowMatcher::Match WindowMatcher::longest(quint32 position, quint32 earliest, quint32 limit)
{
    const std::size_t ringMask = m_previous.size() - 1;
    // Each position is inserted once, up to but not including position, and only where 3 bytes
    // remain. A call therefore adds only the positions that earlier calls have not.
    for (; m_inserted < position && m_inserted + 3 <= m_length; ++m_inserted) {
        qint32 &head = m_head[hashAt(m_bytes + m_inserted)];
        m_previous[m_inserted & ringMask] = head;
        head = static_cast<qint32>(m_inserted);
    }
    Match best;
    // With fewer than 3 bytes left at position, or an empty window, the default Match is returned.
    if (position + 3 > m_length || m_window == 0) {
        return best;
    }
    // Computed in qint64 so that a position nearer the start than the window does not wrap:
    // position 100 with a 4096-byte window reaches back only to earliest.
    const quint32 reach = std::max<qint64>(earliest, static_cast<qint64>(position) - m_window);
    qint32 candidate = m_head[hashAt(m_bytes + position)];
    // Links go strictly back; one that does not was overwritten in the ring.
    for (int step = 0; step < chainSteps && candidate >= 0 && static_cast<quint32>(candidate) >= reach;
         ++step) {
        const auto start = static_cast<quint32>(candidate);
        quint32 length = 0;
        // A match may run past position into the bytes it copies; only limit bounds it.
        while (position + length < limit && m_bytes[start + length] == m_bytes[position + length]) {
            ++length;
        }
        // Only a strictly longer match replaces best, so among equal lengths the candidate found
        // first, the nearest one, wins.
        if (length > best.length) {
            best = {position - start, length};
        }
        const qint32 earlier = m_previous[start & ringMask];
        candidate = earlier < candidate ? earlier : -1;
    }
    return best;
}

} // namespace brenvik::delta
