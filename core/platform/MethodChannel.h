#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>

namespace brimble {

// A named method-call channel to the app's native side. Without a handler every
// call fails with MissingPluginException; a handler reports failures by throwing
// PlatformException.
class MethodChannel {
public:
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;

    explicit MethodChannel(QString name) : _name(std::move(name)) {}
    const QString &name() const { return _name; }

    void setMethodCallHandler(Handler handler) { _handler = std::move(handler); }
    bool hasHandler() const { return bool(_handler); }

    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {});

private:
    QString _name;
    Handler _handler;
};

inline constexpr auto kAppChannelName = "brimble_education/app";

} // namespace brimble
