#include "delta/matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

namespace brenvik::delta {

namespace {

// Suffixes looked at on either side of a search's place when the closest are
// not allowed.
constexpr int neighboursTried = 16;
constexpr int hashBits = 16;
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
}

quint32 OldImageMatcher::commonLength(quint32 oldOffset, const uchar *text, quint32 length) const
{
    const quint32 limit = std::min(length, m_length - oldOffset);
    const uchar *old = m_old + oldOffset;
    quint32 index = 0;
    while (index < limit && old[index] == text[index]) {
        ++index;
    }
    return index;
}

OldImageMatcher::Match OldImageMatcher::longest(const uchar *text, quint32 length,
                                                const Allowed &allowed) const
{
    if (m_length == 0 || length == 0) {
        return {};
    }
    // The first suffix not below the text; its neighbours share the longest prefixes with it.
    qint64 low = 0;
    qint64 high = m_length;
    while (low < high) {
        const qint64 middle = (low + high) / 2;
        const auto offset = static_cast<quint32>(m_suffixes[static_cast<std::size_t>(middle)]);
        const quint32 compared = std::min(length, m_length - offset);
        const int order = std::memcmp(m_old + offset, text, compared);
        if (order < 0 || (order == 0 && compared < length)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    Match best;
    const qint64 first = std::max<qint64>(0, low - neighboursTried);
    const qint64 last = std::min<qint64>(m_length, low + neighboursTried);
    // Nearest first, both ways: without a filter the two closest decide.
    for (qint64 step = 0; step < neighboursTried; ++step) {
        for (const qint64 index : {low - 1 - step, low + step}) {
            if (index < first || index >= last) {
                continue;
            }
            const auto offset = static_cast<quint32>(m_suffixes[static_cast<std::size_t>(index)]);
            if (allowed && !allowed(offset)) {
                continue;
            }
            const quint32 common = commonLength(offset, text, length);
            if (common > best.length) {
                best = {offset, common};
            }
        }
        if (!allowed && step == 0) {
            break;
        }
    }
    return best;
}

WindowMatcher::WindowMatcher(const uchar *bytes, quint32 length, quint32 window)
    : m_bytes(bytes), m_length(length), m_window(window), m_head(std::size_t(1) << hashBits, -1),
      m_previous(length, -1)
{
}

WindowMatcher::Match WindowMatcher::longest(quint32 position, quint32 earliest, quint32 limit)
{
    for (; m_inserted < position && m_inserted + 3 <= m_length; ++m_inserted) {
        qint32 &head = m_head[hashAt(m_bytes + m_inserted)];
        m_previous[m_inserted] = head;
        head = static_cast<qint32>(m_inserted);
    }
    Match best;
    if (position + 3 > m_length || m_window == 0) {
        return best;
    }
    const quint32 reach = std::max<qint64>(earliest, static_cast<qint64>(position) - m_window);
    qint32 candidate = m_head[hashAt(m_bytes + position)];
    for (int step = 0; step < chainSteps && candidate >= 0 && static_cast<quint32>(candidate) >= reach;
         ++step) {
        const auto start = static_cast<quint32>(candidate);
        quint32 length = 0;
        while (position + length < limit && m_bytes[start + length] == m_bytes[position + length]) {
            ++length;
        }
        if (length > best.length) {
            best = {position - start, length};
        }
        candidate = m_previous[start];
    }
    return best;
}

} // namespace brenvik::delta
