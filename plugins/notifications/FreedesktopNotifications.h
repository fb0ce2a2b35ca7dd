#pragma once

#include <optional>

#include "platform/LocalNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>

#include <chrono>

namespace brimble {

// LocalNotifications over the desktop's notification service
// (org.freedesktop.Notifications on the session bus). The service's ids are its own,
// so our ids are mapped to them to replace a notification that is still shown. A
// service that reads markup in bodies ("body-markup") gets the body with & < >
// escaped, so that a notice shows its text and never renders tags, links or pictures.
class FreedesktopNotifications final : public QObject, public LocalNotifications {
    Q_OBJECT
public:
    static constexpr auto kService = "org.freedesktop.Notifications";
    static constexpr auto kPath = "/org/freedesktop/Notifications";
    static constexpr auto kInterface = "org.freedesktop.Notifications";
    // A notification service answers at once; one that hangs must not hold up the app.
    static constexpr std::chrono::milliseconds kCallLimit{5000};
    // The action a click on the notification's body invokes.
    static constexpr auto kDefaultAction = "default";
    // The service's default display time.
    static constexpr int kDefaultExpiry = -1;

    // Without a bus, the session bus, connected on first use (not at start-up).
    explicit FreedesktopNotifications(std::optional<QDBusConnection> bus = std::nullopt,
                                      std::chrono::milliseconds callLimit = kCallLimit);

    QCoro::Task<> initialize(LocalNotificationSettings settings) override;
    QCoro::Task<> show(qint32 id, std::optional<QString> title, std::optional<QString> body,
                       QString payload) override;

signals:
    // The user clicked the notification shown with this id.
    void activated(qint32 id);

private slots:
    void onNotificationClosed(uint serverId, uint reason);
    void onActionInvoked(uint serverId, const QString &action);

private:
    QCoro::Task<QDBusMessage> call(QDBusMessage message);
    QCoro::Task<> connectToBus();
    [[noreturn]] static void throwUnavailable(const QString &why);
    // Plain text as markup that shows it unchanged.
    static QString escapedForMarkup(const QString &text);

    QDBusConnection &bus();

    std::optional<QDBusConnection> _bus;
    std::chrono::milliseconds _callLimit;
    LocalNotificationSettings _settings;
    bool _initialized = false;
    bool _listeningForClosed = false;
    bool _listeningForActions = false;
    QHash<qint32, uint> _serverIds;
    // The service reads the body as markup (or did not say whether it does).
    bool _bodyMarkup = true;
};

} // namespace brimble
