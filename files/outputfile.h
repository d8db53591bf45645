#pragma once

#include "common/status.h"

#include <QFile>
#include <QString>

#include <vector>

namespace brenvik {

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
    OutputFile(const QString &targetPath, const QString &description);
    // Removes the temporary file unless it has replaced the target.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the target (see checkOutputTarget) and that an existing target may
    // be written, then creates the temporary file beside it.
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

    // Moves the finished file over its target, after checking the target again
    // (a regular file or nothing), and syncs the folder so that the move lasts.
    [[nodiscard]] Status replaceTarget();

    // Removes the temporary file, when there is one.
    void discard();

    const QString &targetPath() const { return m_targetPath; }
    const QString &temporaryPath() const { return m_temporaryPath; }
    const QString &description() const { return m_description; }

private:
    [[nodiscard]] Status createTemporaryFile();
    [[nodiscard]] Status writePending();
    [[nodiscard]] Status failure(const QString &reason) const;

    QString m_targetPath;
    // The target as the system resolves it (see resolvedPath): the temporary
    // file is made, moved and synced in the folder the target really is in.
    QString m_resolvedTarget;
    QString m_description;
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
