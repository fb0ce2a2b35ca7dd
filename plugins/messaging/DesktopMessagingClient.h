#pragma once

#include "platform/MessagingClient.h"

#include <stdexcept>

namespace brimble {

// A failure of push messaging itself.
class MessagingError : public std::runtime_error {
public:
    explicit MessagingError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The push messaging client of the desktop app. There is no vendor client for this
// platform and no messaging service is built in yet, so every call fails with a
// MessagingError: the notification set-up stops at its first step and the app runs
// without push messages.
class DesktopMessagingClient final : public MessagingClient {
    Q_OBJECT
public:
    explicit DesktopMessagingClient(QObject *parent = nullptr) : MessagingClient(parent) {}

    QCoro::Task<> initialize() override;
    void onBackgroundMessage(BackgroundMessageHandler handler) override;
    QCoro::Task<AuthorizationStatus> requestPermission(NotificationPermissionOptions options) override;
    QCoro::Task<>
    setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options) override;
    QCoro::Task<std::optional<RemoteMessage>> getInitialMessage() override;
    QCoro::Task<std::optional<QString>> getToken() override;

    static const QString kUnavailable;
};

} // namespace brimble
