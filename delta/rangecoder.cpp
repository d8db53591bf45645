#include "delta/rangecoder.h"

#include <cmath>

namespace brenvik::delta {

namespace {

constexpr quint32 topValue = 1u << 24;
constexpr quint32 probabilityOne = 1u << probabilityBits;

void adapt(Probability &probability, bool value)
{
    if (value) {
        probability = static_cast<Probability>(probability - (probability >> adaptShift));
    } else {
        probability = static_cast<Probability>(probability + ((probabilityOne - probability) >> adaptShift));
    }
}

// The price of a bit of probability p/2048, in 1/16 bit, for every p in steps of 16.
std::array<quint16, (probabilityOne >> 4) + 1> makePrices()
{
    std::array<quint16, (probabilityOne >> 4) + 1> prices{};
    for (std::size_t step = 0; step < prices.size(); ++step) {
        const double p = std::max(1.0, static_cast<double>(step << 4)) / probabilityOne;
        prices[step] = static_cast<quint16>(std::lround(-std::log2(p) * 16));
    }
    return prices;
}

} // namespace

bool RangeEncoder::bit(Probability &probability, bool value)
{
    const quint32 bound = (m_range >> probabilityBits) * probability;
    if (value) {
        m_low += bound;
        m_range -= bound;
    } else {
        m_range = bound;
    }
    adapt(probability, value);
    normalize();
    return value;
}

quint32 RangeEncoder::direct(quint32 value, int count)
{
    for (int index = count - 1; index >= 0; --index) {
        m_range >>= 1;
        if (((value >> index) & 1u) != 0) {
            m_low += m_range;
        }
        normalize();
    }
    return value;
}

void RangeEncoder::normalize()
{
    while (m_range < topValue) {
        m_range <<= 8;
        shiftLow();
    }
}

// Bytes leave through a one-byte cache, so that a carry out of low reaches
// the bytes already decided.
void RangeEncoder::shiftLow()
{
    if (static_cast<quint32>(m_low) < 0xFF000000u || (m_low >> 32) != 0) {
        const auto carry = static_cast<uchar>(m_low >> 32);
        uchar pending = m_cache;
        do {
            m_bytes.push_back(static_cast<uchar>(pending + carry));
            pending = 0xFF;
        } while (--m_cacheSize != 0);
        m_cache = static_cast<uchar>(m_low >> 24);
    }
    ++m_cacheSize;
    m_low = (m_low & 0x00FFFFFFu) << 8;
}

// Ends the stream with as few bytes as tell its last bits: the lowest value
// in the final interval with the most zero bytes at its end, whose zero
// bytes are left out, since a decoder reads zeros past the end.
std::vector<uchar> RangeEncoder::finish()
{
    int kept = 4;
    for (int bytes = 1; bytes < 4; ++bytes) {
        const quint64 step = quint64(1) << (8 * (4 - bytes));
        const quint64 rounded = (m_low + step - 1) & ~(step - 1);
        if (rounded <= m_low + m_range - 1) {
            m_low = rounded;
            kept = bytes;
            break;
        }
    }
    for (int index = 0; index <= kept; ++index) {
        shiftLow();
    }
    // A byte held back for a carry that can no longer come.
    if (m_cacheSize > 1 || m_cache != 0) {
        shiftLow();
    }
    std::vector<uchar> bytes;
    bytes.swap(m_bytes);
    *this = RangeEncoder();
    return bytes;
}

RangeDecoder::RangeDecoder(const uchar *bytes, std::size_t length) : m_bytes(bytes), m_length(length)
{
    m_firstByteZero = nextByte() == 0;
    for (int index = 1; index < rangeCoderStartBytes; ++index) {
        m_code = (m_code << 8) | nextByte();
    }
}

uchar RangeDecoder::nextByte()
{
    if (m_position < m_length) {
        return m_bytes[m_position++];
    }
    ++m_overrun;
    return 0;
}

bool RangeDecoder::bit(Probability &probability, bool)
{
    const quint32 bound = (m_range >> probabilityBits) * probability;
    const bool value = m_code >= bound;
    if (value) {
        m_code -= bound;
        m_range -= bound;
    } else {
        m_range = bound;
    }
    adapt(probability, value);
    while (m_range < topValue) {
        m_range <<= 8;
        m_code = (m_code << 8) | nextByte();
    }
    return value;
}

quint32 RangeDecoder::direct(quint32, int count)
{
    quint32 value = 0;
    for (int index = 0; index < count; ++index) {
        m_range >>= 1;
        const bool one = m_code >= m_range;
        if (one) {
            m_code -= m_range;
        }
        value = (value << 1) | (one ? 1u : 0u);
        while (m_range < topValue) {
            m_range <<= 8;
            m_code = (m_code << 8) | nextByte();
        }
    }
    return value;
}

quint32 PriceCounter::price(Probability probability, bool value)
{
    static const auto prices = makePrices();
    const quint32 zeroChance = probability;
    return prices[(value ? probabilityOne - zeroChance : zeroChance) >> 4];
}

bool PriceCounter::bit(Probability &probability, bool value)
{
    m_sixteenths += price(probability, value);
    adapt(probability, value);
    return value;
}

quint32 PriceCounter::direct(quint32 value, int count)
{
    m_sixteenths += static_cast<quint64>(count) * 16;
    return value;
}

} // namespace brenvik::delta
