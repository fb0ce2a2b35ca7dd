#pragma once

#include "base/Wakeup.h"
#include "platform/MessagingClient.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

class LocalNotifications;

// A name for this machine and a platform word, sent with the push token.
struct DeviceRegistrationInfo {
    QString deviceName;
    QString platform;
};

// Connects the app to push messaging: sets up the messaging client and the local
// notifications, shows foreground messages as local notifications and registers the
// push token with the content server. Best effort throughout: failures are logged and
// never reach the caller. Set up once per process.
class PushNotificationService {
public:
    PushNotificationService() = delete;

    // Runs the whole set-up unless it already succeeded or is under way; never throws.
    // Completes once the set-up has reached the token registration (which, with the
    // steps after it, goes on in the background) or has failed, and at the latest after
    // kStartUpWaitLimit while the set-up goes on in the background.
    static QCoro::Task<> initialize();
    static bool isInitialized() { return _initialized; }

    // The steps of the set-up and their helpers (public so that tests can drive them).
    static QCoro::Task<> _initializeLocalNotifications();
    static QCoro::Task<> _requestPermission();
    static void _listenForMessages();
    static QCoro::Task<> _logInitialMessage();
    static QCoro::Task<> _showForegroundNotification(RemoteMessage message);
    static QCoro::Task<> _saveDeviceToken(std::optional<QString> token);
    static QCoro::Task<DeviceRegistrationInfo> _deviceInfo();
    static QString _fallbackPhoneNoForToken(const QString &token);

    // The local notification id of a message: a hash of its notification part, or one
    // fixed id shared by every message without one.
    static qint32 notificationIdFor(const RemoteMessage &message);
    // A push token as it may appear in the log: enough to recognise it, not to use it.
    static QString maskedToken(const std::optional<QString> &token);
    // A notice's title or body as the desktop is given it: without control characters
    // and without the characters that change the direction of text (which can make a
    // text read as something else). A line break (LF, CR LF, CR, NEL, the Unicode line
    // and paragraph separators, VT, FF) stays a line feed where `keepLineBreaks`, else
    // becomes a space, as a tab does.
    static QString textForDisplay(const QString &text, bool keepLineBreaks);

    // Forgets the process state (tests only).
    static void resetForTests();

    static constexpr std::chrono::milliseconds kTokenSaveTimeLimit{15000};
    // How long start-up waits for the set-up.
    static constexpr std::chrono::milliseconds kStartUpWaitLimit{1500};
    static constexpr qint32 kDataOnlyNotificationId = 0;
    static constexpr auto kSaveTokenPath = "/resource/brimbleeduction/api/save_fcm_token.php";
    static constexpr auto kAppName = "Brimble Education";
    static constexpr auto kUnknownDeviceName = "Unknown Device";
    static constexpr auto kUnknownPlatform = "unknown";

private:
    struct SetUpProgress {
        bool released = false;
        Wakeup wakeup;
    };
    static QCoro::Task<> _setUp();
    static QCoro::Task<> _setUpInBackground();
    // Lets start-up go on.
    static void _releaseStartUp();

    static inline bool _initialized = false;
    static inline bool _settingUp = false;
    static inline std::weak_ptr<SetUpProgress> _startUpWait;
    // The local-notification facility, taken from the platform registry on first use.
    static inline LocalNotifications *_localNotifications = nullptr;
};

// Runs for each message received while the app is in the background; touches no app
// state beyond initialising the messaging client.
QCoro::Task<> _firebaseMessagingBackgroundHandler(RemoteMessage message);

// The platform word sent with the push token.
QString platformWord();

} // namespace brimble
