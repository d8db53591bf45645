#pragma once

#include <QtGlobal>

#include <optional>

namespace brenvik {

// A firmware image keeps three little-endian words at bytes 372 to 383: the
// length and CRC it declares for itself and the complement of that CRC.
constexpr qint64 headerWordsOffset = 372;
constexpr qint64 headerWordsSize = 12;
constexpr qint64 headerWordsEnd = headerWordsOffset + headerWordsSize;

struct ImageHeaderWords {
    quint32 declaredLength = 0;
    quint32 declaredCrc = 0;
    quint32 declaredCrcComplement = 0;
};

// The header words from the first bytes of an image; none when fewer than 384
// bytes are given.
[[nodiscard]] std::optional<ImageHeaderWords> readHeaderWords(const uchar *imageStart, qint64 available);

// Valid when the declared length is the image's length and the complement word
// is the complement of the declared CRC. The declared CRC itself is not checked.
[[nodiscard]] bool headerWordsValid(const ImageHeaderWords &words, qint64 imageLength);

// The CRC a package declares for its new image: the image's declared CRC when
// its header words are valid, else its computed CRC.
[[nodiscard]] quint32 declaredOrComputedCrc(const std::optional<ImageHeaderWords> &words, qint64 imageLength,
                                            quint32 imageCrc);

} // namespace brenvik
