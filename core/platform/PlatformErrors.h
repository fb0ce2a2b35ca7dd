#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

namespace brimble {

// A call to the native side that answered with an error.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, std::optional<QString> message = std::nullopt)
        : std::runtime_error(describe(code, message).toStdString()), code(std::move(code)),
          message(std::move(message))
    {
    }
    QString code;
    std::optional<QString> message;

private:
    static QString describe(const QString &code, const std::optional<QString> &message)
    {
        return QStringLiteral("PlatformException(%1, %2)")
            .arg(code, message.value_or(QStringLiteral("null")));
    }
};

// A call that found no native receiver.
class MissingPluginException : public std::runtime_error {
public:
    explicit MissingPluginException(const QString &what)
        : std::runtime_error(QStringLiteral("MissingPluginException(%1)").arg(what).toStdString())
    {
    }
};

} // namespace brimble
