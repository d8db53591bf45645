#pragma once

#include "blocks/packageheader.h"
#include "blocks/record.h"
#include "common/status.h"
#include "files/imagereader.h"
#include "image/headerwords.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace brenvik {

// What became of bytes 372 to 383 when the records were laid over the old
// image. The record at offset 0 carries them as 0xFF.
enum class HeaderWordsOutcome {
    // No record carries them: they are the old image's, and the image's CRC
    // confirms them.
    asLaid,
    // The record at offset 0 carries other bytes than 0xFF there (a package
    // made by hand; this tool never makes one): they are laid like every other
    // byte, and the image's CRC confirms them.
    carried,
    // The header shows that the new image had valid header words (ui_crc is not
    // file_crc), so they were rebuilt from nFileLen and ui_crc; the CRC confirms them.
    restored,
    // Left as 0xFF, and the image's CRC confirms that the new image held 0xFF there.
    confirmedBlank,
    // Left as 0xFF, and the header does not tell what the new image held there,
    // so the image's CRC could not be checked against file_crc.
    unconfirmed,
};

// What a package gives when it is laid over an old image.
struct RebuildOutcome {
    PackageHeader header;
    HeaderWordsOutcome headerWords = HeaderWordsOutcome::asLaid;
    // The CRC of the image as rebuilt.
    quint32 crc = 0;
};

// A failure of kind invalidPackage: the package does not give the image it should.
[[nodiscard]] Status imageMismatch(const QString &message);

// The one sentence for an image whose bytes 372 to 383 a package does not
// carry: "equals <newImage> except bytes 372 to 383, which the package does
// not carry and which stay 0xFF on the device".
[[nodiscard]] QString headerWordsNotCarriedText(const QString &newImage);

// Receives the image a package rebuilds, every byte once, in order.
class OverlaySink
{
public:
    virtual ~OverlaySink() = default;
    // Before the first byte: the package's header, once the reader has checked it.
    [[nodiscard]] virtual Status open(const PackageHeader &header)
    {
        (void)header;
        return Status::success();
    }
    // length bytes of the rebuilt image at offset; fromRecord tells whether a
    // record carries them, else they are the old image's.
    [[nodiscard]] virtual Status take(qint64 offset, const uchar *bytes, qint64 length, bool fromRecord) = 0;
    // After the last byte, before the overlay judges the result's CRC.
    [[nodiscard]] virtual Status finished() { return Status::success(); }
};

// Lays the records of a package over the old image in order, as a device does:
// cut or extended to the new image's length, the header words of the record
// at offset 0 restored where the header defines them. Every byte of the result
// passes once, in order, to the CRC and to each sink. Feed it the records of
// a PackageReader (record()), then call finish().
class Overlay
{
public:
    Overlay(const QString &oldPath, std::vector<OverlaySink *> sinks, const StopCheck &stopRequested = {});

    // Opens the sinks and the old image for a package with this header.
    [[nodiscard]] Status open(const PackageHeader &header);
    [[nodiscard]] Status record(const RecordHeader &record, const uchar *data);
    // Lays the old image's bytes after the last record, up to the new image's
    // length, and tells what was rebuilt. Unless bytes 372 to 383 are left
    // unconfirmed, the result's CRC must be file_crc: else the old image is not
    // the one the package was made from (an invalid-package failure).
    [[nodiscard]] Result<RebuildOutcome> finish();

private:
    // The bytes from the current position to end are carried by no record,
    // so they are the old image's, which must hold them.
    [[nodiscard]] Status layOldImage(qint64 end);
    [[nodiscard]] Status deliver(qint64 offset, const uchar *bytes, qint64 length, bool fromRecord);

    ImageReader m_old;
    std::vector<OverlaySink *> m_sinks;
    StopCheck m_stopRequested;
    PackageHeader m_header;
    std::optional<std::array<uchar, headerWordsSize>> m_restoredWords;
    qint64 m_oldLength = 0;
    qint64 m_position = 0;
    quint32 m_crc = 0;
    // The record at offset 0 covers bytes 372 on, and whether they are all 0xFF in it.
    bool m_wordsInFirstRecord = false;
    bool m_blankedWordsCarried = false;
    std::vector<uchar> m_buffer;
};

} // namespace brenvik
