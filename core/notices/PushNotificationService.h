#pragma once

#include "base/Wakeup.h"
#include "notices/DeviceReport.h"
#include "notices/NoticeTrust.h"
#include "platform/MessagingClient.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

class AssetPackManager;
struct ContentOrigin;
class LocalNotifications;

// A name for this machine, a platform word, the local user's name and the machine's
// class (empty: none), sent with the push token.
struct DeviceRegistrationInfo {
    QString deviceName;
    QString platform;
    QString userName = {};
    QString className = {};
};

// Connects the app to push messaging: sets up the messaging client and the local
// notifications, shows foreground messages as local notifications and registers the
// push token with the content server. Best effort throughout: failures are logged and
// never reach the caller. Set up once per process.
//
// The registration names the machine (the setting device_name, else the computer's
// name), the local user and the machine's class (the setting class); a registration the
// server refuses for now (429) is tried again after the pause it asks for, a few times,
// and while it is, the messaging client makes no new token. Each successful
// registration starts the machine's reports to the same server (DeviceReporter).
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

    // Whether a registration of this token is under way (tried again after a 429
    // included): the server may not know the token yet, and that is no reason for a new
    // one.
    static bool isRegistering(const QString &token);
    // The server the token is registered with and reports go to; by default the
    // content server of the settings.
    static NoticeServer noticeServer() { return _noticeServer.value_or(NoticeServer::configuredServer()); }
    // Registers the token with this server from now on, reports there and has the
    // messaging client listen to it (when it differs from the one in use).
    static void setNoticeServer(NoticeServer server);
    // Notices follow the server the pack manager's manifest in use came from: the
    // configured server, or a server found on the local network whose notices a key of
    // notice_keys signs (else they stay where they are); a folder is no server, and with
    // the stored manifest the server that served it stays. Said in brimble.notices.
    static void followContentOrigin(AssetPackManager &manager);
    // What followContentOrigin does with one origin; `storedCopy`: the stored manifest
    // is in use (public so that tests can drive it).
    static void _useContentOrigin(const ContentOrigin &origin, bool storedCopy);
    // The machine's class as the setting gives it (trimmed; at most kMaxClassLength
    // characters, else none and a warning); empty when none.
    static QString className();
    // The device's reports: made on first use, with these options and sources when
    // given (tests shorten the interval and supply the lessons' part).
    static DeviceReporter &deviceReporter();
    static void useDeviceReporter(DeviceReporter::Options options, DeviceReporter::Sources sources);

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
    // A registration refused with 429 is sent at most this often in all, each time after
    // the pause the server asked for (Retry-After), and at least kFirstRegistrationRetry,
    // doubled at each try; no pause is longer than kMaxRegistrationRetry.
    static constexpr int kRegistrationTries = 4;
    static constexpr std::chrono::milliseconds kFirstRegistrationRetry{2000};
    static constexpr std::chrono::milliseconds kMaxRegistrationRetry{10 * 60 * 1000};
    // What the server takes: a class of at most 32 characters, other fields of 256.
    static constexpr qsizetype kMaxClassLength = 32;
    static constexpr qsizetype kMaxDeviceNameLength = 256;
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
    static inline std::optional<NoticeServer> _noticeServer;
    // The token of this installation once the set-up has asked for it.
    static inline std::optional<QString> _token;
    static inline QMetaObject::Connection _originConnection;
};

// Runs for each message received while the app is in the background; touches no app
// state beyond initialising the messaging client.
QCoro::Task<> _firebaseMessagingBackgroundHandler(RemoteMessage message);

// The platform word sent with the push token.
QString platformWord();

} // namespace brimble
