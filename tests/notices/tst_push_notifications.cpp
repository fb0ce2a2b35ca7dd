/*
 * Exercises the push notification service end to end against a local HTTP server and fake
 * messaging, notification and device sources. Each test puts the fakes in a chosen state, runs one
 * of the service's coroutines, and then checks three kinds of trace: the HTTP requests that
 * arrived, the calls the fakes recorded, and the lines printed. Settings reach the service through
 * BRIMBLE_ environment variables, so they must be in place before the call that uses them. Work
 * that the service leaves running in the background is awaited with waitUntil or QTRY_COMPARE
 * before it is checked. Throttled registrations run on a hand-driven clock instead of real time.
 */
#include "NoticeFakes.h"
#include "StdoutCapture.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "asset_pack_manager/ContentOrigin.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "asset_pack_manager/ManifestSource.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "notices/PushNotificationService.h"
#include "platform/PlatformServices.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace brimble;
using test::FakeDeviceInfoSource;
using test::FakeLocalNotifications;
using test::FakeMessagingClient;
using test::StdoutCapture;

namespace {

// Both paths serve twice: as routes on the test servers and as exact matches against the path of
// recorded requests. A registration sent to a path that differs in one character would therefore
// not be counted by registrations().
const QString kSavePath = QStringLiteral("/resource/brimbleeduction/api/save_fcm_token.php");
const QString kReportPath = QStringLiteral("/resource/brimbleeduction/api/device_report");

// Awaits a registration and says when it is over, for tests that drive the clock
// meanwhile.
QCoro::Task<> saveAndMark(QString token, std::shared_ptr<bool> done)
{
    // The flag is set after the whole registration is over, pauses and further tries included,
    // whether or not the server accepted it. Token and flag are taken by value because the
    // coroutine suspends and outlives the expressions its caller passed in; references could
    // dangle.
    co_await PushNotificationService::_saveDeviceToken(std::move(token));
    *done = true;
}

// Keeps "absent" and "empty" apart: an invalid QVariant becomes nullopt, while a valid one holding
// "" becomes an empty string. The foreground and id tests depend on that difference.
std::optional<QString> optionalText(const QVariant &value)
{
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

// Builds a message as the messaging client would deliver it. When hasNotification is false, title
// and body are ignored and the message has no notification part at all, which differs from a part
// whose two texts are both absent.
RemoteMessage message(std::optional<QString> id, bool hasNotification, const QVariant &title,
                      const QVariant &body, QMap<QString, QString> data = {})
{
    RemoteMessage m;
    m.messageId = std::move(id);
    if (hasNotification)
        m.notification = RemoteNotification{optionalText(title), optionalText(body)};
    m.data = std::move(data);
    return m;
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so the members
// below are fresh for each row. The service and PlatformServices are process-wide, which is why
// both ends of a row reset them.
class TestPushNotifications : public QObject {
    Q_OBJECT

    std::unique_ptr<test::IsolatedHome> home;
    std::unique_ptr<test::TestHttpServer> server;
    // The three fakes are shared with PlatformServices: the service finds them there, while the
    // test keeps its own pointers to script failures, push messages and read the recorded calls.
    std::shared_ptr<FakeMessagingClient> messaging;
    std::shared_ptr<FakeLocalNotifications> notifications;
    std::shared_ptr<FakeDeviceInfoSource> device;

    // The registrations the server received (it also gets the device's reports).
    QList<test::HttpRequestRecord> registrations() const
    {
        QList<test::HttpRequestRecord> found;
        for (const auto &request : server->requests()) {
            if (request.path == kSavePath)
                found << request;
        }
        return found;
    }

    // The same filter as registrations(), reduced to the bodies, for tests that count token saves
    // without needing the method or headers.
    QList<QByteArray> tokenSaveBodies() const
    {
        QList<QByteArray> bodies;
        for (const auto &request : server->requests()) {
            if (request.path == kSavePath)
                bodies << request.body;
        }
        return bodies;
    }

private slots:
    // Order matters here. The server must be running before its address can go into the
    // environment, and the service and the platform table are reset before the reporter and the
    // fakes are installed, so that nothing from an earlier row takes part.
    void init()
    {
        home = std::make_unique<test::IsolatedHome>();
        server = std::make_unique<test::TestHttpServer>();
        server->route("POST", kSavePath, test::HttpReply::json({}));
        // A successful registration is followed by a device report, so this path needs an answer
        // too. Several tests wait for the report as the sign that a registration has gone through.
        server->route("POST", kReportPath, test::HttpReply::json(R"({"status":"ok"})"));
        qputenv("BRIMBLE_CONTENT_SERVER", server->baseAddress().toUtf8());
        PlatformServices::instance().reset();
        PushNotificationService::resetForTests();
        // The reports tell of no lessons here (the pack system has its own tests).
        DeviceReporter::Sources sources;
        // A lambda coroutine without captures, so nothing it needs can die while it is suspended.
        // It yields an empty ContentReport at once.
        sources.content = []() -> QCoro::Task<ContentReport> { co_return ContentReport{}; };
        PushNotificationService::useDeviceReporter(DeviceReporter::Options{}, sources);
        messaging = std::make_shared<FakeMessagingClient>();
        notifications = std::make_shared<FakeLocalNotifications>();
        device = std::make_shared<FakeDeviceInfoSource>();
        // Registered under the interface type, not the fake's own type, since the interface is
        // what the service asks for.
        PlatformServices::instance().set<MessagingClient>(messaging);
        PlatformServices::instance().set<LocalNotifications>(notifications);
        PlatformServices::instance().set<DeviceInfoSource>(device);
    }

    void cleanup()
    {
        // The service is reset while the server and the fakes still exist, and only then are they
        // released. The environment variables are removed whether or not the row set them, so that
        // a class name or notice key cannot leak into the next test.
        PushNotificationService::resetForTests();
        PlatformServices::instance().reset();
        messaging.reset();
        notifications.reset();
        device.reset();
        server.reset();
        home.reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
        qunsetenv("BRIMBLE_CLASS");
        qunsetenv("BRIMBLE_DEVICE_NAME");
        qunsetenv("BRIMBLE_NOTICE_KEYS");
    }

    void setupStopsAtTheFailingStep_data()
    {
        QTest::addColumn<QString>("failingCall");
        QTest::addColumn<bool>("inLocalNotifications");
        QTest::addColumn<QStringList>("messagingCalls");
        QTest::addColumn<QString>("error");

        // The calls of a complete set-up, in order. Each row expects a prefix of this list that
        // includes the failing call: a failing requestPermission gives all.mid(0, 3), that is
        // initialize, onBackgroundMessage and requestPermission. Changing the order of the set-up
        // means changing this list.
        const QStringList all{QStringLiteral("initialize"),
                              QStringLiteral("onBackgroundMessage"),
                              QStringLiteral("requestPermission"),
                              QStringLiteral("setForegroundNotificationPresentationOptions"),
                              QStringLiteral("getInitialMessage"),
                              QStringLiteral("getToken")};
        QTest::newRow("messaging client")
            << "initialize" << false << all.mid(0, 1) << "PlatformException(messaging, initialize failed)";
        QTest::newRow("background handler") << "onBackgroundMessage" << false << all.mid(0, 2)
                                            << "PlatformException(messaging, onBackgroundMessage failed)";
        // Both fakes have a call named "initialize", so the boolean column decides which one
        // fails. This row still expects two messaging calls, because the local notifications come
        // after initialize and onBackgroundMessage.
        QTest::newRow("local notifications")
            << "initialize" << true << all.mid(0, 2) << "PlatformException(notifications, initialize failed)";
        QTest::newRow("permission") << "requestPermission" << false << all.mid(0, 3)
                                    << "PlatformException(messaging, requestPermission failed)";
        QTest::newRow("presentation")
            << "setForegroundNotificationPresentationOptions" << false << all.mid(0, 4)
            << "PlatformException(messaging, "
               "setForegroundNotificationPresentationOptions failed)";
        QTest::newRow("token") << "getToken" << false << all
                               << "PlatformException(messaging, getToken failed)";
    }

    void setupStopsAtTheFailingStep()
    {
        QFETCH(QString, failingCall);
        QFETCH(bool, inLocalNotifications);
        QFETCH(QStringList, messagingCalls);
        QFETCH(QString, error);
        // A token is available from the start, yet no row may send it in the first run; it is used
        // by the second run further down, which must register it.
        messaging->token = QStringLiteral("token-1");
        (inLocalNotifications ? notifications->failOn : messaging->failOn) << failingCall;
        {
            StdoutCapture log;
            // The failure does not escape from initialize(): the run returns normally and the
            // printed line is the sole sign of it. The exact comparison also shows that nothing
            // else is printed up to that point.
            test::run(PushNotificationService::initialize());
            QCOMPARE(log.lines(),
                     QStringList{QStringLiteral("Firebase notification setup failed: ") + error});
        }
        // The failing call is recorded too, so it ends the expected list. The check after this one
        // expects no local notification calls in two rows: one messaging call alone, or
        // onBackgroundMessage failing. The "local notifications" row also has two messaging calls,
        // but there the local initialize was attempted and recorded.
        QCOMPARE(messaging->calls, messagingCalls);
        // The local notifications are set up after the background handler is registered.
        QCOMPARE(notifications->calls.isEmpty(),
                 messagingCalls.size() < 2 || failingCall == "onBackgroundMessage");
        // The service must not count as initialized after a failure, otherwise the second call
        // below would return without doing anything.
        QVERIFY(!PushNotificationService::isInitialized());
        QVERIFY(server->requests().isEmpty());

        // Nothing after the failing step is listening: a message shows nothing.
        if (!messagingCalls.contains(QStringLiteral("getInitialMessage"))) {
            // Left out for the getToken row, the one row whose calls include getInitialMessage:
            // its set-up got past the steps this check is about.
            messaging->receive(message(QStringLiteral("m"), true, QStringLiteral("Hi"), QVariant()));
            QVERIFY(notifications->shown.empty());
        }

        // A later call runs the whole set-up again, and subscribes only once.
        messaging->failOn.clear();
        notifications->failOn.clear();
        // Emptied so that first() below speaks of the second run. Without this, the "initialize"
        // left over from the failed run would satisfy the check even if the set-up resumed
        // halfway.
        messaging->calls.clear();
        {
            StdoutCapture log;
            test::run(PushNotificationService::initialize());
            QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));
        }
        QCOMPARE(messaging->calls.first(), QStringLiteral("initialize"));
        // One save in total over both runs, since the failed run sent nothing.
        QVERIFY(test::waitUntil([&] { return tokenSaveBodies().size() == 1; }));
        messaging->receive(message(QStringLiteral("m"), true, QStringLiteral("Hi"), QVariant()));
        messaging->receive(message(QStringLiteral("m2"), true, QStringLiteral("Again"), QVariant()));
        // One subscription: each message shows once, in order.
        QTRY_COMPARE(notifications->shown.size(), size_t(2));
        // QTRY_COMPARE is content as soon as two notifications exist. Running the pending events
        // and comparing again catches a third or fourth one that a doubled subscription would show
        // a moment later.
        test::flushEvents();
        QCOMPARE(notifications->shown.size(), size_t(2));
        QCOMPARE(notifications->shown.at(0).title, std::optional<QString>(QStringLiteral("Hi")));
        QCOMPARE(notifications->shown.at(1).title, std::optional<QString>(QStringLiteral("Again")));
    }

    void setupRegistersTheTokenAndEveryRefresh()
    {
        // The blanks around the token are deliberate: the request must carry it trimmed, while the
        // masked log line below is made from the untrimmed text.
        messaging->token = QStringLiteral("  abc-DEF_123:xyz  ");
        StdoutCapture log;
        test::run(PushNotificationService::initialize());
        // The registration and what follows it finish in the background.
        QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));

        // What the set-up asked for.
        QCOMPARE(notifications->settings->appName, QStringLiteral("Brimble Education"));
        const NotificationPermissionOptions permission = *messaging->permissionOptions;
        QVERIFY(permission.alert && permission.badge && permission.sound);
        QVERIFY(!permission.announcement && !permission.carPlay && !permission.criticalAlert &&
                !permission.provisional && !permission.providesAppNotificationSettings);
        const ForegroundPresentationOptions presentation = *messaging->presentationOptions;
        QVERIFY(presentation.alert && presentation.badge && presentation.sound);
        QVERIFY(messaging->backgroundHandler == &_firebaseMessagingBackgroundHandler);

        // The token save was awaited by the set-up: the request is already there.
        QCOMPARE(registrations().size(), 1);
        const auto request = registrations().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, kSavePath);
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        QVERIFY(request.header("content-type").startsWith("application/x-www-form-urlencoded"));
        // The form is compared byte for byte, so field order counts as well. The colon of the
        // token becomes %3A and the space in "Test PC" becomes a plus sign. The phone number is
        // derived from the token by keeping its letters and digits: abc-DEF_123:xyz gives
        // device_abcDEF123xyz.
        QCOMPARE(request.body, QByteArray("fcm_token=abc-DEF_123%3Axyz&device_name=Test+PC&platform=linux"
                                          "&phone_no=device_abcDEF123xyz&user_name=Test+User"));

        // A refresh arrives through the messaging client's stream and nobody awaits its
        // registration, hence the wait. The ampersand in the check after it makes sure that the
        // token ends there and is not merely a prefix.
        messaging->refreshToken(QStringLiteral("fresh-token-2"));
        QVERIFY(test::waitUntil([&] { return registrations().size() == 2; }));
        QVERIFY(registrations().at(1).body.startsWith("fcm_token=fresh-token-2&"));

        // A second call does nothing.
        const QStringList callsBefore = messaging->calls;
        // Compared with a copy of the call list taken just before, so that a repeated call shows
        // even if it would succeed without printing anything.
        test::run(PushNotificationService::initialize());
        QCOMPARE(messaging->calls, callsBefore);

        // The token is logged masked, never in full.
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM token: ")),
                 QStringList{QStringLiteral("FCM token:   abc-…(19 chars)")});
        // The mask keeps the first six characters and gives the full length. The first token has
        // two leading blanks, so its six are "  abc-", and 15 characters plus four blanks make 19;
        // "fresh-token-2" has 13.
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM token refreshed: ")),
                 QStringList{QStringLiteral("FCM token refreshed: fresh-…(13 chars)")});
        QVERIFY(!log.text().contains(QStringLiteral("abc-DEF_123")));
        QVERIFY(!log.text().contains(QStringLiteral("fresh-token-2")));
    }

    void anAbsentTokenIsNotSent()
    {
        StdoutCapture log;
        // The fake has no token here, and that is not a failure: the set-up completes and logs
        // "null" in place of a masked token.
        test::run(PushNotificationService::initialize());
        // The registration and what follows it finish in the background.
        QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM token: ")),
                 QStringList{QStringLiteral("FCM token: null")});
        // A refresh to blanks must be dropped. If it were sent, it would be the first
        // registration, and the check on first() below would not find "later-token".
        messaging->refreshToken(QStringLiteral("   "));
        // The next refresh is the first token sent.
        messaging->refreshToken(QStringLiteral("later-token"));
        QTRY_COMPARE(registrations().size(), 1);
        QVERIFY(registrations().first().body.startsWith("fcm_token=later-token&"));
    }

    // The token's registration, the reports and the stream follow the server the
    // manifest in use came from: the configured one, or a school server found on the
    // network whose notices a key of notice_keys signs; a folder serves no notices, and
    // with the stored manifest the server that served it stays.
    void noticesFollowTheManifestsServer_data()
    {
        QTest::addColumn<QString>("origin"); // "found", "folder", "configured"
        QTest::addColumn<bool>("noticeKey");
        QTest::addColumn<bool>("storedCopy");
        QTest::addColumn<bool>("toSchool"); // the registration moves to the found server
        // A fragment of the expected log line. Where it holds an address it ends before the port,
        // because the test servers get theirs at run time.
        QTest::addColumn<QString>("logged");
        QTest::newRow("a found server whose notice key is set")
            << "found" << true << false << true << "Notices from the server http://127.0.0.1:";
        QTest::newRow("a found server without a notice key")
            << "found" << false << false << false
            << "Notices stay with the content server (http://127.0.0.1:";
        // With the stored copy in use, the server that served it still gets the registration, as
        // if the manifest had just been fetched from it. Just the wording of the log differs from
        // the first row.
        QTest::newRow("the stored copy of a found server") << "found" << true << true << true
                                                           << "The stored manifest is in use; notices "
                                                              "stay with the server http://127.0.0.1:";
        QTest::newRow("the stored copy of the content server")
            << "configured" << true << true << false
            << "The stored manifest is in use; notices stay with the content server";
        QTest::newRow("a folder") << "folder" << true << false << false << "which serves no notices";
    }

    void noticesFollowTheManifestsServer()
    {
        QFETCH(QString, origin);
        QFETCH(bool, noticeKey);
        QFETCH(bool, storedCopy);
        QFETCH(bool, toSchool);
        QFETCH(QString, logged);
        // The key pair is made on the spot. Nothing here is signed with it: what counts for this
        // choice is whether a notice key is configured at all.
        if (noticeKey)
            qputenv("BRIMBLE_NOTICE_KEYS",
                    publisherKeyText(publicKeyOfPrivateKey(generatePrivateKeyPem())).toLatin1());
        // The second server, with the same two routes as the content server. Which of the two
        // receives the requests is the outcome under test.
        test::TestHttpServer school;
        school.route("POST", kSavePath, test::HttpReply::json({}));
        school.route("POST", kReportPath, test::HttpReply::json(R"({"status":"ok"})"));
        messaging->token = QStringLiteral("tok-1");
        test::run(PushNotificationService::initialize());
        QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));
        // Waiting for the first report lets the initial registration finish before the origin
        // changes. The later counts build on it: one report and one registration at the content
        // server so far.
        QVERIFY(test::waitUntil([&] { return server->count("POST", kReportPath) == 1; }));

        ContentOrigin content;
        if (origin == u"found") {
            // A found origin is filled in by hand, with its kind, a base address ending in a
            // slash, and a display name. The other two origins are derived from the address of a
            // manifest, a file URL in the first case and an http one in the second.
            content.base = QUrl(school.baseAddress() + QStringLiteral("/"));
            content.kind = ContentOrigin::Kind::Found;
            content.displayName =
                QStringLiteral("the school server \"Room 4\" (%1)").arg(school.baseAddress());
        } else if (origin == u"folder") {
            content = ContentOrigin::ofManifest(
                QUrl::fromLocalFile(home->path() + QString::fromLatin1(ManifestSource::kManifestPath)));
        } else {
            content = ContentOrigin::ofManifest(
                contentServerUrl(QString::fromLatin1(ManifestSource::kManifestPath)));
        }
        test::NoticeLogCapture log;
        PushNotificationService::_useContentOrigin(content, storedCopy);
        // Checked without waiting, so the decision has to be logged before _useContentOrigin
        // returns. The registration and the report that follow from it come later.
        QCOMPARE(test::NoticeLogCapture::count(logged), 1);
        if (toSchool) {
            // Registered there, reported there, and listened to there.
            QVERIFY(test::waitUntil([&] { return school.count("POST", kReportPath) == 1; }));
            QCOMPARE(school.count("POST", kSavePath), 1);
            QVERIFY(school.requests().first().body.startsWith("fcm_token=tok-1&"));
            QCOMPARE(messaging->listenedTo.size(), 1);
            // The fake records the server of each request to listen. The initial set-up leaves no
            // entry, so the first entry belongs to the switch to the school server and the second,
            // further down, to the way back.
            QCOMPARE(messaging->listenedTo.first().baseUrl.toString(), school.baseAddress());
            QVERIFY(!messaging->listenedTo.first().configured);
            QVERIFY(!PushNotificationService::noticeServer().configured);

            // Back to the content server when the manifest comes from it again.
            PushNotificationService::_useContentOrigin(
                ContentOrigin::ofManifest(
                    contentServerUrl(QString::fromLatin1(ManifestSource::kManifestPath))),
                false);
            // The second report at the content server: one from the set-up and one from the
            // return. The registrations below add up to two for the same reason.
            QVERIFY(test::waitUntil([&] { return server->count("POST", kReportPath) == 2; }));
            QCOMPARE(registrations().size(), 2);
            QCOMPARE(messaging->listenedTo.size(), 2);
            QVERIFY(messaging->listenedTo.last().configured);
        } else {
            // Nothing is expected to happen in this branch, so there is nothing to wait for.
            // Pending events are run first, to give a wrong registration the chance to start
            // before the counts are taken.
            test::flushEvents();
            QCOMPARE(school.requests().size(), 0);
            QCOMPARE(registrations().size(), 1);
            QVERIFY(messaging->listenedTo.isEmpty());
            QVERIFY(PushNotificationService::noticeServer().configured);
        }
    }

    void tokenSaveOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("logged");
        // Success means 200 to 299 and prints nothing, whatever the body holds; "created" is not
        // even JSON. 300 is the first status above that range and already counts as a failure,
        // logged with the status and the body as received.
        QTest::newRow("200") << 200 << QByteArray("{\"ok\":true}") << QStringList{};
        QTest::newRow("201") << 201 << QByteArray("created") << QStringList{};
        QTest::newRow("300") << 300 << QByteArray("choose")
                             << QStringList{"FCM token save failed: 300 choose"};
        QTest::newRow("404") << 404 << QByteArray("not here")
                             << QStringList{"FCM token save failed: 404 not here"};
        QTest::newRow("500") << 500 << QByteArray("{\"error\":\"db\"}")
                             << QStringList{"FCM token save failed: 500 {\"error\":\"db\"}"};
    }

    void tokenSaveOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, logged);
        // Replaces the successful answer that init() set up for this path.
        server->route("POST", kSavePath, test::HttpReply::json(body, status));
        StdoutCapture log;
        // The save is called directly, without initialize(), so the log holds just what the save
        // itself prints and can be compared whole.
        test::run(PushNotificationService::_saveDeviceToken(QStringLiteral("tok")));
        QCOMPARE(registrations().size(), 1);
        QCOMPARE(log.lines(), logged);
    }

    void tokenSaveErrorsAreLogged_data()
    {
        // These cases print "save error", as opposed to the "save failed" used when the server did
        // answer with a refusing status. The first row is turned down before any connection is
        // made; in the second, the connection itself is refused.
        QTest::addColumn<QString>("serverBase");
        QTest::addColumn<QString>("expected");
        // Plain http away from this machine would send the token in the clear.
        QTest::newRow("insecure address") << "http://push.example.com"
                                          << "FCM token save error: refusing to send the push token to "
                                             "http://push.example.com" +
                                                 kSavePath +
                                                 ": only https, or http on this machine, is allowed "
                                                 "(allow_plain_http is off)";
        QTest::newRow("nobody listening") << "http://127.0.0.1:1"
                                          << "FCM token save error: connection refused at 127.0.0.1:1";
    }

    void tokenSaveErrorsAreLogged()
    {
        QFETCH(QString, serverBase);
        QFETCH(QString, expected);
        // Takes the place of the address that init() set, before anything has been sent.
        qputenv("BRIMBLE_CONTENT_SERVER", serverBase.toUtf8());
        StdoutCapture log;
        test::run(PushNotificationService::_saveDeviceToken(QStringLiteral("tok")));
        QCOMPARE(log.lines(), QStringList{expected});
    }

    void blankTokensAreNotSent()
    {
        StdoutCapture log;
        // Three ways of having no token: none at all, a null string and mere whitespace. The check
        // covers all requests, not just registrations, so a device report sent without a
        // registration would fail it too.
        test::run(PushNotificationService::_saveDeviceToken(std::nullopt));
        test::run(PushNotificationService::_saveDeviceToken(QString()));
        test::run(PushNotificationService::_saveDeviceToken(QStringLiteral(" \t\n")));
        QVERIFY(server->requests().isEmpty());
        QVERIFY(log.lines().isEmpty());
    }

    void fallbackPhoneNumber_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("phone");
        QTest::newRow("letters and digits kept in order") << "a:b-C_1.2"
                                                          << "device_abC12";
        // The limit of 20 counts the characters kept, not positions in the token. Ten letters and
        // ten digits fill it, so "klmnop" is dropped. Cutting the token to 20 characters before
        // filtering would count the hyphen and lose the final 9.
        QTest::newRow("first 20 only") << "ABCDEFGHIJ-0123456789-klmnop"
                                       << "device_ABCDEFGHIJ0123456789";
        QTest::newRow("nothing usable") << ":-_/. "
                                        << "device_";
        // Only ASCII letters and digits may stay. The accented letter and the Arabic-Indic digit
        // would pass a Unicode-aware test such as QChar::isLetterOrNumber, so the filter cannot
        // rely on one.
        QTest::newRow("non-ASCII letters dropped") << "éa١b"
                                                   << "device_ab";
        QTest::newRow("empty") << ""
                               << "device_";
    }

    void fallbackPhoneNumber()
    {
        QFETCH(QString, token);
        QFETCH(QString, phone);
        QCOMPARE(PushNotificationService::_fallbackPhoneNoForToken(token), phone);
    }

    void deviceInfo_data()
    {
        QTest::addColumn<QString>("computerName");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("logged");
        // A computer name is used exactly as given, outer blanks included; trimming serves only to
        // decide whether it is blank. A name of a space and a tab therefore gives way to the
        // model.
        QTest::newRow("name as set") << " Class PC "
                                     << "LENOVO ThinkPad" << false << " Class PC "
                                     << "linux" << QStringList{};
        QTest::newRow("blank name") << " \t"
                                    << "LENOVO ThinkPad" << false << "LENOVO ThinkPad"
                                    << "linux" << QStringList{};
        // A failed lookup does not reach the caller: the error is logged, and both the device name
        // and the platform take their fallback values, although the fake does hold a name and a
        // model.
        QTest::newRow("lookup fails")
            << "x"
            << "y" << true << "Unknown Device"
            << "unknown"
            << QStringList{"Device info lookup failed: PlatformException(device_info, no "
                           "answer)"};
    }

    void deviceInfo()
    {
        QFETCH(QString, computerName);
        QFETCH(QString, model);
        QFETCH(bool, fail);
        QFETCH(QString, deviceName);
        QFETCH(QString, platform);
        QFETCH(QStringList, logged);
        device->info = MachineInfo{computerName, model, QString()};
        device->fail = fail;
        StdoutCapture log;
        const DeviceRegistrationInfo info = test::run(PushNotificationService::_deviceInfo());
        QCOMPARE(info.deviceName, deviceName);
        QCOMPARE(info.platform, platform);
        QCOMPARE(log.lines(), logged);
    }

    void anEmptyComputerNameSendsTheModel()
    {
        // The same fallback to the model, this time followed into the request, where spaces become
        // plus signs and the dot stays as it is. The ampersands on both sides pin the whole field
        // value.
        device->info = MachineInfo{QString(), QStringLiteral("Dell Inc. OptiPlex 7090"), QString()};
        test::run(PushNotificationService::_saveDeviceToken(QStringLiteral("t")));
        QCOMPARE(registrations().size(), 1);
        QVERIFY(registrations().first().body.contains("&device_name=Dell+Inc.+OptiPlex+7090&"));
    }

    // The registration names the machine by its setting, the local user and its class,
    // so that a teacher can tell machines, accounts and classes apart.
    void theRegistrationNamesMachineUserAndClass_data()
    {
        QTest::addColumn<QByteArray>("className");  // BRIMBLE_CLASS; empty: unset
        QTest::addColumn<QByteArray>("deviceName"); // BRIMBLE_DEVICE_NAME; empty: unset
        QTest::addColumn<bool>("lookupFails");
        QTest::addColumn<QByteArray>("fields"); // after the token and before the phone field
        QTest::addColumn<QByteArray>("end");    // after the phone field
        QTest::addColumn<int>("warnings");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << false
                                     << QByteArray("device_name=Test+PC&platform=linux")
                                     << QByteArray("&user_name=Test+User") << 0;
        QTest::newRow("a class") << QByteArray("2B") << QByteArray() << false
                                 << QByteArray("device_name=Test+PC&platform=linux")
                                 << QByteArray("&user_name=Test+User&class=2B") << 0;
        // The class limit counts characters, not bytes. U+1000 takes three bytes in UTF-8, so this
        // class has 32 characters but 96 bytes, and it is still sent.
        QTest::newRow("a class of 32 characters, in Burmese")
            << QString(32, QChar(0x1000)).toUtf8() << QByteArray() << false
            << QByteArray("device_name=Test+PC&platform=linux")
            << "&user_name=Test+User&class=" + QString(32, QChar(0x1000)).toUtf8().toPercentEncoding() << 0;
        // One character over the limit. The class is not shortened: its field is left out entirely
        // and one warning is logged.
        QTest::newRow("a class too long to send")
            << QByteArray(33, 'x') << QByteArray() << false
            << QByteArray("device_name=Test+PC&platform=linux") << QByteArray("&user_name=Test+User") << 1;
        QTest::newRow("the machine's name set") << QByteArray() << QByteArray("Library PC 3") << false
                                                << QByteArray("device_name=Library+PC+3&platform=linux")
                                                << QByteArray("&user_name=Test+User") << 0;
        // A configured name that is too long is not shortened either. The looked-up name takes its
        // place, again with one warning.
        QTest::newRow("a name too long to send")
            << QByteArray() << QByteArray(257, 'n') << false
            << QByteArray("device_name=Test+PC&platform=linux") << QByteArray("&user_name=Test+User") << 1;
        // The configured name and class do not depend on the lookup, so they survive its failure.
        // The platform then reads "unknown", and user_name is still sent, but empty.
        QTest::newRow("the name set, the lookup failing")
            << QByteArray("2B") << QByteArray("Library PC 3") << true
            << QByteArray("device_name=Library+PC+3&platform=unknown") << QByteArray("&user_name=&class=2B")
            << 0;
    }

    void theRegistrationNamesMachineUserAndClass()
    {
        QFETCH(QByteArray, className);
        QFETCH(QByteArray, deviceName);
        QFETCH(bool, lookupFails);
        QFETCH(QByteArray, fields);
        QFETCH(QByteArray, end);
        QFETCH(int, warnings);
        // On Linux an empty value does not remove the variable but sets it to an empty string. The
        // rows meant as unset therefore also require the service to treat an empty setting like a
        // missing one.
        qputenv("BRIMBLE_CLASS", className);
        qputenv("BRIMBLE_DEVICE_NAME", deviceName);
        device->fail = lookupFails;
        test::NoticeLogCapture log;
        StdoutCapture out;
        test::run(PushNotificationService::_saveDeviceToken(QStringLiteral("tok")));
        QCOMPARE(registrations().size(), 1);
        // The phone field is the same in every row, device_tok from the token "tok", so it is
        // written here and the columns hold what comes before and after it.
        QCOMPARE(registrations().first().body, "fcm_token=tok&" + fields + "&phone_no=device_tok" + end);
        QCOMPARE(test::NoticeLogCapture::count(QStringLiteral("longer than")), warnings);
        // The report that follows names the machine alike.
        QVERIFY(test::waitUntil([&] { return server->count("POST", kReportPath) == 1; }));
        // The report comes after the registration, so it is the last request recorded once the
        // wait is over.
        const QJsonObject report = QJsonDocument::fromJson(server->requests().last().body).object();
        // The length is measured after decoding, in line with the limit in characters; measured in
        // bytes, the Burmese class would wrongly be expected to be missing. A class left out of
        // the report and an empty one both read as an empty string here.
        QCOMPARE(report.value("class").toString(),
                 QString::fromUtf8(QString::fromUtf8(className).size() > 32 ? "" : className));
        QCOMPARE(report.value("user_name").toString(), lookupFails ? QString() : QStringLiteral("Test User"));
    }

    // A registration refused for now (429) is sent again after the pause the server
    // asks for, a few times, with the same token; other refusals are not retried.
    void aThrottledRegistrationIsTriedAgain_data()
    {
        QTest::addColumn<QList<test::HttpReply>>("replies");
        // Each pause is the time asked for, but at least 2, 4 and 8 seconds before the second,
        // third and fourth try, and at most 600 seconds. One number per pause, so a row with three
        // pauses expects four requests.
        QTest::addColumn<QList<int>>("pausesMs"); // before each further try
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QStringList>("logged");
        test::HttpReply throttled = test::HttpReply::json(R"({"error":"too_many_requests"})", 429);
        // Works on a copy of the throttled reply, so that each call adds its Retry-After header to
        // a reply of its own.
        const auto after = [throttled](const QByteArray &seconds) {
            test::HttpReply reply = throttled;
            reply.headers.append({QByteArray("Retry-After"), seconds});
            return reply;
        };
        const test::HttpReply ok = test::HttpReply::json(R"({"status":"ok"})");
        QTest::newRow("after the pause asked for")
            << QList<test::HttpReply>{after("6"), ok} << QList<int>{6000} << true << QStringList{};
        QTest::newRow("no Retry-After: the shortest pause")
            << QList<test::HttpReply>{throttled, ok} << QList<int>{2000} << true << QStringList{};
        // The server asks for one second each time, which is below the minimum of every try, so
        // the growing minimum decides: 2000, 4000 and 8000 ms.
        QTest::newRow("pauses grow") << QList<test::HttpReply>{after("1"), after("1"), after("1"), ok}
                                     << QList<int>{2000, 4000, 8000} << true << QStringList{};
        QTest::newRow("a day asked for: ten minutes")
            << QList<test::HttpReply>{after("86400"), ok} << QList<int>{600000} << true << QStringList{};
        // Retry-After may hold a date by the HTTP standard. The service does not work out a pause
        // from it and proceeds as if the header were absent.
        QTest::newRow("an HTTP date: the shortest pause")
            << QList<test::HttpReply>{after("Wed, 21 Oct 2037 07:28:00 GMT"), ok} << QList<int>{2000} << true
            << QStringList{};
        // A single reply serves all four tries, as the last reply of a sequence is repeated. Three
        // seconds were asked for: that exceeds the first minimum of 2 but not the later ones,
        // hence 3000, 4000 and 8000. The failure is logged once, after the last try.
        QTest::newRow("refused every time: four tries")
            << QList<test::HttpReply>{after("3")} << QList<int>{3000, 4000, 8000} << false
            << QStringList{R"(FCM token save failed: 429 {"error":"too_many_requests"})"};
        QTest::newRow("500 is not tried again")
            << QList<test::HttpReply>{test::HttpReply::json("{}", 500)} << QList<int>{} << false
            << QStringList{"FCM token save failed: 500 {}"};
    }

    void aThrottledRegistrationIsTriedAgain()
    {
        QFETCH(QList<test::HttpReply>, replies);
        QFETCH(QList<int>, pausesMs);
        QFETCH(bool, registered);
        QFETCH(QStringList, logged);
        // Must exist before the registration starts, so that its pauses wait on this clock.
        // Otherwise the ten-minute row would wait in real time.
        test::ManualClock clock;
        server->routeSequence("POST", kSavePath, replies);
        StdoutCapture log;
        auto done = std::make_shared<bool>(false);
        // Started in the background, because test::run would return only when the registration is
        // over, and it cannot get past a pause until this function advances the clock.
        spawn(saveAndMark(QStringLiteral("tok"), done));
        for (qsizetype i = 0; i < pausesMs.size(); ++i) {
            // A pause waiting on the clock: the answer before it has been handled.
            QVERIFY(test::waitUntil([&] { return registrations().size() == i + 1 && clock.pending() > 0; }));
            // A token counts as being registered during the pauses as well, not just while a
            // request is under way.
            QVERIFY(PushNotificationService::isRegistering(QStringLiteral("tok")));
            // Stops one millisecond short of the pause and checks that no further request has
            // come, then adds the last one. For a pause of 6000 that is 5999 and then 1, so a
            // pause that is too short fails here and one that is too long fails at the next wait.
            clock.advance(std::chrono::milliseconds(pausesMs[i] - 1));
            test::flushEvents();
            QCOMPARE(registrations().size(), i + 1);
            clock.advance(std::chrono::milliseconds(1));
        }
        QVERIFY(test::waitUntil([&] { return *done; }));
        // One request more than there are pauses. For the 500 row the loop does not run at all,
        // and the single request is the whole registration.
        QCOMPARE(registrations().size(), pausesMs.size() + 1);
        // The same token every time.
        for (const auto &request : registrations())
            QVERIFY(request.body.startsWith("fcm_token=tok&"));
        // The mark is taken away at the end in both outcomes, also when the last try was refused.
        QVERIFY(!PushNotificationService::isRegistering(QStringLiteral("tok")));
        // Looks at the lines beginning with "FCM " and leaves other output aside. No line is
        // expected for a refusal that is followed by another try.
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM ")), logged);
        // A registration that got through is reported at once.
        if (registered)
            QVERIFY(test::waitUntil([&] { return server->count("POST", kReportPath) == 1; }));
        else
            QCOMPARE(server->count("POST", kReportPath), 0);
    }

    void foregroundNotification_data()
    {
        QTest::addColumn<bool>("hasNotification");
        QTest::addColumn<QVariant>("title");
        QTest::addColumn<QVariant>("body");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QVariant>("shownTitle");
        QTest::addColumn<QVariant>("shownBody");

        // An invalid QVariant stands for an absent text, both in the message and in the expected
        // notification.
        const QVariant none;
        QTest::newRow("notification part")
            << true << QVariant("T") << QVariant("B") << QVariantMap{{"title", "dt"}, {"body", "db"}} << true
            << QVariant("T") << QVariant("B");
        // Title and body are chosen separately: each comes from the notification part if present
        // there, otherwise from the data entry of the same name. Here "T" comes from the part and
        // "db" from the data.
        QTest::newRow("title only, body from data")
            << true << QVariant("T") << none << QVariantMap{{"body", "db"}} << true << QVariant("T")
            << QVariant("db");
        QTest::newRow("title only, no body anywhere")
            << true << QVariant("T") << none << QVariantMap{} << true << QVariant("T") << none;
        QTest::newRow("empty part falls back to data")
            << true << none << none << QVariantMap{{"title", "dt"}} << true << QVariant("dt") << none;
        QTest::newRow("data only") << false << none << none << QVariantMap{{"title", "dt"}, {"body", "db"}}
                                   << true << QVariant("dt") << QVariant("db");
        // Data without a "title" or "body" entry yields neither text, and a message with neither
        // is not shown.
        QTest::newRow("data only without texts")
            << false << none << none << QVariantMap{{"lesson", "songs"}} << false << none << none;
        QTest::newRow("nothing at all") << true << none << none << QVariantMap{} << false << none << none;
        // An empty text is present, so it neither falls back to the data nor keeps the
        // notification from being shown.
        QTest::newRow("empty texts still count")
            << true << QVariant("") << QVariant("") << QVariantMap{} << true << QVariant("") << QVariant("");
    }

    void foregroundNotification()
    {
        QFETCH(bool, hasNotification);
        QFETCH(QVariant, title);
        QFETCH(QVariant, body);
        QFETCH(QVariantMap, data);
        QFETCH(bool, shown);
        QFETCH(QVariant, shownTitle);
        QFETCH(QVariant, shownBody);
        QMap<QString, QString> dataMap;
        for (auto it = data.constBegin(); it != data.constEnd(); ++it)
            dataMap.insert(it.key(), it.value().toString());
        // The full set-up is not run here, so the local notifications are initialized on their own
        // before one is shown.
        test::run(PushNotificationService::_initializeLocalNotifications());
        test::run(PushNotificationService::_showForegroundNotification(
            message(QStringLiteral("id"), hasNotification, title, body, dataMap)));
        QCOMPARE(notifications->shown.size(), size_t(shown ? 1 : 0));
        if (!shown)
            return;
        const auto &n = notifications->shown.front();
        QCOMPARE(n.title, optionalText(shownTitle));
        QCOMPARE(n.body, optionalText(shownBody));
        // The payload carries the message's data as a JSON object. It is parsed before the
        // comparison, so spacing and key order do not matter.
        QCOMPARE(QJsonDocument::fromJson(n.payload.toUtf8()).object().toVariantMap(), data);
    }

    void notificationIds()
    {
        // The message id is the same for every call, so differences between the results come from
        // the notification part alone.
        const auto id = [](bool hasNotification, QVariant title, QVariant body,
                           QMap<QString, QString> data = {}) {
            return PushNotificationService::notificationIdFor(
                message(QStringLiteral("x"), hasNotification, title, body, data));
        };
        // The same notification part gives the same id, whatever else the message holds.
        QCOMPARE(id(true, "Hello", "World"), id(true, "Hello", "World", {{"k", "v"}}));
        QVERIFY(id(true, "Hello", "World") != id(true, "Hello", "World!"));
        // The position of a text counts: "Hello" as title and "Hello" as body need different ids,
        // so an id made from the two texts simply joined would not do. The next check separates an
        // empty title from an absent one in the same way.
        QVERIFY(id(true, "Hello", QVariant()) != id(true, QVariant(), "Hello"));
        QVERIFY(id(true, "", QVariant()) != id(true, QVariant(), QVariant()));
        // Every message without a notification part shares one id.
        QCOMPARE(id(false, QVariant(), QVariant(), {{"title", "a"}}),
                 PushNotificationService::kDataOnlyNotificationId);
        QCOMPARE(id(false, QVariant(), QVariant(), {{"title", "b"}}),
                 PushNotificationService::kDataOnlyNotificationId);
    }

    void aFailedNotificationIsLogged()
    {
        // Only the call named "show" fails, so the initialization on the next line still succeeds
        // and the error can come from nowhere else.
        notifications->failOn << QStringLiteral("show");
        test::run(PushNotificationService::_initializeLocalNotifications());
        StdoutCapture log;
        test::run(
            PushNotificationService::_showForegroundNotification(message(std::nullopt, true, "T", "B")));
        QCOMPARE(log.lines(),
                 QStringList{"Foreground notification failed: PlatformException(notifications, show "
                             "failed)"});
    }

    void openedAndInitialMessagesAreLogged()
    {
        messaging->initialMessage = message(QStringLiteral("launch-7"), true, "T", QVariant());
        StdoutCapture log;
        test::run(PushNotificationService::initialize());
        // The launch message may be logged after initialize() has returned, hence the wait. Opened
        // messages need none: their lines are expected as soon as open() returns.
        QVERIFY(test::waitUntil(
            [&] { return !log.linesStartingWith(QStringLiteral("FCM initial notification: ")).isEmpty(); }));
        messaging->open(message(std::nullopt, true, "T", QVariant()));
        messaging->open(message(QStringLiteral("m-2"), false, QVariant(), QVariant()));
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM initial notification: ")),
                 QStringList{"FCM initial notification: launch-7"});
        QCOMPARE(log.linesStartingWith(QStringLiteral("FCM notification opened: ")),
                 (QStringList{"FCM notification opened: null", "FCM notification opened: m-2"}));
        // A message the user has already opened must not appear again as a notification, and the
        // same holds for the one that launched the app.
        QVERIFY(notifications->shown.empty());
    }

    void backgroundHandler()
    {
        {
            StdoutCapture log;
            // The handler is a free function and is called here without any set-up of the service.
            // It initializes the messaging client itself, which the call list below confirms with
            // exactly one entry.
            test::run(_firebaseMessagingBackgroundHandler(message(QStringLiteral("bg-1"), true, "T", "B")));
            QCOMPARE(log.lines(), QStringList{"FCM background message: bg-1"});
        }
        QCOMPARE(messaging->calls, QStringList{"initialize"});
        // A failing initialization is logged but does not stop the handler: the message is still
        // logged after it, with "null" for the missing id.
        messaging->failOn << QStringLiteral("initialize");
        StdoutCapture log;
        test::run(_firebaseMessagingBackgroundHandler(message(std::nullopt, false, QVariant(), QVariant())));
        QCOMPARE(
            log.lines(),
            (QStringList{"Firebase background init failed: PlatformException(messaging, initialize failed)",
                         "FCM background message: null"}));
        QVERIFY(notifications->shown.empty());
    }
};

// The guiless variant creates a QCoreApplication, so the tests run without a display. The moc file
// is included at the end because a class with Q_OBJECT that is defined in a .cpp file needs its
// generated code in the same translation unit.
QTEST_GUILESS_MAIN(TestPushNotifications)
#include "tst_push_notifications.moc"
