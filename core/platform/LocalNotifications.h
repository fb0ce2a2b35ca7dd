#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace brimble {

// What the desktop's notification service needs to know about the app once.
struct LocalNotificationSettings {
    QString appName;      // shown by the notification service as the sender
    QString appIcon;      // an icon theme name or a file path; empty for none
    QString desktopEntry; // the app's desktop file id without ".desktop"; empty for none
};

// The machine's own notification pop-ups. Every call throws PlatformException when
// the notification service cannot be reached or refuses the call.
class LocalNotifications {
public:
    virtual ~LocalNotifications() = default;

    // Checks that the notification service is there and remembers the settings.
    virtual QCoro::Task<> initialize(LocalNotificationSettings settings) = 0;

    // Shows a notification in the platform's default style. Title and body are plain
    // text and are shown as they are, also where the service reads markup. Showing
    // again with the same id replaces the earlier notification when it is still on
    // screen. The
    // payload belongs to the notification and is handed back on platforms that
    // report taps.
    virtual QCoro::Task<> show(qint32 id, std::optional<QString> title, std::optional<QString> body,
                               QString payload) = 0;
};

} // namespace brimble
