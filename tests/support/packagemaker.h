#pragma once

#include "blocks/diffrun.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Packages made by a real diff run, for the tests that read, apply or damage them.
namespace packagemaker {

// Writes oldImage and newImage to old.bin and new.bin in folder; the request
// of a run over them into update.diff there at blockSize.
brenvik::DiffRequest writeImages(const QString &folder, const QByteArray &oldImage,
                                 const QByteArray &newImage, qint64 blockSize);

// The bytes of the package a diff run makes over the two images (written as
// writeImages does); empty when the run fails.
QByteArray packageOf(const QString &folder, const QByteArray &oldImage, const QByteArray &newImage,
                     qint64 blockSize);

// The images of the package that tests damage: at 4K blocks it holds three
// records, two whole blocks and the tail, and block 0 is not carried.
QByteArray damageOldImage();
QByteArray damageNewImage();
// That package, made in folder beside its images.
QByteArray damageFixture(const QString &folder);

} // namespace packagemaker
