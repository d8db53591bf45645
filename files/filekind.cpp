#include "files/filekind.h"

#include "files/samefile.h"

#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brenvik {

namespace {

Status badRequest(const QString &message)
{
    return Status::failure(message, FailureKind::badRequest);
}

#if defined(Q_OS_UNIX)
// What a file of this mode is, for a message; empty for a regular file.
QString kindOfMode(mode_t mode)
{
    if (S_ISREG(mode)) {
        return QString();
    }
    if (S_ISDIR(mode)) {
        return coreText("a directory");
    }
    if (S_ISFIFO(mode)) {
        return coreText("a FIFO (named pipe)");
    }
    if (S_ISCHR(mode)) {
        return coreText("a character device");
    }
    if (S_ISBLK(mode)) {
        return coreText("a block device");
    }
    if (S_ISSOCK(mode)) {
        return coreText("a socket");
    }
    if (S_ISLNK(mode)) {
        return coreText("a symbolic link");
    }
    return coreText("not a regular file");
}
#endif

// What the file at path is when it is not a regular file; empty for a regular
// file and for a path that names nothing. Links are followed.
QString kindOfInput(const QString &path)
{
#if defined(Q_OS_UNIX)
    struct stat status {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return QString();
    }
    return kindOfMode(status.st_mode);
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isFile()) {
        return QString();
    }
    return info.isDir() ? coreText("a directory") : coreText("not a regular file");
#endif
}

Status wrongInputKind(const QString &path, const QString &description, const QString &kind)
{
    return badRequest(
        coreText("Cannot read \"%1\" as %2: it is %3. Name a regular file.").arg(path, description, kind));
}

} // namespace

Status checkNameEncodable(const QString &path)
{
    if (!path.contains(QChar(QChar::ReplacementCharacter))) {
        return Status::success();
    }
    return badRequest(
        coreText("The name \"%1\" holds bytes that are not valid in this system's text encoding "
                 "(shown as \"%2\"), so it would name another file. Rename the file to a name in "
                 "the system's encoding.")
            .arg(path, QString(QChar(QChar::ReplacementCharacter))));
}

Status checkInputKind(const QString &path, const QString &description)
{
    const QString kind = kindOfInput(path);
    return kind.isEmpty() ? Status::success() : wrongInputKind(path, description, kind);
}

Status openInputFile(QFile &file, const QString &description, QIODevice::OpenMode extraMode)
{
    const QString path = file.fileName();
    Status status = checkNameEncodable(path);
    if (!status.ok()) {
        return status;
    }
    const auto cannotOpen = [&](const QString &reason) {
        return Status::failure(
            coreText("Cannot open %1 \"%2\" for reading: %3.").arg(description, path, reason));
    };
#if defined(Q_OS_UNIX)
    // A device is refused by what its name shows, before it is opened: opening
    // one can act on it (a serial port's lines change as it opens).
    struct stat nameStatus {
    };
    if (::stat(QFile::encodeName(path).constData(), &nameStatus) == 0
        && (S_ISCHR(nameStatus.st_mode) || S_ISBLK(nameStatus.st_mode))) {
        return wrongInputKind(path, description, kindOfMode(nameStatus.st_mode));
    }
    // Opened without waiting and never as a terminal, then its kind is read
    // again from the open handle: a file replaced since the check by name
    // could be a FIFO, whose open would block, or a device.
    const int handle =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (handle < 0) {
        return cannotOpen(qt_error_string(errno));
    }
    struct stat openStatus {
    };
    if (::fstat(handle, &openStatus) != 0) {
        status = cannotOpen(qt_error_string(errno));
    } else if (!S_ISREG(openStatus.st_mode)) {
        status = wrongInputKind(path, description, kindOfMode(openStatus.st_mode));
    } else if (::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK) != 0) {
        status = cannotOpen(qt_error_string(errno));
    }
    if (!status.ok()) {
        ::close(handle);
        return status;
    }
    if (!file.open(handle, QIODevice::ReadOnly | extraMode, QFileDevice::AutoCloseHandle)) {
        ::close(handle);
        return cannotOpen(file.errorString());
    }
    return Status::success();
#else
    status = checkInputKind(path, description);
    if (!status.ok()) {
        return status;
    }
    if (!file.open(QIODevice::ReadOnly | extraMode)) {
        return cannotOpen(file.errorString());
    }
    return Status::success();
#endif
}

Status checkOutputTarget(const QString &path, const QString &description)
{
    if (path.isEmpty()) {
        return badRequest(coreText("No file was named as %1.").arg(description));
    }
    Status status = checkNameEncodable(path);
    if (!status.ok()) {
        return status;
    }
    const QFileInfo info(path);
    if (info.isSymLink()) {
        return badRequest(coreText("Cannot write \"%1\" as %2: it is a symbolic link (to \"%3\"). Brenvik "
                                   "never writes through a link nor replaces one: name the file itself.")
                              .arg(path, description, info.symLinkTarget()));
    }
#if defined(Q_OS_UNIX)
    struct stat linkStatus {
    };
    if (::lstat(QFile::encodeName(path).constData(), &linkStatus) != 0) {
        // Nothing there yet (or a folder that cannot be read, which creating
        // the file will report).
        return Status::success();
    }
    const QString kind = kindOfMode(linkStatus.st_mode);
#else
    // Not a link, so following one changes nothing.
    const QString kind = kindOfInput(path);
#endif
    if (!kind.isEmpty()) {
        return badRequest(
            coreText("Cannot write \"%1\" as %2: it is %3. Name a regular file or a new "
                     "name: the output is written to a file of its own and then moved into place.")
                .arg(path, description, kind));
    }
    return Status::success();
}

Status checkOutputApart(const QString &outputPath, const QString &outputDescription, const QString &otherPath,
                        const QString &otherDescription)
{
    if (otherPath.isEmpty()) {
        return Status::success();
    }
    // Compared as the system resolves them: through a linked folder, or a ".."
    // after a link, two spellings can name one file that exists in neither yet.
    const bool samePath = resolvedPath(outputPath) == resolvedPath(otherPath);
    if (!samePath && !sameFile(outputPath, otherPath)) {
        return Status::success();
    }
    return badRequest(coreText("Cannot write \"%1\" as %2: it names the same file as %3 (\"%4\"). Choose "
                               "another name for %2.")
                          .arg(outputPath, outputDescription, otherDescription, otherPath));
}

} // namespace brenvik
