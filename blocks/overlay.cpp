/*
 * Rebuilds the image a package gives by laying its records over the old image. open() takes the
 * checked header and opens the sinks, then the old image. record() is called once per record, in
 * order, and first lays the old image's bytes up to that record's offset. finish() lays the rest
 * up to nFileLen and judges the running CRC against file_crc. Every byte goes through deliver(),
 * which checks for a stop, updates the CRC and hands the bytes to each sink.
 */
#include "blocks/overlay.h"

#include "blocks/record.h"
#include "files/blockfile.h"
#include "image/crc.h"
#include "image/hextext.h"

#include <QtEndian>

#include <algorithm>

namespace brenvik {

namespace {

// Read unit for the old image's bytes between records.

// The header words a new image of this header had: present only when the
// header shows they were valid, as then they are nFileLen, ui_crc and its
// complement. The reader has checked that such an image holds them.
std::optional<std::array<uchar, headerWordsSize>> headerWordsFromHeader(const PackageHeader &header)
{
    // When ui_crc equals file_crc the header declares no header words of the image's own, so there
    // is nothing to restore.
    if (header.uiCrc == header.fileCrc) {
        return std::nullopt;
    }
    std::array<uchar, headerWordsSize> words{};
    // Three little-endian 32-bit words: the length at 0, ui_crc at 4 and its bitwise complement at
    // 8.
    qToLittleEndian<quint32>(header.nFileLen, words.data());
    qToLittleEndian<quint32>(header.uiCrc, words.data() + 4);
    qToLittleEndian<quint32>(~header.uiCrc, words.data() + 8);
    return words;
}

} // namespace

Status imageMismatch(const QString &message)
{
    return Status::failure(message, FailureKind::invalidPackage);
}

QString headerWordsNotCarriedText(const QString &newImage)
{
    return coreText(
               "equals %1 except bytes 372 to 383, which the package does not carry and which stay 0xFF on "
               "the device")
        .arg(newImage);
}

Overlay::Overlay(const QString &oldPath, std::vector<OverlaySink *> sinks, const StopCheck &stopRequested)
    : m_old(oldPath, coreText("the old image")), m_sinks(std::move(sinks)), m_stopRequested(stopRequested)
{
}

Status Overlay::open(const PackageHeader &header)
{
    m_header = header;
    m_restoredWords = headerWordsFromHeader(header);
    // The sinks open before the old image, so a sink's own finding, such as a new image of the
    // wrong length, is reported ahead of a failure to open the old image.
    for (OverlaySink *sink : m_sinks) {
        const Status opened = sink->open(header);
        if (!opened.ok()) {
            return opened;
        }
    }
    const Status opened = m_old.open();
    m_oldLength = m_old.size();
    return opened;
}

Status Overlay::record(const RecordHeader &record, const uchar *data)
{
    // Bytes from the previous record's end to this record's offset come from the old image first,
    // so the sinks still see the image strictly in order.
    const Status gap = layOldImage(record.offset);
    if (!gap.ok()) {
        return gap;
    }
    const uchar *bytes = data;
    if (record.offset == 0 && record.length > headerWordsOffset) {
        // The record at offset 0 carries the header words as 0xFF, unless it
        // was made otherwise; where the header gives them, they are restored.
        m_wordsInFirstRecord = true;
        m_blankedWordsCarried = headerWordsBlank(data, record.length);
        if (m_restoredWords) {
            m_buffer.assign(data, data + record.length);
            // Only the header-word bytes the record reaches are restored: with the words at 372 to
            // 383, a 380-byte record gets 8 of them and a 400-byte one all 12.
            const qint64 end = std::min<qint64>(record.length, headerWordsEnd);
            std::copy_n(m_restoredWords->begin(), end - headerWordsOffset,
                        m_buffer.begin() + headerWordsOffset);
            bytes = m_buffer.data();
        }
    }
    m_position = static_cast<qint64>(record.offset) + record.length;
    return deliver(record.offset, bytes, record.length, true);
}

Result<RebuildOutcome> Overlay::finish()
{
    const Status gap = layOldImage(m_header.nFileLen);
    if (!gap.ok()) {
        return gap;
    }
    for (OverlaySink *sink : m_sinks) {
        const Status finished = sink->finished();
        if (!finished.ok()) {
            return finished;
        }
    }
    RebuildOutcome outcome;
    outcome.header = m_header;
    outcome.crc = m_crc;
    // Restored words win over whatever the record held there, and only all-0xFF words are judged
    // by the CRC, so confirmedBlank already implies a matching CRC.
    outcome.headerWords = !m_wordsInFirstRecord       ? HeaderWordsOutcome::asLaid
                          : m_restoredWords           ? HeaderWordsOutcome::restored
                          : !m_blankedWordsCarried    ? HeaderWordsOutcome::carried
                          : m_crc == m_header.fileCrc ? HeaderWordsOutcome::confirmedBlank
                                                      : HeaderWordsOutcome::unconfirmed;
    // The CRC failure can thus come only from asLaid, carried or restored; unconfirmed is exempt
    // because the new image's header words are unknown.
    if (outcome.headerWords != HeaderWordsOutcome::unconfirmed && m_crc != m_header.fileCrc) {
        return imageMismatch(
            coreText("The records laid over the old image \"%1\" give an image whose CRC is %2, but the "
                     "package's header gives file_crc %3: the old image is not the one the package was "
                     "made from.")
                .arg(m_old.path(), hexText(m_crc), hexText(m_header.fileCrc)));
    }
    return outcome;
}

Status Overlay::layOldImage(qint64 end)
{
    if (end <= m_position) {
        return Status::success();
    }
    if (end > m_oldLength) {
        return imageMismatch(
            coreText("No record carries the new image's bytes %1 to %2, and the old image \"%3\" ends at "
                     "%4.")
                .arg(std::max(m_position, m_oldLength))
                .arg(end - 1)
                .arg(m_old.path())
                .arg(m_oldLength));
    }
    // The buffer is sized once for this gap's largest chunk; m_position advances only after a
    // chunk is delivered, so it marks the first byte not yet laid.
    m_buffer.resize(static_cast<std::size_t>(std::min(ioChunkSize, end - m_position)));
    while (m_position < end) {
        const qint64 length = std::min(ioChunkSize, end - m_position);
        Status status = m_old.read(m_position, m_buffer.data(), length);
        if (status.ok()) {
            status = deliver(m_position, m_buffer.data(), length, false);
        }
        if (!status.ok()) {
            return status;
        }
        m_position += length;
    }
    return Status::success();
}

Status Overlay::deliver(qint64 offset, const uchar *bytes, qint64 length, bool fromRecord)
{
    // The stop is checked before each chunk or record, so no sink gets part of one.
    if (m_stopRequested && m_stopRequested()) {
        return stoppedBeforeWriting();
    }
    m_crc = crc32Update(m_crc, bytes, static_cast<std::size_t>(length));
    for (OverlaySink *sink : m_sinks) {
        const Status taken = sink->take(offset, bytes, length, fromRecord);
        if (!taken.ok()) {
            return taken;
        }
    }
    return Status::success();
}

} // namespace brenvik
