#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Small helpers for the files the tests make.
namespace testfiles {

// Writes bytes to path, replacing any file there; fails the test when it cannot.
void write(const QString &path, const QByteArray &bytes);

// The whole content of the file at path; empty when it cannot be read.
QByteArray read(const QString &path);

// length pseudo-random bytes, the same for the same seed.
QByteArray pseudoRandom(qint64 length, quint32 seed);

// bytes with a valid image header (declared length, declared CRC and its
// complement at 372 to 383, little-endian).
QByteArray withHeaderWords(QByteArray bytes, quint32 declaredLength, quint32 declaredCrc,
                           quint32 declaredCrcComplement);

// bytes with valid header words (their own length, a declared CRC and its
// complement), as a firmware image that suits the block kind has: a package
// never leaves its bytes 372 to 383 0xFF on a device.
QByteArray withValidHeaderWords(const QByteArray &bytes);

} // namespace testfiles
