/*
 * Computes file digests and turns a package manifest into JSON. digestFile reads a file once, in
 * chunks, updating its CRC-32, SHA-256 and length together. describePackage digests the new image,
 * the old image and the package, and writeManifest writes the JSON so that it replaces the target
 * only when the whole of it was written.
 */
#include "packager/manifest.h"

#include "files/blockfile.h"
#include "image/crc.h"
#include "image/hextext.h"
#include "image/imagescan.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace brenvik {

namespace {

QJsonObject digestJson(const FileDigest &digest, bool withCrc)
{
    QJsonObject object{{QStringLiteral("length"), digest.length},
                       {QStringLiteral("sha256"), QString::fromLatin1(digest.sha256.toHex())}};
    if (withCrc) {
        object.insert(QStringLiteral("crc"), hexText(digest.crc));
    }
    return object;
}

} // namespace

Result<FileDigest> digestFile(const QString &path)
{
    FileDigest digest;
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    // The callback runs once per chunk in file order; returning success keeps the read going.
    const Status read = readWholeFile(path, intakeChunkSize, [&](const char *data, qint64 length) {
        digest.crc = crc32Update(digest.crc, data, static_cast<std::size_t>(length));
        // The chunk length is cast to int for addData, which holds while a chunk fits in an int.
        sha256.addData(data, static_cast<int>(length));
        digest.length += length;
        return Status::success();
    });
    // On a read failure the partial digest is dropped and the failure is returned unchanged.
    if (!read.ok()) {
        return read;
    }
    digest.sha256 = sha256.result();
    return digest;
}

Result<PackageManifest> describePackage(const QString &newPath, const QString &oldPath,
                                        const QString &packagePath, qint64 blockSize, quint32 records)
{
    PackageManifest manifest;
    manifest.blockSize = blockSize;
    manifest.records = records;
    // files binds each path to the manifest field it fills, so one loop digests all three. The
    // first file that cannot be read ends the loop with its failure, and no partial manifest is
    // returned.
    const struct {
        const QString &path;
        FileDigest &digest;
    } files[] = {{newPath, manifest.newImage}, {oldPath, manifest.oldImage}, {packagePath, manifest.package}};
    for (const auto &file : files) {
        const Result<FileDigest> digest = digestFile(file.path);
        if (!digest.ok()) {
            return digest.status();
        }
        file.digest = digest.value();
    }
    return manifest;
}

QByteArray manifestJson(const PackageManifest &manifest)
{
    // The package entry has no CRC, while both images carry one. QJsonObject keeps its keys
    // sorted, so this list's order does not change the output.
    const QJsonObject root{
        {QStringLiteral("tool"), QStringLiteral("brenvik-cli")},
        {QStringLiteral("toolVersion"), QStringLiteral(BRENVIK_VERSION)},
        {QStringLiteral("blockSize"), manifest.blockSize},
        {QStringLiteral("records"), static_cast<qint64>(manifest.records)},
        {QStringLiteral("newImage"), digestJson(manifest.newImage, true)},
        {QStringLiteral("oldImage"), digestJson(manifest.oldImage, true)},
        {QStringLiteral("package"), digestJson(manifest.package, false)},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

Status writeManifest(const QString &path, const PackageManifest &manifest)
{
    // QSaveFile writes aside and replaces path only on commit(), so a failed write leaves any
    // earlier file at path untouched; the checks short-circuit, so errorString belongs to the
    // first step that failed.
    QSaveFile file(path);
    const QByteArray json = manifestJson(manifest);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit()) {
        return Status::failure(
            coreText("Cannot write the manifest \"%1\": %2.").arg(path, file.errorString()));
    }
    return Status::success();
}

} // namespace brenvik
