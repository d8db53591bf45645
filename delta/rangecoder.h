#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <vector>

namespace brenvik::delta {

// An adaptive binary range coder: each bit is coded with a probability of 0
// that adapts to the bits seen, 11 bits of precision, moved a 32nd of the way
// after each bit. The decoder needs four bytes of state besides the model.
using Probability = quint16;
constexpr int probabilityBits = 11;
constexpr Probability probabilityStart = 1 << (probabilityBits - 1);
constexpr int adaptShift = 5;

// Bytes a coded stream starts with before its first bit can be decoded.
constexpr int rangeCoderStartBytes = 5;

// Writes bits into bytes; finish() flushes what is pending.
class RangeEncoder
{
public:
    // Codes bit with the probability, which then adapts; returns the bit.
    bool bit(Probability &probability, bool value);
    // Codes count bits of value, most significant first, each with probability 1/2.
    quint32 direct(quint32 value, int count);
    // Writes the last bytes; the encoder then starts a new stream.
    std::vector<uchar> finish();

private:
    void shiftLow();
    void normalize();

    quint64 m_low = 0;
    quint32 m_range = 0xFFFFFFFFu;
    uchar m_cache = 0;
    quint64 m_cacheSize = 1;
    std::vector<uchar> m_bytes;
};

// Reads the bits a RangeEncoder wrote. Reads past the end of its bytes give
// zeros and are counted, so that a decoder can tell a stream that was cut.
class RangeDecoder
{
public:
    RangeDecoder(const uchar *bytes, std::size_t length);

    bool bit(Probability &probability, bool unused = false);
    quint32 direct(quint32 unused, int count);
    // Whether the first byte was 0, as every stream of the encoder starts, and
    // no more bytes past the end were needed than an encoder leaves out (it
    // ends a stream without the zero bytes a decoder reads there).
    bool sound() const { return m_firstByteZero && m_overrun <= rangeCoderStartBytes - 1; }
    // Bytes taken so far.
    std::size_t consumed() const { return m_position; }

private:
    uchar nextByte();

    const uchar *m_bytes;
    std::size_t m_length;
    std::size_t m_position = 0;
    std::size_t m_overrun = 0;
    quint32 m_range = 0xFFFFFFFFu;
    quint32 m_code = 0;
    bool m_firstByteZero = true;
};

// Estimates what bits cost, in 1/16 bit, without coding them: the encoder
// compares choices by it. It adapts the probabilities it is handed as a
// coder would.
class PriceCounter
{
public:
    bool bit(Probability &probability, bool value);
    quint32 direct(quint32 value, int count);
    quint64 sixteenths() const { return m_sixteenths; }
    void reset() { m_sixteenths = 0; }

    // The price of coding value with probability, in 1/16 bit, without adapting it.
    static quint32 price(Probability probability, bool value);

private:
    quint64 m_sixteenths = 0;
};

} // namespace brenvik::delta
