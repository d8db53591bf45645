/*
 * Turns a PackageManifest into JSON bytes and writes them through an OutputFile that syncs and
 * reads them back. Each image and the package become an object with their length and hex SHA-256,
 * and the images also carry their CRC. Only the fields of the manifest's own kind hold values.
 * manifestJson is pure, so writeManifestFile's bytes depend on the manifest alone.
 */
#include "run/manifest.h"

#include "files/outputfile.h"
#include "image/hextext.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace brenvik {

namespace {

QJsonObject digestJson(const FileDigest &digest, bool withCrc)
{
    QJsonObject object{{QStringLiteral("length"), digest.length},
                       {QStringLiteral("sha256"), QString::fromLatin1(digest.sha256.toHex())}};
    // The package object is built with withCrc false, so it holds only length and sha256.
    if (withCrc) {
        object.insert(QStringLiteral("crc"), hexText(digest.crc));
    }
    return object;
}

} // namespace

QByteArray manifestJson(const PackageManifest &manifest)
{
    QJsonObject deviceImage = digestJson(manifest.deviceImage, true);
    // equalsNew compares the SHA-256 bytes alone, not the length or CRC.
    deviceImage.insert(QStringLiteral("equalsNew"), manifest.deviceImage.sha256 == manifest.newImage.sha256);
    const bool blocks = manifest.kind == PackageKind::blocks;
    // A default QJsonValue is JSON null, so the other kind's fields still appear as null and every
    // manifest has the same keys.
    const auto only = [](bool present, const QJsonValue &value) { return present ? value : QJsonValue(); };
    const QJsonObject root{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("tool"), QStringLiteral("brenvik-cli")},
        {QStringLiteral("toolVersion"), QStringLiteral(BRENVIK_VERSION)},
        {QStringLiteral("kind"), packageKindName(manifest.kind)},
        {QStringLiteral("blockSize"), only(blocks, manifest.blockSize)},
        {QStringLiteral("recordCount"), only(blocks, static_cast<qint64>(manifest.records))},
        {QStringLiteral("deltaMode"), only(!blocks, manifest.deltaMode)},
        {QStringLiteral("eraseUnit"), only(!blocks, static_cast<qint64>(manifest.eraseUnit))},
        {QStringLiteral("segmentCount"), only(!blocks, static_cast<qint64>(manifest.segments))},
        {QStringLiteral("newImage"), digestJson(manifest.newImage, true)},
        {QStringLiteral("oldImage"), digestJson(manifest.oldImage, true)},
        {QStringLiteral("deviceImage"), deviceImage},
        {QStringLiteral("package"), digestJson(manifest.package, false)},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

Status writeManifestFile(OutputFile &output, const PackageManifest &manifest)
{
    const QByteArray json = manifestJson(manifest);
    return output.writeWholeAndReadBack(json.constData(), json.size());
}

} // namespace brenvik
