#pragma once

#include "delta/deltapackage.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace brenvik::delta {

// The mode as reports and manifests name it: "inPlace" or "twoSlots".
[[nodiscard]] QString deltaModeName(DeltaMode mode);

// The RAM a decoder needs besides its own few dozen bytes: the model and the
// window, and in stream mode the relocation map.
[[nodiscard]] qint64 decoderBytes(const DeltaHeader &header, bool stream);

// What a device needs for the package, in one line: the mode, the erase unit,
// the scratch units and the decoder's RAM, stored and streamed.
[[nodiscard]] QString deviceNeedsText(const DeltaHeader &header);

// What a package holds, a line each, as brenvik-cli inspect prints them: the
// old and the new image, what a device needs, the relocation, the segments.
[[nodiscard]] QStringList deltaHeaderLines(const DeltaPackage &package);

// One segment as brenvik-cli inspect prints it: the output range it rebuilds,
// its CRC, its coded length and whether it saves its own unit.
[[nodiscard]] QString deltaSegmentLine(const DeltaPackage &package, const DeltaSegment &segment);

} // namespace brenvik::delta
