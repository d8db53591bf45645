#pragma once

#include <QString>

#include <vector>

// The image pairs of a folder, for the delta kind's figures.
namespace bench {

struct ImagePair {
    // The folder's path below the searched folder, e.g. "SERIES/BOARD".
    QString name;
    QString oldPath;
    QString newPath;
};

// Every folder at or below root that holds an old.bin and a new.bin, in
// order of name: a corpus laid out as ROOT/SERIES/BOARD/{old,new}.bin, or a
// build's Thumb pairs as ROOT/NAME/{old,new}.bin. None when root does not exist.
[[nodiscard]] std::vector<ImagePair> findImagePairs(const QString &root);

} // namespace bench
