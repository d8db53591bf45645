/*
 * Reads an image's three header words and picks the CRC a package declares from them.
 */
#include "image/headerwords.h"

#include <QtEndian>

namespace brenvik {

std::optional<ImageHeaderWords> readHeaderWords(const uchar *imageStart, qint64 available)
{
    // Fewer than 384 bytes give no words, so a short image falls back to its computed CRC.
    if (available < headerWordsEnd) {
        return std::nullopt;
    }
    const uchar *words = imageStart + headerWordsOffset;
    ImageHeaderWords result;
    result.declaredLength = qFromLittleEndian<quint32>(words);
    result.declaredCrc = qFromLittleEndian<quint32>(words + 4);
    result.declaredCrcComplement = qFromLittleEndian<quint32>(words + 8);
    return result;
}

bool headerWordsValid(const ImageHeaderWords &words, qint64 imageLength)
{
    // For example, a declared CRC of 0x12345678 needs a complement word of 0xEDCBA987, and the
    // length must match exactly.
    return static_cast<qint64>(words.declaredLength) == imageLength
           && static_cast<quint32>(~words.declaredCrcComplement) == words.declaredCrc;
}

quint32 declaredOrComputedCrc(const std::optional<ImageHeaderWords> &words, qint64 imageLength,
                              quint32 imageCrc)
{
    if (words && headerWordsValid(*words, imageLength)) {
        return words->declaredCrc;
    }
    return imageCrc;
}

} // namespace brenvik
