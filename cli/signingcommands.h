#pragma once

#include "commands.h"
#include "console.h"

#include "kinds/packagefile.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// Signed packages on brenvik-cli: keygen and sign, diff's --sign and
// verify's signature checks.
namespace signingcommands {

// keygen and sign, in the order the help lists them.
QList<Command> commands();

// diff's options for signing: --sign and --version.
QList<QCommandLineOption> diffOptions();
// A usage problem with diff's signing options, else empty.
QString diffOptionProblem(const QCommandLineParser &parser);
// What diff was asked to sign with; none without --sign.
std::optional<brenvik::signing::SigningRequest> signingRequest(const QCommandLineParser &parser);
// The signature diff wrote, for the JSON report (null when it signed nothing)
// and a line of results.
void reportSigned(Console &console, const QString &packagePath,
                  const std::optional<brenvik::signing::Statement> &statement);

// verify's options: --public, --signature and --min-version.
QList<QCommandLineOption> verifyOptions();
// A usage problem with verify's signature options, else empty.
QString verifyOptionProblem(const QCommandLineParser &parser);
// With --public, checks the package's signature, reports it and returns the
// exit code of a failure; none when the signature is good or not asked for
// (the report's signature is then null).
std::optional<int> checkSignature(const QCommandLineParser &parser, const brenvik::PackageFile &package,
                                  const QString &oldPath, Console &console);

} // namespace signingcommands
