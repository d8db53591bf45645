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
    // Whether the copy may read from an old offset (for a plan in place).
    using Allowed = std::function<bool(quint32 oldOffset)>;

    // The longest match of text (length bytes) in the old image whose start
    // allowed accepts (among the suffixes next to it in order, when the very
    // longest is not allowed).
    [[nodiscard]] Match longest(const uchar *text, quint32 length, const Allowed &allowed = {}) const;

private:
    quint32 commonLength(quint32 oldOffset, const uchar *text, quint32 length) const;

    const uchar *m_old;
    quint32 m_length;
    std::vector<qint32> m_suffixes;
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
