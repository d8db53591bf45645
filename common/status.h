#pragma once

#include <QCoreApplication>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace brenvik {

// A user-visible text of the core, passed through Qt's translation function.
inline QString coreText(const char *text)
{
    return QCoreApplication::translate("brenvik", text);
}

// What a failure is about, where a caller must tell the kinds apart: the command
// line exits with a code of its own for each.
enum class FailureKind {
    // A file cannot be read or written.
    general,
    // The package is malformed or does not give the image it should.
    invalidPackage,
    // The request cannot be carried out as given: an output that is a link, a
    // device or one of the inputs, an input that is not a regular file, a name
    // the system's encoding cannot hold. Nothing was read or written.
    badRequest,
    // The caller asked the operation to stop; nothing was left behind.
    stopped,
};

// Asked between the steps of a long operation; true stops it at the next step.
using StopCheck = std::function<bool()>;

// The outcome of an operation that can fail: success, or a message for the user
// that names the file, what failed and why.
class [[nodiscard]] Status
{
public:
    static Status success() { return Status(); }
    static Status failure(const QString &message, FailureKind kind = FailureKind::general)
    {
        return Status(message, kind);
    }

    bool ok() const { return !m_message.has_value(); }
    // The message of a failure; empty for success.
    QString message() const { return m_message.value_or(QString()); }
    // The kind of a failure; general for success.
    FailureKind kind() const { return m_kind; }

private:
    Status() = default;
    Status(const QString &message, FailureKind kind) : m_message(message), m_kind(kind) {}

    std::optional<QString> m_message;
    FailureKind m_kind = FailureKind::general;
};

// The failure of an operation stopped on request before it replaced any file.
inline Status stoppedBeforeWriting()
{
    return Status::failure(coreText("The run was stopped; no file was written."), FailureKind::stopped);
}

// A value, or the failure that kept it from being produced.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(const Status &failure) : m_failure(failure) {}

    bool ok() const { return m_value.has_value(); }
    const T &value() const { return *m_value; }
    T &value() { return *m_value; }
    const Status &status() const { return m_failure; }
    QString message() const { return m_failure.message(); }

private:
    std::optional<T> m_value;
    Status m_failure = Status::success();
};

} // namespace brenvik
