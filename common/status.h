#pragma once

#include <QCoreApplication>
#include <QString>

#include <optional>
#include <utility>

namespace brenvik {

// A user-visible text of the core, passed through Qt's translation function.
inline QString coreText(const char *text)
{
    return QCoreApplication::translate("brenvik", text);
}

// The outcome of an operation that can fail: success, or a message for the user
// that names the file, what failed and why.
class [[nodiscard]] Status
{
public:
    static Status success() { return Status(); }
    static Status failure(const QString &message) { return Status(message); }

    bool ok() const { return !m_message.has_value(); }
    // The message of a failure; empty for success.
    QString message() const { return m_message.value_or(QString()); }

private:
    Status() = default;
    explicit Status(const QString &message) : m_message(message) {}

    std::optional<QString> m_message;
};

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
