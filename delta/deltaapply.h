#pragma once

#include "common/status.h"
#include "delta/deltapackage.h"

#include <vector>

namespace brenvik::delta {

// Flash as an apply sees it: the slot that holds the old image (and, in place,
// receives the new one), the target slot of a package for two slots, and the
// scratch unit. Erases set whole erase units to 0xFF. Each call may fail, as
// a power cut does; the apply then stops and may be run again.
class DeltaFlash
{
public:
    enum class Area { slot, target, scratch };
    virtual ~DeltaFlash() = default;
    [[nodiscard]] virtual Status read(Area area, quint32 offset, uchar *destination, quint32 length) = 0;
    // Erases the unit of eraseUnit bytes that starts at offset.
    [[nodiscard]] virtual Status erase(Area area, quint32 offset, quint32 eraseUnit) = 0;
    [[nodiscard]] virtual Status write(Area area, quint32 offset, const uchar *bytes, quint32 length) = 0;
};

// Flash in memory, as large as the images need: for the command line, which
// applies a package to files, and for tests, which cut it short.
class MemoryFlash : public DeltaFlash
{
public:
    // slot holds the old image; the slot, the target and the scratch unit
    // grow to what the package needs. nor: a write may only clear bits, as on
    // NOR flash, so that a write over bytes that were not erased fails.
    MemoryFlash(std::vector<uchar> slot, bool nor = false);

    Status read(Area area, quint32 offset, uchar *destination, quint32 length) override;
    Status erase(Area area, quint32 offset, quint32 eraseUnit) override;
    Status write(Area area, quint32 offset, const uchar *bytes, quint32 length) override;

    // After this many more writes and erases, the power is cut: the next one
    // does only half its work (the first half of a write's bytes, of an
    // erase's unit) and fails, and so does every call after it.
    void cutPowerAfter(qint64 operations) { m_operationsLeft = operations; }
    void restorePower()
    {
        m_operationsLeft = -1;
        m_dead = false;
    }
    qint64 writes() const { return m_writes; }
    qint64 erases() const { return m_erases; }
    std::vector<uchar> &area(Area area);

private:
    enum class Step { whole, half, refused };
    Step step();
    std::vector<uchar> &grown(Area area, std::size_t end);

    std::vector<uchar> m_slot;
    std::vector<uchar> m_target;
    std::vector<uchar> m_scratch;
    bool m_nor;
    qint64 m_operationsLeft = -1;
    bool m_dead = false;
    qint64 m_writes = 0;
    qint64 m_erases = 0;
};

// What an apply did.
struct DeltaApplyOutcome {
    // Segments whose unit held its new content already, found before writing.
    quint32 unitsFoundDone = 0;
    // Segments applied in this run.
    quint32 unitsWritten = 0;
    // The slot held none of the package's work yet (the base image as read).
    bool freshBase = false;
};

// Applies a checked package to the flash as a device does, and checks the new
// image's CRC at the end. Before the first write it checks that the slot
// holds the package's base image, or a slot this package has partly applied
// (then it goes on from where that apply stopped); anything else is refused as
// an invalid package with the flash untouched. A failure of the flash stops
// it; applying again finishes the work.
[[nodiscard]] Result<DeltaApplyOutcome> applyDelta(const DeltaPackage &package, DeltaFlash &flash);

} // namespace brenvik::delta
