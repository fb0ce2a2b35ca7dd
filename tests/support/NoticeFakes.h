#pragma once

#include "platform/DeviceInfoSource.h"
#include "platform/LocalNotifications.h"
#include "platform/MessagingClient.h"

#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace brimble::test {

// A messaging client in memory. Every call is recorded by its name in `calls`;
// a name in `failOn` makes that call throw PlatformException.
class FakeMessagingClient final : public MessagingClient {
    Q_OBJECT
public:
    QCoro::Task<> initialize() override;
    void onBackgroundMessage(BackgroundMessageHandler handler) override;
    QCoro::Task<AuthorizationStatus> requestPermission(NotificationPermissionOptions options) override;
    QCoro::Task<>
    setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options) override;
    QCoro::Task<std::optional<RemoteMessage>> getInitialMessage() override;
    QCoro::Task<std::optional<QString>> getToken() override;
    void listenTo(NoticeServer server) override { listenedTo.append(server); }

    // What the messaging service would send.
    void receive(const RemoteMessage &message) { emit messageReceived(message); }
    void open(const RemoteMessage &message) { emit messageOpenedApp(message); }
    void refreshToken(const QString &newToken) { emit tokenRefreshed(newToken); }

    QStringList calls;
    QStringList failOn;
    std::optional<QString> token;
    std::optional<RemoteMessage> initialMessage;
    BackgroundMessageHandler backgroundHandler = nullptr;
    std::optional<NotificationPermissionOptions> permissionOptions;
    std::optional<ForegroundPresentationOptions> presentationOptions;
    QList<NoticeServer> listenedTo;

private:
    void record(const QString &call);
};

// Local notifications in memory: the settings given and every notification shown.
class FakeLocalNotifications final : public LocalNotifications {
public:
    struct Shown {
        qint32 id;
        std::optional<QString> title;
        std::optional<QString> body;
        QString payload;
    };
    QCoro::Task<> initialize(LocalNotificationSettings settings) override;
    QCoro::Task<> show(qint32 id, std::optional<QString> title, std::optional<QString> body,
                       QString payload) override;

    QStringList calls;
    QStringList failOn;
    std::optional<LocalNotificationSettings> settings;
    std::vector<Shown> shown;
};

// Answers with `info`, or throws PlatformException when `fail` is set.
class FakeDeviceInfoSource final : public DeviceInfoSource {
public:
    QCoro::Task<MachineInfo> machineInfo() override;
    MachineInfo info{QStringLiteral("Test PC"), QStringLiteral("Test Model"), QStringLiteral("Test User")};
    bool fail = false;
};

// The lines of the brimble.notices category while it lives; other lines go on to the
// handler before it.
class NoticeLogCapture {
public:
    NoticeLogCapture();
    ~NoticeLogCapture();
    NoticeLogCapture(const NoticeLogCapture &) = delete;
    NoticeLogCapture &operator=(const NoticeLogCapture &) = delete;
    static QStringList &lines();
    // The lines that hold `part`.
    static int count(const QString &part);

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static inline QtMessageHandler _previous = nullptr;
};

} // namespace brimble::test
