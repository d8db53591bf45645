#include "files/outputfile.h"

#include "files/blockfile.h"
#include "files/filekind.h"
#include "files/samefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cerrno>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace brenvik {

namespace {

// Gathered before each write to the system.
constexpr auto pendingLimit = static_cast<std::size_t>(ioChunkSize);

// Attempts at a temporary name before giving up: each is new with near certainty.
constexpr int temporaryNameAttempts = 16;

// Longest file name most file systems take, in bytes.
constexpr int maxFileNameBytes = 255;

// A name for the temporary file of target, in its folder, that no file has yet
// with near certainty: the target's name, a random part and ".tmp".
QString temporaryNameFor(const QString &targetPath)
{
    const QFileInfo target(targetPath);
    const QString random = QStringLiteral(".brenvik-%1.tmp")
                               .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    QString base = target.fileName();
    while (!base.isEmpty() && QFile::encodeName(base + random).size() > maxFileNameBytes) {
        base.chop(1);
    }
    return target.absolutePath() + QLatin1Char('/') + base + random;
}

// Drops the cached pages of a synced file, so that the next read of it comes
// from storage; a hint the system may ignore, so its outcome is not checked.
void dropCachedPages(QFile &file)
{
#if defined(Q_OS_LINUX)
    (void)::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_DONTNEED);
#else
    Q_UNUSED(file)
#endif
}

bool syncToStorage(QFile &file)
{
#if defined(Q_OS_WIN)
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Replaces the file at target by the one at source in one step.
bool moveOver(const QString &source, const QString &target)
{
#if defined(Q_OS_WIN)
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(source).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
           != 0;
#else
    return std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0;
#endif
}

// Syncs the folder that holds path, so that a file moved into it stays there
// after a power cut. Systems that cannot sync a folder are not a failure.
bool syncFolderOf(const QString &path)
{
#if defined(Q_OS_WIN)
    Q_UNUSED(path)
    return true; // MOVEFILE_WRITE_THROUGH has made the move last
#else
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL || errno == EROFS;
    ::close(folder);
    return synced;
#endif
}

QString namedOutputs(const std::vector<OutputFile *> &outputs, std::size_t begin, std::size_t end)
{
    QStringList names;
    for (std::size_t index = begin; index < end; ++index) {
        names.append(
            QStringLiteral("%1 \"%2\"").arg(outputs[index]->description(), outputs[index]->targetPath()));
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

OutputFile::OutputFile(const QString &targetPath, const QString &description)
    : m_targetPath(targetPath), m_description(description)
{
}

OutputFile::~OutputFile()
{
    discard();
}

Status OutputFile::failure(const QString &reason) const
{
    return Status::failure(
        coreText("Cannot write \"%1\" as %2: %3. The earlier file at that path, if any, is "
                 "unchanged.")
            .arg(m_targetPath, m_description, reason));
}

Status OutputFile::open()
{
    const Status target = checkOutputTarget(m_targetPath, m_description);
    if (!target.ok()) {
        return target;
    }
    m_resolvedTarget = resolvedPath(m_targetPath);
    const QFileInfo existing(m_resolvedTarget);
    if (existing.exists() && !existing.isWritable()) {
        return failure(coreText("the file is read-only"));
    }
    return createTemporaryFile();
}

Status OutputFile::createTemporaryFile()
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const QString candidate = temporaryNameFor(m_resolvedTarget);
        m_file.setFileName(candidate);
        // NewOnly never opens a file that is there already, not even through a link.
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_temporaryPath = candidate;
            if (QFileInfo::exists(m_resolvedTarget)) {
                // The new file replaces the old one, so it keeps its permissions.
                QFile::setPermissions(m_temporaryPath, QFile::permissions(m_resolvedTarget));
            }
            return Status::success();
        }
        const QFileInfo taken(candidate);
        if (!taken.exists() && !taken.isSymLink()) {
            break;
        }
    }
    return failure(coreText("no file can be created beside it (%1)").arg(m_file.errorString()));
}

Status OutputFile::writePending()
{
    if (m_pending.empty()) {
        return Status::success();
    }
    const bool written = writeFully(m_file, m_pending.data(), static_cast<qint64>(m_pending.size()));
    m_pending.clear();
    return written ? Status::success() : failure(m_file.errorString());
}

Status OutputFile::write(const void *data, qint64 length)
{
    const auto bytes = static_cast<const char *>(data);
    const auto size = static_cast<std::size_t>(length);
    if (m_pending.size() + size > pendingLimit) {
        const Status status = writePending();
        if (!status.ok()) {
            return status;
        }
    }
    if (size >= pendingLimit) {
        return writeFully(m_file, bytes, length) ? Status::success() : failure(m_file.errorString());
    }
    if (m_pending.capacity() < pendingLimit) {
        m_pending.reserve(pendingLimit);
    }
    m_pending.insert(m_pending.end(), bytes, bytes + size);
    return Status::success();
}

Status OutputFile::overwrite(qint64 position, const void *data, qint64 length)
{
    Status status = writePending();
    if (!status.ok()) {
        return status;
    }
    const qint64 end = m_file.pos();
    if (!m_file.seek(position) || !writeFully(m_file, static_cast<const char *>(data), length)
        || !m_file.seek(end)) {
        return failure(m_file.errorString());
    }
    return Status::success();
}

Status OutputFile::finish()
{
    const Status status = writePending();
    if (!status.ok()) {
        return status;
    }
    if (!syncToStorage(m_file)) {
        return failure(coreText("it could not be synced to storage (%1)").arg(qt_error_string(errno)));
    }
    dropCachedPages(m_file);
    m_file.close();
    return Status::success();
}

Status OutputFile::replaceTarget()
{
    // The target may have become a link or a device since open().
    Status status = checkOutputTarget(m_resolvedTarget, m_description);
    if (status.ok() && !moveOver(m_temporaryPath, m_resolvedTarget)) {
        status = failure(
            coreText("the finished file cannot be moved into place (%1)").arg(qt_error_string(errno)));
    }
    if (!status.ok()) {
        discard();
        return status;
    }
    m_replaced = true;
    if (!syncFolderOf(m_resolvedTarget)) {
        return Status::failure(
            coreText("\"%1\" has been written whole, but its folder could not be synced (%2): "
                     "after a power cut the earlier file may be back.")
                .arg(m_targetPath, qt_error_string(errno)));
    }
    return Status::success();
}

void OutputFile::discard()
{
    if (m_file.isOpen()) {
        m_file.close();
    }
    m_pending.clear();
    if (!m_replaced && !m_temporaryPath.isEmpty()) {
        QFile::remove(m_temporaryPath);
    }
    m_temporaryPath.clear();
}

Status replaceTargets(const std::vector<OutputFile *> &outputs)
{
    for (std::size_t index = 0; index < outputs.size(); ++index) {
        const Status replaced = outputs[index]->replaceTarget();
        if (replaced.ok()) {
            continue;
        }
        if (index == 0) {
            return replaced;
        }
        return Status::failure(
            coreText("%1 Already replaced, and new: %2. Not replaced, as they were before: "
                     "%3. They no longer belong together.")
                .arg(replaced.message(), namedOutputs(outputs, 0, index),
                     namedOutputs(outputs, index, outputs.size())),
            replaced.kind());
    }
    return Status::success();
}

} // namespace brenvik
