/*
 * Walks root and every folder below it, keeps each folder holding both an old.bin and a new.bin as
 * a pair named by its path relative to root, and returns the pairs sorted by that name, so runs
 * list them in the same order.
 */
#include "imagepairs.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace bench {

std::vector<ImagePair> findImagePairs(const QString &root)
{
    const QDir rootDir(QFileInfo(root).absoluteFilePath());
    std::vector<ImagePair> pairs;
    // Root is listed by hand because the iterator yields only the folders beneath it, and a pair
    // may sit directly in root.
    QStringList folders{rootDir.path()};
    for (QDirIterator below(rootDir.path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
         below.hasNext();) {
        folders.append(below.next());
    }
    for (const QString &folder : folders) {
        const QDir dir(folder);
        if (QFileInfo(dir.filePath(QStringLiteral("old.bin"))).isFile()
            && QFileInfo(dir.filePath(QStringLiteral("new.bin"))).isFile()) {
            pairs.push_back({rootDir.relativeFilePath(folder), dir.filePath(QStringLiteral("old.bin")),
                             dir.filePath(QStringLiteral("new.bin"))});
        }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const ImagePair &a, const ImagePair &b) { return a.name < b.name; });
    return pairs;
}

} // namespace bench
