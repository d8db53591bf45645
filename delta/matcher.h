#pragma once

#include <QtGlobal>

#include <functional>
#include <vector>

namespace brenvik::delta {

// Finds where the bytes at a new-image offset occur in the old image, through
// a suffix array of the old image.
class OldImageMatcher
{
public:
    OldImageMatcher(const uchar *oldImage, quint32 oldLength);

    struct Match {
        quint32 oldOffset = 0;
        quint32 length = 0;
    };

    // The longest match of text (length bytes) in the old image whose start
    // allowed(oldOffset) accepts, among the suffixes nearest to the text in
    // order: the further a suffix lies from the text's place in the order,
    // the shorter the prefix it shares, so each way the search stops at the
    // first suffix allowed, or where the shared prefix gets too short to be
    // of use.
    template <typename Allowed>
    [[nodiscard]] Match longest(const uchar *text, quint32 length, quint32 shortestUseful,
                                Allowed allowed) const
    {
        Match best;
        if (length < shortestUseful || !mayOccur(text, shortestUseful)) {
            return best;
        }
        const qint64 place = firstNotBelow(text, length);
        for (const int way : {-1, 1}) {
            qint64 index = way < 0 ? place - 1 : place;
            for (int step = 0; step < neighboursTried && index >= 0 && index < m_length;
                 ++step, index += way) {
                const auto offset = static_cast<quint32>(m_suffixes[static_cast<std::size_t>(index)]);
                const quint32 common = commonLength(offset, text, length);
                if (common < shortestUseful || common <= best.length) {
                    break;
                }
                if (allowed(offset)) {
                    best = {offset, common};
                    break;
                }
            }
        }
        return best;
    }

private:
    // Suffixes looked at each way from the text's place in the order.
    static constexpr int neighboursTried = 16;
    // The length of the prefixes the filter below knows of.
    static constexpr quint32 filteredPrefix = 4;

    // False when no suffix starts with the first bytes of text (a filter of
    // the old image's 4-byte prefixes: most text that occurs nowhere never
    // reaches the suffix array).
    bool mayOccur(const uchar *text, quint32 length) const;

    // The first suffix not below the text in order.
    qint64 firstNotBelow(const uchar *text, quint32 length) const;
    quint32 commonLength(quint32 oldOffset, const uchar *text, quint32 length) const;

    const uchar *m_old;
    quint32 m_length;
    std::vector<qint32> m_suffixes;
    std::vector<quint64> m_prefixFilter;
};

// Finds the longest earlier occurrence, within a window, of the bytes at a
// position of a buffer, through chains of 3-byte hashes.
class WindowMatcher
{
public:
    WindowMatcher(const uchar *bytes, quint32 length, quint32 window);

    struct Match {
        quint32 distance = 0;
        quint32 length = 0;
    };
    // Records positions up to (not including) position, then finds the
    // longest match at position that starts at or after earliest and ends by limit.
    [[nodiscard]] Match longest(quint32 position, quint32 earliest, quint32 limit);

private:
    const uchar *m_bytes;
    quint32 m_length;
    quint32 m_window;
    quint32 m_inserted = 0;
    std::vector<qint32> m_head;
    std::vector<qint32> m_previous;
};

} // namespace brenvik::delta
