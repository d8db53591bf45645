/*
 * Applies, checks and verifies block packages through one shared rebuild: the package reader walks
 * the records, an Overlay lays them over the old image, and sinks receive the result. Applying
 * writes it to an OutputFile that is finished only after the rebuild succeeds. Checking uses no
 * sink, so only the overlay's length and CRC checks apply. Verifying adds a sink that reads the
 * new image at the same offsets as the rebuilt bytes arrive, comparing them and gathering its CRC
 * and header words in one pass.
 */
#include "blocks/packageapply.h"

#include "blocks/packagereader.h"
#include "files/imagereader.h"
#include "files/outputfile.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "run/appliedimage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace brenvik {

namespace {

// Reads the package once, laying its records over the old image for the sinks.
Result<RebuildOutcome> rebuild(PackageReader &package, const QString &oldPath,
                               std::vector<OverlaySink *> sinks, const StopCheck &stopRequested = {})
{
    Status status = package.open();
    if (!status.ok()) {
        return status;
    }
    // A package at fault is named before whatever it fails to give: a failure
    // to open the images waits for the package's own checks.
    Overlay overlay(oldPath, std::move(sinks), stopRequested);
    const Status opened = overlay.open(package.header());
    if (opened.ok()) {
        // Each record goes straight to the overlay; a failing overlay step fails readRecords.
        status = package.readRecords([&overlay](const RecordHeader &record, const uchar *data) {
            return overlay.record(record, data);
        });
    } else {
        // The records are still read without the overlay so that the package's own checks run and
        // their failure is reported ahead of the overlay's.
        status = package.readRecords();
    }
    if (!status.ok()) {
        return status;
    }
    if (!opened.ok()) {
        return opened;
    }
    return overlay.finish();
}

// Writes the rebuilt image to an output file.
class OutputSink : public OverlaySink
{
public:
    explicit OutputSink(OutputFile &output) : m_output(output) {}
    // The offset is not needed: the overlay delivers every byte once and in order, so appending
    // reproduces the image.
    Status take(qint64, const uchar *bytes, qint64 length, bool) override
    {
        return m_output.write(bytes, length);
    }

private:
    OutputFile &m_output;
};

// Compares the rebuilt image with the new image as it goes, and learns the
// new image's CRC and header words from the same reads.
class NewImageComparison : public OverlaySink
{
public:
    explicit NewImageComparison(const QString &newPath) : m_new(newPath, coreText("the new image")) {}

    Status open(const PackageHeader &header) override
    {
        m_header = header;
        const Status opened = m_new.open();
        if (!opened.ok()) {
            return opened;
        }
        // A length mismatch is caught before any byte is compared, so a shorter new image cannot
        // fail later as a read error.
        if (m_new.size() != header.nFileLen) {
            return imageMismatch(
                coreText("The package describes a new image of %1 bytes, but \"%2\" is %3 bytes long.")
                    .arg(header.nFileLen)
                    .arg(m_new.path())
                    .arg(m_new.size()));
        }
        return Status::success();
    }

    Status take(qint64 offset, const uchar *bytes, qint64 length, bool fromRecord) override
    {
        m_newBytes.resize(static_cast<std::size_t>(length));
        const Status read = m_new.read(offset, m_newBytes.data(), length);
        if (!read.ok()) {
            return read;
        }
        m_newCrc = crc32Update(m_newCrc, m_newBytes.data(), static_cast<std::size_t>(length));
        // The first headerWordsEnd bytes of the new image are kept for its header words; a chunk
        // starting at 0 and 4096 bytes long fills all of them at once.
        if (offset < headerWordsEnd) {
            const qint64 leading = std::min(length, headerWordsEnd - offset);
            std::copy_n(m_newBytes.begin(), leading, m_leadingBytes.begin() + offset);
        }
        for (qint64 at = 0; at < length;) {
            at = firstDifference(bytes, length, at);
            if (at == length) {
                break;
            }
            // A difference the package makes on purpose is only noted and the scan goes on from
            // the next byte; any other difference fails at once.
            if (!notCarried(offset + at, bytes[at])) {
                return difference(offset + at, bytes[at], m_newBytes[static_cast<std::size_t>(at)],
                                  fromRecord);
            }
            m_headerWordsNotCarried = true;
            ++at;
        }
        return Status::success();
    }

    Status finished() override
    {
        // This CRC covers the new image's own bytes, not the rebuilt ones, so it holds even where
        // header words were not carried.
        if (m_newCrc != m_header.fileCrc) {
            return imageMismatch(
                coreText("The package's header gives the new image's CRC as %1, but \"%2\" gives %3.")
                    .arg(hexText(m_header.fileCrc), m_new.path(), hexText(m_newCrc)));
        }
        // The header words read from the new image give the CRC it declares, or its computed CRC
        // when it declares none; either way it must equal the header's ui_crc.
        const quint32 declared = declaredOrComputedCrc(
            readHeaderWords(m_leadingBytes.data(), m_header.nFileLen), m_header.nFileLen, m_newCrc);
        if (declared != m_header.uiCrc) {
            return imageMismatch(
                coreText("The package's header gives ui_crc %1, but the header words of \"%2\" give %3.")
                    .arg(hexText(m_header.uiCrc), m_new.path(), hexText(declared)));
        }
        return Status::success();
    }

    bool headerWordsNotCarried() const { return m_headerWordsNotCarried; }

private:
    // The first position from start on where the rebuilt and the new image
    // differ; length when they agree. memcmp is many times faster than a byte
    // loop where they agree.
    qint64 firstDifference(const uchar *bytes, qint64 length, qint64 start) const
    {
        const uchar *newBytes = m_newBytes.data();
        const auto rest = static_cast<std::size_t>(length - start);
        // One memcmp over the rest settles the common case; only on a difference does
        // std::mismatch find where.
        if (std::memcmp(bytes + start, newBytes + start, rest) == 0) {
            return length;
        }
        return std::mismatch(bytes + start, bytes + length, newBytes + start).first - bytes;
    }

    // Whether a difference at this image offset is one the package makes on
    // purpose: bytes 372 to 383 it leaves 0xFF, where its header does not tell
    // the new image's header words.
    bool notCarried(qint64 imageOffset, uchar rebuilt) const
    {
        // Tolerated only when ui_crc equals file_crc, since otherwise the overlay restores the
        // words and any difference there is real.
        return imageOffset >= headerWordsOffset && imageOffset < headerWordsEnd && rebuilt == 0xFF
               && m_header.uiCrc == m_header.fileCrc;
    }

    Status difference(qint64 imageOffset, uchar rebuilt, uchar expected, bool fromRecord) const
    {
        // fromRecord picks the message: a record's wrong byte, or a gap where the old image's byte
        // differs from the new image's.
        if (fromRecord) {
            return imageMismatch(coreText("The package carries %1 at image offset %2, where \"%3\" holds %4.")
                                     .arg(byteText(rebuilt))
                                     .arg(imageOffset)
                                     .arg(m_new.path(), byteText(expected)));
        }
        return imageMismatch(
            coreText("No record carries image offset %1, where the old image has %2 and the new image %3.")
                .arg(imageOffset)
                .arg(byteText(rebuilt), byteText(expected)));
    }

    ImageReader m_new;
    PackageHeader m_header;
    std::vector<uchar> m_newBytes;
    std::array<uchar, headerWordsEnd> m_leadingBytes{};
    quint32 m_newCrc = 0;
    bool m_headerWordsNotCarried = false;
};

} // namespace

Result<RebuildOutcome> applyPackage(const QString &packagePath, const QString &oldPath,
                                    const QString &outputPath, const StopCheck &stopRequested)
{
    OutputFile output(outputPath, coreText("the new image"));
    // The output is prepared before the package is read, so a path that cannot be written fails
    // before any reading.
    const Status opened = openAppliedImage(output, packagePath, oldPath);
    if (!opened.ok()) {
        return opened;
    }
    OutputSink sink(output);
    PackageReader package(packagePath);
    const Result<RebuildOutcome> outcome = rebuild(package, oldPath, {&sink}, stopRequested);
    if (!outcome.ok()) {
        return outcome;
    }
    // The output is finished only with the rebuilt length and CRC; until then the file at
    // outputPath stays as it was.
    const Status finished =
        finishAppliedImage(output, outcome.value().header.nFileLen, outcome.value().crc, stopRequested);
    if (!finished.ok()) {
        return finished;
    }
    return outcome;
}

Result<RebuildOutcome> checkPackageOverOld(const QString &packagePath, const QString &oldPath)
{
    PackageReader package(packagePath);
    // With no sinks, only the overlay's own checks apply: records fit, the old image reaches
    // nFileLen, and the CRC matches file_crc where it can be judged.
    return rebuild(package, oldPath, {});
}

Result<RebuildOutcome> checkPackageOverOld(QFile &package, const QString &packagePath, const QString &oldPath)
{
    PackageReader reader(package, packagePath);
    return rebuild(reader, oldPath, {});
}

Result<Verification> verifyPackageFiles(const QString &packagePath, const QString &oldPath,
                                        const std::optional<QString> &newPath)
{
    // Without a new image nothing can show header words not carried, so the flag is false.
    if (!newPath) {
        const Result<RebuildOutcome> rebuilt = checkPackageOverOld(packagePath, oldPath);
        if (!rebuilt.ok()) {
            return rebuilt.status();
        }
        return Verification{rebuilt.value(), false};
    }
    NewImageComparison comparison(*newPath);
    PackageReader package(packagePath);
    const Result<RebuildOutcome> rebuilt = rebuild(package, oldPath, {&comparison});
    if (!rebuilt.ok()) {
        return rebuilt.status();
    }
    return Verification{rebuilt.value(), comparison.headerWordsNotCarried()};
}

} // namespace brenvik
