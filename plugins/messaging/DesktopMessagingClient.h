#pragma once

#include "MessagingTransport.h"
#include "platform/MessagingClient.h"

#include <memory>

namespace brimble {

// The push messaging client of the desktop app. There is no vendor client for this
// platform, so this one reads the machine's configuration, picks the transport it
// names and presents what the transport receives the way the app expects. Desktop
// notification services ask no permission of their own, so permission is granted.
class DesktopMessagingClient final : public MessagingClient {
    Q_OBJECT
public:
    explicit DesktopMessagingClient(QObject *parent = nullptr);
    ~DesktopMessagingClient() override;

    QCoro::Task<> initialize() override;
    void onBackgroundMessage(BackgroundMessageHandler handler) override;
    QCoro::Task<AuthorizationStatus> requestPermission(NotificationPermissionOptions options) override;
    QCoro::Task<>
    setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options) override;
    QCoro::Task<std::optional<RemoteMessage>> getInitialMessage() override;
    QCoro::Task<std::optional<QString>> getToken() override;

    bool isInitialized() const { return bool(_transport); }
    ForegroundPresentationOptions presentationOptions() const { return _presentation; }

private:
    MessagingTransport &transport();
    void deliver(const RemoteMessage &message, MessageDelivery delivery);

    std::unique_ptr<MessagingTransport> _transport;
    BackgroundMessageHandler _backgroundHandler = nullptr;
    ForegroundPresentationOptions _presentation;
};

} // namespace brimble
