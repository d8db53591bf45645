/*
 * Builds file-system nodes of a requested kind at a path and reports each failure as text rather
 * than failing the test. It also reports what lstat finds at a path without following links, and
 * lowers this process's file size limit for as long as a FileSizeLimit object lives. Failure texts
 * come from systemReason, which reads errno, so each one is built straight after the call that
 * failed.
 */
#include "support/hostilefiles.h"

#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace hostilefiles {

namespace {

QString systemReason(const char *what)
{
    // Reads errno at the moment it is called, so it must run before any other call that could
    // change errno.
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

QString makeSocket(const QByteArray &path)
{
    sockaddr_un address{};
    // Rejects names that would fill sun_path, so at least one zero byte of the zeroed address
    // always follows the copied name.
    if (path.size() >= static_cast<int>(sizeof(address.sun_path))) {
        return QStringLiteral("socket path too long");
    }
    const int handle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (handle < 0) {
        return systemReason("socket");
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const bool bound = ::bind(handle, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    // The bind error text is built before close, which could overwrite errno; a bound node stays
    // on disk after its handle is closed.
    const QString reason = bound ? QString() : systemReason("bind");
    ::close(handle);
    return reason;
}

} // namespace

QString make(Kind kind, const QString &path, const QString &linkTarget)
{
    const QByteArray name = QFile::encodeName(path);
    switch (kind) {
    case Kind::directory:
        // QDir::mkdir gives no errno, so this case has a fixed text.
        return QDir().mkdir(path) ? QString() : QStringLiteral("mkdir failed");
    case Kind::fifo:
        return ::mkfifo(name.constData(), 0644) == 0 ? QString() : systemReason("mkfifo");
    case Kind::characterDevice:
        return ::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0
                   ? QString()
                   : systemReason("mknod (needs root)");
    case Kind::socket:
        return makeSocket(name);
    case Kind::linkToFile:
    case Kind::danglingLink:
        // Both link kinds make the same call: symlink does not check its target, so the caller
        // decides which kind results by whether linkTarget exists.
        return ::symlink(QFile::encodeName(linkTarget).constData(), name.constData()) == 0
                   ? QString()
                   : systemReason("symlink");
    }
    return QStringLiteral("unknown kind");
}

QString typeAt(const QString &path)
{
    struct stat status {
    };
    // Any lstat failure, including one for lack of permission, is reported as "missing"; fifos,
    // sockets and devices all fall through to "special".
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return QStringLiteral("missing");
    }
    if (S_ISREG(status.st_mode)) {
        return QStringLiteral("file");
    }
    if (S_ISLNK(status.st_mode)) {
        return QStringLiteral("link");
    }
    if (S_ISDIR(status.st_mode)) {
        return QStringLiteral("directory");
    }
    return QStringLiteral("special");
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    // SIGXFSZ is ignored before the limit drops, so a write past the limit fails with EFBIG
    // instead of the signal ending the process.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_before;
    limit.rlim_cur = bytes;
    // Only the soft limit changes; a value above the hard limit makes setrlimit fail, which
    // isSet() then reports.
    m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_previousHandler);
}

} // namespace hostilefiles
