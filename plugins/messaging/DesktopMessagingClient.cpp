#include "DesktopMessagingClient.h"

#include "base/Async.h"

#include <QPointer>

namespace brimble {

DesktopMessagingClient::DesktopMessagingClient(QObject *parent) : MessagingClient(parent) {}

DesktopMessagingClient::~DesktopMessagingClient() = default;

QCoro::Task<> DesktopMessagingClient::initialize()
{
    if (_transport)
        co_return;
    const MessagingConfig config = MessagingConfig::load();
    std::unique_ptr<MessagingTransport> transport = MessagingTransports::instance().create(config);
    QPointer<DesktopMessagingClient> self(this);
    co_await transport->start();
    if (!self)
        co_return;
    // Another initialisation may have finished while this one waited.
    if (_transport)
        co_return;
    connect(transport.get(), &MessagingTransport::messageArrived, this, &DesktopMessagingClient::deliver);
    connect(transport.get(), &MessagingTransport::tokenChanged, this, &MessagingClient::tokenRefreshed);
    _transport = std::move(transport);
}

MessagingTransport &DesktopMessagingClient::transport()
{
    if (!_transport)
        throw MessagingError(QStringLiteral("the messaging client is not initialised"));
    return *_transport;
}

void DesktopMessagingClient::onBackgroundMessage(BackgroundMessageHandler handler)
{
    _backgroundHandler = handler;
}

QCoro::Task<AuthorizationStatus>
DesktopMessagingClient::requestPermission(NotificationPermissionOptions options)
{
    Q_UNUSED(options);
    transport();
    co_return AuthorizationStatus::Authorized;
}

QCoro::Task<>
DesktopMessagingClient::setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options)
{
    transport();
    _presentation = options;
    co_return;
}

QCoro::Task<std::optional<RemoteMessage>> DesktopMessagingClient::getInitialMessage()
{
    co_return co_await transport().initialMessage();
}

QCoro::Task<std::optional<QString>> DesktopMessagingClient::getToken()
{
    co_return co_await transport().token();
}

void DesktopMessagingClient::deliver(const RemoteMessage &message, MessageDelivery delivery)
{
    switch (delivery) {
    case MessageDelivery::Foreground:
        emit messageReceived(message);
        break;
    case MessageDelivery::Opened:
        emit messageOpenedApp(message);
        break;
    case MessageDelivery::Background:
        if (_backgroundHandler)
            spawn(_backgroundHandler(message));
        break;
    }
}

} // namespace brimble
