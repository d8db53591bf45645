/*
 * Reads and writes whole test files, makes repeatable pseudo-random content, and stamps the three
 * little-endian words an image carries at bytes 372 to 383.
 */
#include "support/imagefiles.h"

#include <QFile>
#include <QTest>

namespace testfiles {

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A failing QVERIFY2 or QCOMPARE records the failure and returns from this helper only, so the
    // calling test still runs on unless it checks.
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(bytes), static_cast<qint64>(bytes.size()));
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray pseudoRandom(qint64 length, quint32 seed)
{
    QByteArray bytes(static_cast<int>(length), Qt::Uninitialized);
    // The seed is mixed in and 1 is added, so seed 0 starts from state 1 rather than the all-zero
    // state that xorshift never leaves.
    quint32 state = seed * 2654435761u + 1u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

QByteArray withHeaderWords(QByteArray bytes, quint32 declaredLength, quint32 declaredCrc,
                           quint32 declaredCrcComplement)
{
    const quint32 words[3] = {declaredLength, declaredCrc, declaredCrcComplement};
    for (int word = 0; word < 3; ++word) {
        for (int i = 0; i < 4; ++i) {
            // Writes each word low byte first: a length of 0x1000 puts 00 10 00 00 at 372 to 375.
            bytes[372 + word * 4 + i] = static_cast<char>((words[word] >> (8 * i)) & 0xFF);
        }
    }
    return bytes;
}

QByteArray withValidHeaderWords(const QByteArray &bytes)
{
    const quint32 declaredCrc = 0x5EED0001;
    return withHeaderWords(bytes, static_cast<quint32>(bytes.size()), declaredCrc, ~declaredCrc);
}

} // namespace testfiles
