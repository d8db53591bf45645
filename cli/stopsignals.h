#pragma once

// While a StopSignals lives, SIGINT, SIGTERM and (where there is one) SIGPIPE
// no longer end the process at once: they ask the command to stop at its next
// step, so that it removes the files it has begun and leaves every other file
// as it was. The process then exits with 128 plus the signal's number, as a
// shell expects of a command ended by it.
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The first stop signal received, or 0.
    static int received();
    // 128 plus the signal's number.
    static int exitCode() { return 128 + received(); }
};
