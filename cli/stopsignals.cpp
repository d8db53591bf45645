/*
 * Installs noteStopSignal for each stop signal on construction and saves the handlers it replaces,
 * then puts those back on destruction. The handler keeps only the first signal, so received
 * reports that one even when others follow.
 */
#include "stopsignals.h"

#include <csignal>
#include <iterator>

namespace {

// Written by the signal handler only, read by the command between its steps.
volatile std::sig_atomic_t firstSignal = 0;

extern "C" void noteStopSignal(int signal)
{
    // Later signals are ignored, so the exit code names the first.
    if (firstSignal == 0) {
        firstSignal = signal;
    }
}

#if defined(SIGPIPE)
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGPIPE};
#else
constexpr int stopSignals[] = {SIGINT, SIGTERM};
#endif

using Handler = void (*)(int);
Handler previousHandlers[std::size(stopSignals)];

} // namespace

StopSignals::StopSignals()
{
    for (std::size_t index = 0; index < std::size(stopSignals); ++index) {
        previousHandlers[index] = std::signal(stopSignals[index], noteStopSignal);
    }
}

StopSignals::~StopSignals()
{
    for (std::size_t index = 0; index < std::size(stopSignals); ++index) {
        std::signal(stopSignals[index], previousHandlers[index]);
    }
}

int StopSignals::received()
{
    return firstSignal;
}
