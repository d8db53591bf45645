/*
 * Writes the image pairs a benchmark packages: an old image of seeded pseudo-random bytes, and a
 * new one copied from it in 1 MiB chunks with sparse blocks changed, valid header words and a
 * random tail. The changed blocks depend only on block numbers and the per-mille rate, so the same
 * old image, rate and tail length give the same new image.
 */
#include "benchimages.h"

#include "image/headerwords.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {

namespace {

constexpr qint64 writeChunkSize = 1 << 20;

// xorshift64*: fast, and the same stream for the same seed.
class PseudoRandom
{
public:
    explicit PseudoRandom(quint64 seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}

    quint64 next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }

    void fill(char *bytes, qint64 length)
    {
        for (qint64 i = 0; i < length; i += 8) {
            const quint64 word = next();
            // The last word is cut short when length is not a multiple of 8: for 13 bytes, bytes 8
            // to 12 take the first five bytes of the second word.
            std::memcpy(bytes + i, &word, static_cast<std::size_t>(std::min<qint64>(8, length - i)));
        }
    }

private:
    quint64 m_state;
};

bool writeAll(QFile &file, const char *bytes, qint64 length)
{
    // A short write counts as a failure.
    return file.write(bytes, length) == length;
}

// Whether block number block is one of the changed ones.
bool blockChanged(qint64 block, int changedPerMille)
{
    // Seeded from the block number alone, so the same blocks change whatever seed made the image;
    // 1000 picks every block, and 0 picks none.
    PseudoRandom pick(static_cast<quint64>(block) + 7);
    return static_cast<int>(pick.next() % 1000) < changedPerMille;
}

// Valid header words at bytes 372 to 383 (the image's length, a declared CRC
// and its complement, little-endian), as firmware made for the block kind has:
// its packages then give a device the new image byte for byte.
void putValidHeaderWords(char *imageStart, quint32 imageLength)
{
    const quint32 declaredCrc = 0xB3A5C0DE;
    const quint32 words[] = {imageLength, declaredCrc, ~declaredCrc};
    for (std::size_t word = 0; word < 3; ++word) {
        qToLittleEndian(words[word], imageStart + brenvik::headerWordsOffset + 4 * word);
    }
}

} // namespace

bool writeOldImage(const QString &path, qint64 length, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    PseudoRandom random(seed);
    std::vector<char> chunk(writeChunkSize);
    for (qint64 done = 0; done < length; done += writeChunkSize) {
        const qint64 piece = std::min(writeChunkSize, length - done);
        random.fill(chunk.data(), piece);
        if (!writeAll(file, chunk.data(), piece)) {
            return false;
        }
    }
    return file.flush();
}

bool writeNewImage(const QString &path, const QString &oldPath, int changedPerMille, qint64 tailLength)
{
    QFile old(oldPath);
    QFile file(path);
    if (!old.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    std::vector<char> chunk(writeChunkSize);
    qint64 offset = 0;
    const auto newLength = static_cast<quint32>(old.size() + tailLength);
    for (qint64 got; (got = old.read(chunk.data(), writeChunkSize)) > 0; offset += got) {
        // The header words are set only when the first read reaches past them.
        if (offset == 0 && got >= brenvik::headerWordsEnd) {
            putValidHeaderWords(chunk.data(), newLength);
        }
        for (qint64 inChunk = 0; inChunk < got; inChunk += changeBlockSize) {
            const qint64 block = (offset + inChunk) / changeBlockSize;
            if (blockChanged(block, changedPerMille)) {
                // Changes one byte per changed block, block % 4096 bytes into it: block 5 gets its
                // byte 5. A short last block falls back to its final byte, and XOR with a nonzero
                // constant always changes that byte.
                const qint64 where = std::min(inChunk + block % changeBlockSize, got - 1);
                chunk[static_cast<std::size_t>(where)] ^= 0x5A;
            }
        }
        if (!writeAll(file, chunk.data(), got)) {
            return false;
        }
    }
    std::vector<char> tail(static_cast<std::size_t>(tailLength));
    // Seeded with the old length, so images of equal length get the same growth bytes.
    PseudoRandom(offset).fill(tail.data(), tailLength);
    // A read error ends the loop early, which leaves offset short of the old size and fails the
    // call.
    return offset == old.size() && writeAll(file, tail.data(), tailLength) && file.flush();
}

} // namespace bench
