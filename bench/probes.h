#pragma once

#include <QString>
#include <QtGlobal>

// The measured steps, each run in a process of its own by the driver (so that
// its peak memory is its own), and the references they are compared with.
namespace bench {

// Throughput in GB/s of crc32Buffer and of zlib's crc32 over the same buffer
// of length bytes; the best of repeats passes each.
struct CrcThroughput {
    double ours = 0;
    double zlib = 0;
};
[[nodiscard]] CrcThroughput measureCrc(qint64 length, int repeats);

// The reference of a diff: the least honest work of a durable, checked
// package. Reads both images once in 1 MiB chunks, compares them block by
// block, takes the new image's CRC, writes each differing block once as a
// record behind a header filled in at the end, syncs the package, drops its
// cached pages and reads it back checking every record's CRC. Returns the
// seconds taken, or -1 on failure.
[[nodiscard]] double referencePackage(const QString &newPath, const QString &oldPath,
                                      const QString &packagePath, qint64 blockSize);

// The reference of intake: reads the file in 1 MiB chunks through zlib's crc32.
// Returns the seconds taken, or -1 on failure.
[[nodiscard]] double referenceIntake(const QString &path);

// Intake as the window does it (brenvik::scanImage). Returns the seconds taken, or -1.
[[nodiscard]] double intake(const QString &path);

// Diff runs through the real window, offscreen: chooses both images and the
// package path through the window's own dialogs and waits for its final
// message; rounds times, each after the core's run of the same images without
// and with a turn after every block. The best run's figures, the longest gap
// of any run.
struct WindowRun {
    bool ok = false;
    QString message;         // the final message box's text
    double seconds = 0;      // from the package path's choice to the final message
    double longestGapMs = 0; // the longest time without an event-loop turn, same span
    // What one empty event-loop turn adds to a run: the best of the core's runs
    // with turns less the best without, per block.
    double emptyTurnSeconds = 0;
    // The window's run less the core's run with turns just before it, the
    // median over the rounds: what the window costs beyond its turns, with
    // less of a shared machine's swings than the figure against the command line.
    double beyondCoreWithTurnsSeconds = 0;
    // What the log pane alone cost the run: its lines appended again in the
    // same window, at the run's pace (see paneSeconds in probes.cpp).
    double paneSeconds = 0;
};
[[nodiscard]] WindowRun windowDiff(const QString &newPath, const QString &oldPath, const QString &packagePath,
                                   const QString &blockSizeText, int rounds);

// The new image's intake through the real window, offscreen: chooses it in the
// window's dialog and waits until the click returns; seconds and the longest
// gap between event-loop turns span from the dialog's answer to that return.
[[nodiscard]] WindowRun windowIntake(const QString &imagePath);

} // namespace bench
