/*
 * Builds the stop check that work threads call, which reads the atomic flag inStage sets.
 */
#include "run/runstages.h"

namespace brenvik {

RunStages::RunStages(RunObserver &observer)
    : m_observer(observer), m_stopCheck([this] { return m_stopRequested.load(); })
{
}

} // namespace brenvik
