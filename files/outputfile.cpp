#include "files/outputfile.h"

#include "files/blockfile.h"
#include "files/filekind.h"
#include "files/samefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

// Read at a time when a finished file is compared with what was written.
constexpr std::size_t readBackChunkSize = 4096;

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

// Creates a new file at path and opens it for writing, failing when anything
// is there already (a link is not followed). With ownerOnly, only its owner
// may read or write it from the moment it exists, where the system has
// permission bits. Sets reason when it fails.
bool createNewFile(QFile &file, const QString &path, bool ownerOnly, QString *reason)
{
    file.setFileName(path);
#if defined(Q_OS_UNIX)
    const int handle = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              ownerOnly ? 0600 : 0666);
    if (handle < 0) {
        *reason = qt_error_string(errno);
        return false;
    }
    if (!file.open(handle, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *reason = file.errorString();
        ::close(handle);
        QFile::remove(path);
        return false;
    }
    return true;
#else
    Q_UNUSED(ownerOnly)
    // NewOnly never opens a file that is there already, not even through a link.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *reason = file.errorString();
        return false;
    }
    return true;
#endif
}

// Gives the file at source the name target only while nothing has that name,
// in one step; false when something has it or the move fails.
bool moveToNewName(const QString &source, const QString &target)
{
#if defined(Q_OS_WIN)
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(source).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
                         MOVEFILE_WRITE_THROUGH)
           != 0;
#else
    // rename() would replace a file made meanwhile; a second name is given
    // only where there is none, and then the temporary name goes.
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
        return false;
    }
    (void)::unlink(QFile::encodeName(source).constData());
    return true;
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

OutputFile::OutputFile(const QString &targetPath, const QString &description, TargetRule rule)
    : m_targetPath(targetPath), m_description(description), m_rule(rule)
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
    if (existing.exists() && m_rule != TargetRule::replace) {
        return refuseExistingTarget(m_targetPath);
    }
    if (existing.exists() && !existing.isWritable()) {
        return failure(coreText("the file is read-only"));
    }
    return createTemporaryFile();
}

Status OutputFile::refuseExistingTarget(const QString &path) const
{
    return Status::failure(coreText("Cannot write \"%1\" as %2: a file is there already, and %2 is only "
                                    "ever written as a new file. Move that file away or name a new file.")
                               .arg(path, m_description),
                           FailureKind::badRequest);
}

Status OutputFile::createTemporaryFile()
{
    QString reason;
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const QString candidate = temporaryNameFor(m_resolvedTarget);
        if (createNewFile(m_file, candidate, m_rule == TargetRule::createPrivate, &reason)) {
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
    return failure(coreText("no file can be created beside it (%1)").arg(reason));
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
    if (m_rule == TargetRule::createPrivate) {
        return writeFully(m_file, bytes, length) ? Status::success() : failure(m_file.errorString());
    }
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
        // qt_error_string() reads the reason where the system leaves it: errno,
        // or on Windows GetLastError() (_commit sets errno to EBADF alone).
        return failure(coreText("it could not be synced to storage (%1)").arg(qt_error_string()));
    }
    dropCachedPages(m_file);
    m_file.close();
    return Status::success();
}

Status OutputFile::writeWholeAndReadBack(const void *data, qint64 length)
{
    Status status = write(data, length);
    if (status.ok()) {
        status = finish();
    }
    if (status.ok()) {
        status = readBackEquals(static_cast<const char *>(data), length);
    }
    return status;
}

Status OutputFile::readBackEquals(const char *expected, qint64 length)
{
    QFile file(m_temporaryPath);
    // Unbuffered: the bytes are read into the chunk below and nowhere else.
    const Status opened = openInputFile(file, m_description, QIODevice::Unbuffered);
    if (!opened.ok()) {
        return opened;
    }
    std::array<char, readBackChunkSize> chunk{};
    bool same = file.size() == length;
    for (qint64 done = 0; same && done < length;) {
        const qint64 got = file.read(chunk.data(), std::min<qint64>(chunk.size(), length - done));
        same = got > 0 && std::memcmp(chunk.data(), expected + done, static_cast<std::size_t>(got)) == 0;
        done += got;
    }
    sodium_memzero(chunk.data(), chunk.size());
    if (!same) {
        return Status::failure(coreText("The file written as %1 read back from storage is not what was "
                                        "written, so it did not replace \"%2\".")
                                   .arg(m_description, m_targetPath));
    }
    return Status::success();
}

Status OutputFile::moveIntoPlace()
{
    const bool moved = m_rule == TargetRule::replace ? moveOver(m_temporaryPath, m_resolvedTarget)
                                                     : moveToNewName(m_temporaryPath, m_resolvedTarget);
    if (moved) {
        return Status::success();
    }
    // Read before anything else can change it: errno after rename() or link(),
    // GetLastError() after MoveFileExW, which leaves errno as it was.
    const QString reason = qt_error_string();
    const QFileInfo target(m_resolvedTarget);
    if (m_rule != TargetRule::replace && (target.exists() || target.isSymLink())) {
        return refuseExistingTarget(m_targetPath);
    }
    return failure(coreText("the finished file cannot be moved into place (%1)").arg(reason));
}

Status OutputFile::replaceTarget()
{
    // The target may have become a link or a device since open().
    Status status = checkOutputTarget(m_resolvedTarget, m_description);
    if (status.ok()) {
        status = moveIntoPlace();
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
