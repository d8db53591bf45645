#pragma once

#include "common/status.h"

#include <QFile>
#include <QString>

#include <vector>

namespace brenvik {

// What an output may do to the file at its target path.
enum class TargetRule {
    // Replace it, keeping its permissions, or create it (packages, images,
    // manifests, signatures).
    replace,
    // Create it; a file that is there already is refused, never replaced
    // (public keys).
    createOnly,
    // Create it, readable and writable by its owner alone from the moment it
    // exists; a file that is there already is refused, and the bytes written
    // are never gathered in memory of the writer's own (secret keys).
    createPrivate,
};

// One file a command writes (a package, an applied image, a manifest), made
// whole beside its target and moved over it only once it is complete, synced
// and checked; until then the target is exactly as it was, and on any failure
// the temporary file goes. The temporary file has a name of its own that no
// other file has, so two runs never meet there, and nothing but it and the
// target is ever created or removed.
class OutputFile
{
public:
    // description names the output in messages, e.g. "the package".
    OutputFile(const QString &targetPath, const QString &description, TargetRule rule = TargetRule::replace);
    // Removes the temporary file unless it has replaced the target.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the target (see checkOutputTarget) and that an existing target may
    // be written (under createOnly and createPrivate: that there is none, else
    // a bad request), then creates the temporary file beside it.
    [[nodiscard]] Status open();

    // Appends length bytes. Fails, naming the target and the system's reason.
    [[nodiscard]] Status write(const void *data, qint64 length);

    // Writes length bytes at position over bytes written before, for a field
    // that is known only at the end.
    [[nodiscard]] Status overwrite(qint64 position, const void *data, qint64 length);

    // Writes out what is pending, syncs the file to storage and closes it: a
    // failed write, flush or sync is a failure. Its cached pages are dropped
    // where the system allows it (Linux), so that reading the temporary file
    // back reads what storage holds.
    [[nodiscard]] Status finish();

    // Writes length bytes as the whole file, finishes it, and reads it back
    // from storage: it must hold exactly those bytes. The file then waits to
    // replace its target.
    [[nodiscard]] Status writeWholeAndReadBack(const void *data, qint64 length);

    // Moves the finished file over its target, after checking the target again
    // (a regular file or nothing; nothing under createOnly and createPrivate,
    // where a file that has appeared meanwhile is left as it is), and syncs the
    // folder so that the move lasts.
    [[nodiscard]] Status replaceTarget();

    // Removes the temporary file, when there is one.
    void discard();

    const QString &targetPath() const { return m_targetPath; }
    const QString &temporaryPath() const { return m_temporaryPath; }
    const QString &description() const { return m_description; }

private:
    [[nodiscard]] Status createTemporaryFile();
    [[nodiscard]] Status refuseExistingTarget(const QString &path) const;
    [[nodiscard]] Status readBackEquals(const char *expected, qint64 length);
    [[nodiscard]] Status moveIntoPlace();
    [[nodiscard]] Status writePending();
    [[nodiscard]] Status failure(const QString &reason) const;

    QString m_targetPath;
    // The target as the system resolves it (see resolvedPath): the temporary
    // file is made, moved and synced in the folder the target really is in.
    QString m_resolvedTarget;
    QString m_description;
    TargetRule m_rule;
    QString m_temporaryPath;
    QFile m_file;
    // Bytes written but not yet handed to the system: one call per small
    // record would cost more than the bytes.
    std::vector<char> m_pending;
    bool m_replaced = false;
};

// Moves finished outputs over their targets, in order. When one cannot be
// moved, the outputs before it are already in place: the failure says which
// files are new and which are as they were.
[[nodiscard]] Status replaceTargets(const std::vector<OutputFile *> &outputs);

} // namespace brenvik
