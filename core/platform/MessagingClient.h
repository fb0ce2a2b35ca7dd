#pragma once

#include "notices/NoticeTrust.h"

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

namespace brimble {

// The visible part of a push message.
struct RemoteNotification {
    std::optional<QString> title;
    std::optional<QString> body;
    bool operator==(const RemoteNotification &) const = default;
};

// One push message as the app sees it.
struct RemoteMessage {
    std::optional<QString> messageId;
    std::optional<RemoteNotification> notification;
    QMap<QString, QString> data;
};

// The last notice put on this machine's screen, and when (UTC).
struct ShownNotice {
    QString id; // its message id
    QDateTime shownAt;
    bool operator==(const ShownNotice &) const = default;
};

// What the app asks the user to allow.
struct NotificationPermissionOptions {
    bool alert = true;
    bool announcement = false;
    bool badge = true;
    bool carPlay = false;
    bool criticalAlert = false;
    bool provisional = false;
    bool sound = true;
    bool providesAppNotificationSettings = false;
};

enum class AuthorizationStatus { Authorized, Denied, NotDetermined, Provisional };

// How the system presents a push message that arrives while the app is in front.
struct ForegroundPresentationOptions {
    bool alert = false;
    bool badge = false;
    bool sound = false;
};

// Runs for each message that arrives while the app is in the background. It may be
// called outside the app's UI context, so it must not touch app state.
using BackgroundMessageHandler = QCoro::Task<> (*)(RemoteMessage message);

// The push messaging service's client. Every call may throw; a client that is not
// initialised refuses everything but initialize().
class MessagingClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Connects to the messaging service with this machine's configuration. Calling
    // it again once connected does nothing.
    virtual QCoro::Task<> initialize() = 0;
    virtual void onBackgroundMessage(BackgroundMessageHandler handler) = 0;
    virtual QCoro::Task<AuthorizationStatus> requestPermission(NotificationPermissionOptions options) = 0;
    virtual QCoro::Task<>
    setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options) = 0;
    // The message whose notification started the app, if any.
    virtual QCoro::Task<std::optional<RemoteMessage>> getInitialMessage() = 0;
    // The token that addresses this installation, if the service has issued one.
    virtual QCoro::Task<std::optional<QString>> getToken() = 0;
    // The last notice this installation showed, kept across runs; none by default.
    virtual std::optional<ShownNotice> lastShownNotice() const { return std::nullopt; }
    // Takes notices from this server from now on (by default the content server of the
    // settings); a client that knows only one server ignores it.
    virtual void listenTo(NoticeServer server) { Q_UNUSED(server); }

signals:
    // A message arrived while the app is in the foreground.
    void messageReceived(const brimble::RemoteMessage &message);
    // The user opened a message's notification.
    void messageOpenedApp(const brimble::RemoteMessage &message);
    // The service issued a new token.
    void tokenRefreshed(const QString &token);
};

} // namespace brimble

Q_DECLARE_METATYPE(brimble::RemoteMessage)
