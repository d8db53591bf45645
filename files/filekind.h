#pragma once

#include "common/status.h"

#include <QFile>
#include <QString>

namespace brenvik {

// Fails, as a bad request, for a name that holds U+FFFD: that is how a name
// whose bytes are not valid in the system's encoding arrives, and such a name
// would open or create another file than the one the user named.
[[nodiscard]] Status checkNameEncodable(const QString &path);

// Opens an input (an image or a package) for reading. It must be a regular
// file, or a link to one: a FIFO would wait for a writer, a device never ends,
// and a directory holds no bytes, so each is refused at once as a bad request,
// naming the file and what it is. Fails, naming the file and the system's
// reason, when it cannot be opened. description names it, e.g. "the new image".
[[nodiscard]] Status openInputFile(QFile &file, const QString &description,
                                   QIODevice::OpenMode extraMode = QIODevice::NotOpen);

// Fails, as a bad request, when the input at path exists and is not a regular
// file; a missing file passes (opening it will tell).
[[nodiscard]] Status checkInputKind(const QString &path, const QString &description);

// Checks that path may be written as an output: a regular file, or nothing yet.
// A symbolic link is refused, never followed or replaced, and so is anything
// else (a directory, a FIFO, a device, a socket) and a name the system's
// encoding cannot hold; each as a bad request naming the file and what it is.
[[nodiscard]] Status checkOutputTarget(const QString &path, const QString &description);

// Refuses, as a bad request, an output that names the same file as other,
// however either is spelled (relative or absolute, through links, or as hard
// links of one file), also when neither exists yet.
[[nodiscard]] Status checkOutputApart(const QString &outputPath, const QString &outputDescription,
                                      const QString &otherPath, const QString &otherDescription);

} // namespace brenvik
