#pragma once

#include <QString>

namespace brenvik {

// True when both paths name one existing file, however they are spelled
// (relative or absolute, through links, or as hard links of one file).
[[nodiscard]] bool sameFile(const QString &first, const QString &second);

} // namespace brenvik
