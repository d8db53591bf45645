#pragma once

#include "common/status.h"
#include "files/outputfile.h"

#include <QString>

namespace brenvik {

// The steps an apply of either kind shares around its rebuild. The first opens
// output once it is known to name neither the package nor the old image; the
// second finishes it, reads it back, checks that it holds length bytes with
// this CRC and lets it replace its target, unless stopRequested says to stop.
[[nodiscard]] Status openAppliedImage(OutputFile &output, const QString &packagePath, const QString &oldPath);
[[nodiscard]] Status finishAppliedImage(OutputFile &output, qint64 length, quint32 crc,
                                        const StopCheck &stopRequested);

} // namespace brenvik
