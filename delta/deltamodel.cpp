#include "delta/deltamodel.h"

namespace brenvik::delta {

DeltaModel::DeltaModel()
{
    // Every member is an array of probabilities or one probability.
    static_assert(sizeof(DeltaModel) % sizeof(Probability) == 0);
    auto *first = reinterpret_cast<Probability *>(this);
    std::fill(first, first + sizeof(DeltaModel) / sizeof(Probability), probabilityStart);
}

} // namespace brenvik::delta
