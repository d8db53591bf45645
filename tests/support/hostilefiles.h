#pragma once

#include <QMetaType>
#include <QString>

#include <sys/resource.h>

// Files that are not what a tool expects, made for real in a test's folder,
// and a disk that fills up.
namespace hostilefiles {

enum class Kind {
    directory,
    fifo,
    characterDevice, // the same device as /dev/null, made with mknod: needs root
    socket,
    linkToFile,   // a symbolic link to linkTarget, which exists
    danglingLink, // a symbolic link to linkTarget, which does not exist
};

// Makes a node of the kind at path. Returns an empty text, or why it cannot be
// made here (for QSKIP), e.g. mknod without root.
QString make(Kind kind, const QString &path, const QString &linkTarget = QString());

// What is at path, without following a link: "missing", "file", "link", "directory" or "special".
QString typeAt(const QString &path);

// Lets writes fail with "File too large" beyond a file size, for this process
// only (SIGXFSZ ignored), and restores the earlier limit when it goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isSet() const { return m_set; }

private:
    rlimit m_before{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_set = false;
};

} // namespace hostilefiles

Q_DECLARE_METATYPE(hostilefiles::Kind)
