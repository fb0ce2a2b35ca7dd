#include "DesktopMessagingClient.h"

namespace brimble {

const QString DesktopMessagingClient::kUnavailable =
    QStringLiteral("push messaging is not available on this desktop (no messaging service is built in)");

QCoro::Task<> DesktopMessagingClient::initialize()
{
    throw MessagingError(kUnavailable);
    co_return;
}

void DesktopMessagingClient::onBackgroundMessage(BackgroundMessageHandler handler)
{
    Q_UNUSED(handler);
}

QCoro::Task<AuthorizationStatus>
DesktopMessagingClient::requestPermission(NotificationPermissionOptions options)
{
    Q_UNUSED(options);
    throw MessagingError(kUnavailable);
    co_return AuthorizationStatus::Denied;
}

QCoro::Task<>
DesktopMessagingClient::setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options)
{
    Q_UNUSED(options);
    throw MessagingError(kUnavailable);
    co_return;
}

QCoro::Task<std::optional<RemoteMessage>> DesktopMessagingClient::getInitialMessage()
{
    throw MessagingError(kUnavailable);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DesktopMessagingClient::getToken()
{
    throw MessagingError(kUnavailable);
    co_return std::nullopt;
}

} // namespace brimble
