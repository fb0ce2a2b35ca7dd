#pragma once

#include "EventStream.h"
#include "base/Clock.h"
#include "base/Wakeup.h"
#include "notices/NoticeTrust.h"
#include "platform/MessagingClient.h"

#include <QHash>
#include <QNetworkReply>
#include <QPointer>

#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>

namespace brimble {

class PreferencesStore;

// A failure of push messaging itself.
class MessagingError : public std::runtime_error {
public:
    explicit MessagingError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The push messaging client of the desktop app, with the content server as the
// messaging service. The installation's token is a random 128-bit identifier
// (base64url), made on first use and kept in the preferences store. Once the token has
// been asked for, the client keeps one request open to the server's notice stream
// (Server-Sent Events) and reports every notice that arrives as a foreground message:
// the app is running whenever one does, also for notices sent while it was closed.
// The id of the last event is kept in the preferences store and sent as Last-Event-ID
// on every connection, so that each notice arrives once. Only short decimal ids are
// kept, and one the server refuses (an answer 4xx) is dropped. The id is written at
// most once a second (and when the client stops), except that a notice about to be
// shown has its id written first. A dropped stream is opened again after waits that
// grow from one second to five minutes.
//
// An installation that has no last event id yet (its first start, or its first stream)
// asks the server for the notices of the last day (catch_up=1): of those, the newest few
// are shown, newest first, once the server has told where the stream stands. So a notice
// sent while the app was starting or its token was being registered is not lost, and a
// notice already shown is never shown again.
//
// The client listens to the content server of the settings unless told another server
// (listenTo); what it takes from which server is NoticeTrust's to decide: from another
// server only events signed by a key of notice_keys.
class DesktopMessagingClient final : public MessagingClient {
    Q_OBJECT
public:
    struct Options {
        // The answer's head must arrive within this.
        std::chrono::milliseconds connectLimit{15000};
        // The server sends a comment every 25 s; a stream silent for this long is dead.
        std::chrono::milliseconds idleLimit{70000};
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds lastRetry{5 * 60 * 1000};
        qsizetype maxEventBytes = 16 * 1024;
        int maxShownPerHour = 100;
        // The last event id goes to the preferences store at most this often.
        std::chrono::milliseconds eventIdStoreInterval{1000};
        // Of the notices a first stream catches up on, the newest this many are shown.
        int maxCatchUpShown = 3;
        ReconnectBackoff::Random random; // the jitter's source; QRandomGenerator when empty
    };

    static constexpr auto kTokenKey = "fcm_token";
    static constexpr auto kLastEventIdKey = "notices_last_event_id";
    // The last notice shown and when: {"id": ID, "shown_at": ISO 8601 UTC}, written with
    // the last event id.
    static constexpr auto kLastShownKey = "notices_last_shown";
    static constexpr auto kNoticesPath = "/resource/brimbleeduction/api/notices";
    // A stream without a last event id asks for the notices of the last day with this
    // query item ("catch_up=1"); a server that sends them says so with this header, and
    // ends them with an event that has an id and no data (where the stream stands).
    static constexpr auto kCatchUpQueryItem = "catch_up";
    static constexpr auto kCatchUpHeader = "Brimble-Catch-Up";
    // The server's answer to a stream for a token it has no registration of.
    static constexpr auto kUnknownTokenError = "unknown_token";
    // Answers of that kind in a row (with a wait between) before a new token is made:
    // the registration of a new token may still be on its way at the first one.
    static constexpr int kUnknownAnswersBeforeNewToken = 2;

    explicit DesktopMessagingClient(QObject *parent = nullptr);
    DesktopMessagingClient(Options options, QObject *parent = nullptr);
    ~DesktopMessagingClient() override;

    QCoro::Task<> initialize() override;
    void onBackgroundMessage(BackgroundMessageHandler handler) override;
    QCoro::Task<AuthorizationStatus> requestPermission(NotificationPermissionOptions options) override;
    QCoro::Task<>
    setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options) override;
    // Always none: the desktop does not start the app from a notification.
    QCoro::Task<std::optional<RemoteMessage>> getInitialMessage() override;
    // The token; the first call also opens the notice stream.
    QCoro::Task<std::optional<QString>> getToken() override;
    // The newest of the notices last handed to the app to show, and when.
    std::optional<ShownNotice> lastShownNotice() const override { return _lastShown; }

    // Listens to this server from now on (the stream opens again there at once when it
    // is open); by default the content server of the settings. The last event id is
    // one per installation and goes with the stream to the new server: that server
    // starts at its newest notice when it has handed out no such id.
    void listenTo(NoticeServer server) override;
    // The server listened to.
    NoticeServer server() const { return _server.value_or(NoticeServer::configuredServer()); }

    // The user clicked the local notification with this id: the message shown under it
    // is reported as opened and the app's window is raised.
    void notificationActivated(qint32 notificationId);

    // Closes the stream for good and stores the last event id. Called when the
    // application quits.
    void stop();

    // Whether the stream is open now (tests).
    bool isConnected() const { return _connected; }
    // The id of the last event taken, whether stored yet or not (tests).
    QByteArray lastEventId() const { return _lastEventId; }
    // A new random token in base64url.
    static QString makeToken();

signals:
    // The stream opened, or dropped (tests and diagnostics).
    void connectedChanged(bool connected);

private:
    // The notices a stream catches up on, until it says where it stands.
    struct CatchUp {
        std::deque<RemoteMessage> newest; // oldest first, at most maxCatchUpShown
        qint64 leftOut = 0;               // older ones not kept
        QByteArray lastId;                // of the last event taken
    };

    static QCoro::Task<> _listen(QPointer<DesktopMessagingClient> self);
    static QCoro::Task<> _run(QPointer<DesktopMessagingClient> self);
    static QCoro::Task<bool> _readStream(QPointer<DesktopMessagingClient> self, QNetworkReply *reply,
                                         bool catchingUp);
    // Takes one event: a notice to show goes to `toShow`, an id to keep to _lastEventId.
    void takeEvent(StreamEvent event, std::vector<RemoteMessage> &toShow);
    // Whether the server listened to may give this event; false: dropped whole.
    bool isTrusted(const StreamEvent &event);
    void takeId(const QByteArray &id);
    // Ends the catch-up: its newest notices go to `toShow`, newest first, and the id
    // becomes the position (or the last id taken).
    void finishCatchUp(const std::optional<QByteArray> &position, std::vector<RemoteMessage> &toShow);
    // Writes _lastEventId to the preferences store when it is not stored yet: at once
    // when the last write is eventIdStoreInterval ago (or the client has stopped),
    // otherwise when it will be.
    void storeEventIdSoon();
    // One write of _lastEventId (its removal when empty).
    static QCoro::Task<> _storeEventId(QPointer<DesktopMessagingClient> self);
    // Writes _lastEventId now, after a write under way, unless it is stored already.
    static QCoro::Task<> _storeEventIdNow(QPointer<DesktopMessagingClient> self);
    // Closes the stream; `storeLastId`: and stores the last event id.
    void close(bool storeLastId);
    QCoro::Task<> replaceUnknownToken();
    void setConnected(bool connected);
    void remember(const RemoteMessage &message);
    PreferencesStore &preferences();

    Options _options;
    bool _initialized = false;
    bool _started = false;
    bool _stopped = false;
    bool _connected = false;
    bool _running = false;       // the stream's loop runs
    bool _serverChanged = false; // listenTo() ended the stream
    bool _hadEventId = false;    // an event id was kept or stored: no catch-up
    std::optional<NoticeServer> _server;
    std::optional<NoticeTrust> _trust; // of the stream being opened or open
    std::optional<CatchUp> _catchUp;
    QString _token;
    QByteArray _lastEventId;   // the last id taken
    QByteArray _storedEventId; // what the preferences store holds
    std::optional<ShownNotice> _lastShown;
    std::optional<ShownNotice> _storedLastShown;
    bool _storingEventId = false;
    std::optional<std::chrono::milliseconds> _lastEventIdStoreAt;
    ClockTimer _eventIdStoreTimer;
    Wakeup _eventIdStored;          // after each write of the id, and when the client stops
    QPointer<QNetworkReply> _reply; // the open stream
    EventStreamParser _parser;
    ReconnectBackoff _backoff;
    SlidingWindowLimit _shownLimit;
    int _unknownAnswers = 0;
    // Warnings that a flood of events would repeat, one burst each.
    WarningBurst _ignoredIdWarnings;
    WarningBurst _oversizedWarnings;
    WarningBurst _malformedWarnings;
    WarningBurst _overLimitWarnings;
    WarningBurst _storeWarnings;
    WarningBurst _untrustedWarnings;
    BackgroundMessageHandler _backgroundHandler = nullptr;
    // The latest messages shown, by notification id, for clicks on them.
    std::list<std::pair<qint32, RemoteMessage>> _shown;
};

} // namespace brimble
