#pragma once

#include <QString>
#include <QtGlobal>

namespace brenvik {

// The steps of a run that makes a package that take a while, as its observer
// is told of them.
enum class RunStage {
    comparing,      // the passes compare the images block by block
    encoding,       // the delta kind's encoder looks for what the new image shares with the old
    writingPackage, // the header is filled in and the package synced to storage
    readingBack,    // the package is read back from storage and checked
    replacing,      // the package (and the files written with it) replace their targets
};

// How a run that makes a package of either kind reports: its log lines, each
// whole block compared (where the window gives its event loop a turn), its
// stages, and whether it is to stop. A run calls it on the thread it was
// started on only, never from a thread of its own (see RunStages).
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    virtual void logLine(const QString &line) = 0;
    virtual void blockDone() = 0;
    [[nodiscard]] virtual bool stopRequested() = 0;
    // Called as each stage begins.
    virtual void stageStarted(RunStage stage) { (void)stage; }
    // The run is about to compare this many blocks, telling blockDone() after
    // each whole one.
    virtual void blocksPlanned(qint64 blocks) { (void)blocks; }
    // Whether code outside the run may have changed the images since the last
    // whole block (the window's event loop handled events in its turn); the run
    // then reads them afresh instead of using what it read ahead.
    [[nodiscard]] virtual bool imagesMayHaveChanged() { return false; }
    // Called every few milliseconds while the run writes the package and reads
    // it back, steps that no block divides: the window lets its event loop
    // repaint and run its timers meanwhile. A stop is seen between stages.
    virtual void stillWorking() {}
};

} // namespace brenvik
