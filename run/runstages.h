#pragma once

#include "common/status.h"
#include "run/runobserver.h"

#include <atomic>
#include <chrono>
#include <future>

namespace brenvik {

// Does the steps of a run that take a while, each in its stage and on a
// thread of its own, while the observer hears stillWorking() every few
// milliseconds. The observer is only ever called on the thread the run was
// started on: work touches files only, and where it asks whether to stop, it
// asks stopCheck(), which tells what the observer said last.
class RunStages
{
public:
    explicit RunStages(RunObserver &observer);
    RunStages(const RunStages &) = delete;
    RunStages &operator=(const RunStages &) = delete;

    // For work on a thread of its own: whether the observer asked to stop.
    const StopCheck &stopCheck() const { return m_stopCheck; }

    // Begins stage and does work, returning what it returns (a Status or a
    // Result); fails without doing it when a stop was asked for.
    template <typename Work>
    [[nodiscard]] auto inStage(RunStage stage, Work work) -> decltype(work());

private:
    RunObserver &m_observer;
    std::atomic<bool> m_stopRequested{false};
    StopCheck m_stopCheck;
};

template <typename Work>
auto RunStages::inStage(RunStage stage, Work work) -> decltype(work())
{
    if (m_observer.stopRequested()) {
        m_stopRequested = true;
        return stoppedBeforeWriting();
    }
    m_observer.stageStarted(stage);
    // Long enough to cost nothing, short enough for a window to feel responsive.
    constexpr std::chrono::milliseconds stillWorkingInterval{10};
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(stillWorkingInterval) != std::future_status::ready) {
        m_observer.stillWorking();
        if (m_observer.stopRequested()) {
            m_stopRequested = true;
        }
    }
    return done.get();
}

} // namespace brenvik
