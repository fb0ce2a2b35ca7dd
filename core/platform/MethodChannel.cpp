#include "MethodChannel.h"

#include "PlatformErrors.h"

namespace brimble {

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument)
{
    if (!_handler)
        throw MissingPluginException(
            QStringLiteral("No implementation found for method %1 on channel %2").arg(method, _name));
    // Copy the handler: it may be replaced while the call is running.
    Handler handler = _handler;
    co_return co_await handler(std::move(method), std::move(argument));
}

} // namespace brimble
