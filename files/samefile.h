#pragma once

#include <QString>

#include <optional>

namespace brenvik {

// True when both paths name one existing file, however they are spelled
// (relative or absolute, through links, or as hard links of one file).
[[nodiscard]] bool sameFile(const QString &first, const QString &second);

// path as the system resolves it when it opens or creates the file: its
// folder with every link and ".." followed in order (so "link/../x" is beside
// the link's target, not beside the link), then its own name, unresolved. For
// a folder that does not exist, the absolute path with "." and ".." taken out
// by their text.
[[nodiscard]] QString resolvedPath(const QString &path);

// Which file a path names and the state it is in: it differs after the file
// was replaced by another, resized or written to. Device and node are 0 where
// the system does not tell them.
struct FileStamp {
    quint64 device = 0;
    quint64 node = 0;
    qint64 size = 0;
    qint64 modifiedMs = 0;
    bool operator==(const FileStamp &other) const
    {
        return device == other.device && node == other.node && size == other.size
               && modifiedMs == other.modifiedMs;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of the file at path; none when it does not exist.
[[nodiscard]] std::optional<FileStamp> fileStamp(const QString &path);

} // namespace brenvik
