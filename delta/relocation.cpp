/*
 * Makes the bytes an old-image copy lays into the new image follow the relocation map.
 * relocateCopy runs up to two passes, chosen by the rule flags. One decodes each Thumb-2 BL or B.W
 * to its old target, maps that target and re-encodes the offset from the branch's new address. The
 * other maps aligned 32-bit words that point into the old image. The branch pass runs first, and
 * the pointer pass reads the bytes it leaves.
 */
#include "delta/relocation.h"

#include <QtEndian>

namespace brenvik::delta {

namespace {

// A Thumb-2 BL (T1) or B.W (T4): two halfwords, the first 11110xxx..., the
// second 1x11... for BL and 1x01... for B.W.
bool isLongBranch(quint16 first, quint16 second)
{
    return (first & 0xF800u) == 0xF000u && ((second & 0xD000u) == 0xD000u || (second & 0xD000u) == 0x9000u);
}

// The signed byte offset a BL or B.W adds to its address plus 4.
qint32 branchOffset(quint16 first, quint16 second)
{
    const quint32 sign = (first >> 10) & 1u;
    // I1 and I2 are 1 where J1 and J2 equal S. For example, 0xF7FF, 0xFFFE gives S, J1 and J2 all
    // 1, so I1 = I2 = 1, imm10 is 0x3FF, imm11 is 0x7FE and the offset is 0x01FFFFFC, which
    // sign-extends to -4: a branch to itself.
    const quint32 i1 = ~(((second >> 13) & 1u) ^ sign) & 1u;
    const quint32 i2 = ~(((second >> 11) & 1u) ^ sign) & 1u;
    quint32 offset =
        (sign << 24) | (i1 << 23) | (i2 << 22) | ((first & 0x3FFu) << 12) | ((second & 0x7FFu) << 1);
    if (sign != 0) {
        offset |= 0xFE000000u;
    }
    return static_cast<qint32>(offset);
}

// The halfwords of the same instruction with another offset; false when the
// offset does not fit its 25 signed bits.
bool encodeBranch(qint64 offset, quint16 &first, quint16 &second)
{
    if (offset < -(qint64(1) << 24) || offset >= (qint64(1) << 24)) {
        return false;
    }
    const auto value = static_cast<quint32>(offset);
    const quint32 sign = (value >> 24) & 1u;
    const quint32 j1 = ~(((value >> 23) & 1u) ^ sign) & 1u;
    const quint32 j2 = ~(((value >> 22) & 1u) ^ sign) & 1u;
    first = static_cast<quint16>(0xF000u | (sign << 10) | ((value >> 12) & 0x3FFu));
    // Bits 15, 14 and 12 of second are kept, so a BL stays a BL and a B.W stays a B.W.
    second = static_cast<quint16>((second & 0xD000u) | (j1 << 13) | (j2 << 11) | ((value >> 1) & 0x7FFu));
    return true;
}

void relocateLongBranches(uchar *bytes, quint32 length, quint32 newStart, qint64 displacement,
                          const RelocationRules &rules)
{
    // Starting at newStart & 1 puts index at an even new offset: newStart 5 gives index 1, new
    // offset 6. The test index + 4 <= length keeps each branch wholly inside the copy.
    for (quint32 index = newStart & 1u; index + 4 <= length;) {
        quint16 first = qFromLittleEndian<quint16>(bytes + index);
        quint16 second = qFromLittleEndian<quint16>(bytes + index + 2);
        if (!isLongBranch(first, second)) {
            index += 2;
            continue;
        }
        const qint64 newAddress = static_cast<qint64>(newStart) + index;
        // The copy's old bytes sit at newAddress + displacement, so the old target is that address
        // plus 4 plus the branch offset.
        const qint64 oldTarget = newAddress + displacement + 4 + branchOffset(first, second);
        if (oldTarget >= 0 && oldTarget <= 0xFFFFFFFF) {
            const std::optional<quint32> newTarget = relocate(*rules.map, static_cast<quint32>(oldTarget));
            if (newTarget
                && encodeBranch(static_cast<qint64>(*newTarget) - (newAddress + 4), first, second)) {
                qToLittleEndian<quint16>(first, bytes + index);
                qToLittleEndian<quint16>(second, bytes + index + 2);
            }
        }
        // The second halfword is stepped over, so it is never read as the start of another branch.
        index += 4;
    }
}

void relocateImagePointers(uchar *bytes, quint32 length, quint32 newStart, const RelocationRules &rules)
{
    // (4 - (newStart & 3)) & 3 is the first index at a new offset that is a multiple of 4:
    // newStart 6 gives 2, new offset 8.
    for (quint32 index = (4u - (newStart & 3u)) & 3u; index + 4 <= length; index += 4) {
        const quint32 word = qFromLittleEndian<quint32>(bytes + index);
        const quint32 address = word & ~1u;
        if (address < rules.imageBase || address - rules.imageBase >= rules.oldLength) {
            continue;
        }
        const std::optional<quint32> newTarget = relocate(*rules.map, address - rules.imageBase);
        const qint64 newAddress = static_cast<qint64>(rules.imageBase) + newTarget.value_or(0);
        // newAddress is summed in 64 bits, so a target above 0xFFFFFFFE is left alone instead of
        // wrapping; bit 0 is put back as the word had it.
        if (newTarget && newAddress <= 0xFFFFFFFE) {
            qToLittleEndian<quint32>(static_cast<quint32>(newAddress) | (word & 1u), bytes + index);
        }
    }
}

} // namespace

void relocateCopy(uchar *bytes, quint32 length, quint32 newStart, qint64 displacement,
                  const RelocationRules &rules)
{
    if (rules.map == nullptr || rules.map->empty()) {
        return;
    }
    if ((rules.flags & relocateBranches) != 0) {
        relocateLongBranches(bytes, length, newStart, displacement, rules);
    }
    if ((rules.flags & relocatePointers) != 0) {
        relocateImagePointers(bytes, length, newStart, rules);
    }
}

} // namespace brenvik::delta
