#pragma once

#include <QString>

#include <vector>

// The delta kind's figures: package sizes, encoding time and peak memory of
// brenvik-cli against bsdiff on real image pairs, beside other peers.
namespace bench {

// A folder of image pairs (see findImagePairs) and the name its total goes by.
struct PairFolder {
    QString label;
    QString path;
};

struct DeltaBenchSetup {
    QString cli;
    // Where the packages, patches and applied images go.
    QString scratch;
    // Timed runs per figure, after a warm-up run.
    int repeats = 3;
    std::vector<PairFolder> folders;
};

// Measures every pair of every folder, each command a process of its own,
// and prints one table of them with a total per folder, then each goal met
// or not. Returns false when a peer program is missing or a pair could not
// be measured.
[[nodiscard]] bool runDeltaFigures(const DeltaBenchSetup &setup);

} // namespace bench
