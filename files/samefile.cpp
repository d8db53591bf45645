/*
 * Answers three questions about paths, with no shared state and no call order: whether two name
 * one file, where a path really lands, and a stamp of a file's state. sameFile compares device and
 * inode numbers on Unix, and QFileInfo equality elsewhere. resolvedPath splits off the last name
 * and resolves only the folder, falling back to QFileInfo's absolute path. fileStamp records size,
 * modification time and, on Unix, device and inode.
 */
#include "files/samefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#endif

namespace brenvik {

bool sameFile(const QString &first, const QString &second)
{
    // An empty path names no file, so it is never the same as anything.
    if (first.isEmpty() || second.isEmpty()) {
        return false;
    }
#if defined(Q_OS_UNIX)
    // Device and inode numbers also catch hard links, which share no path.
    struct stat firstStat {
    };
    struct stat secondStat {
    };
    if (::stat(QFile::encodeName(first).constData(), &firstStat) != 0
        || ::stat(QFile::encodeName(second).constData(), &secondStat) != 0) {
        // A path that stat cannot reach, such as a missing file, is never the same file.
        return false;
    }
    return firstStat.st_dev == secondStat.st_dev && firstStat.st_ino == secondStat.st_ino;
#else
    const QFileInfo firstInfo(first);
    const QFileInfo secondInfo(second);
    return firstInfo.exists() && secondInfo.exists() && firstInfo == secondInfo;
#endif
}

QString resolvedPath(const QString &path)
{
    const QString spelled = QDir::fromNativeSeparators(path);
    const int slash = spelled.lastIndexOf(QLatin1Char('/'));
    // With no slash, slash is -1 and the whole text is the name; "a/b/c" gives slash 3, name "c",
    // folder "a/b"; "/x" gives folder "/".
    const QString name = spelled.mid(slash + 1);
    const QString folder = slash < 0    ? QStringLiteral(".")
                           : slash == 0 ? QStringLiteral("/")
                                        : spelled.left(slash);
#if defined(Q_OS_UNIX)
    // realpath takes each part in turn, as the system does when it opens the file.
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(folder).constData(), resolved) != nullptr) {
        QString real = QFile::decodeName(resolved);
        // realpath of "/" already ends in a slash, so none is added twice.
        if (!real.endsWith(QLatin1Char('/'))) {
            real += QLatin1Char('/');
        }
        return real + name;
    }
#else
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (!real.isEmpty()) {
        return real + QLatin1Char('/') + name;
    }
#endif
    // Reached when the folder cannot be resolved, for example when it does not exist.
    return QFileInfo(path).absoluteFilePath();
}

std::optional<FileStamp> fileStamp(const QString &path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.size = info.size();
    stamp.modifiedMs = info.lastModified().toMSecsSinceEpoch();
#if defined(Q_OS_UNIX)
    // Device and inode numbers tell a file replaced by another of the same size and time.
    struct stat status {
    };
    // When stat fails, device and node stay 0.
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        stamp.device = static_cast<quint64>(status.st_dev);
        stamp.node = static_cast<quint64>(status.st_ino);
    }
#endif
    return stamp;
}

} // namespace brenvik
