/*
 * Tests the desktop side of notices: showing them over D-Bus, receiving them from the server's
 * event stream, reporting clicks, and reading the machine's and the user's names. The D-Bus tests
 * start a private daemon, export a fake notification service on one connection and run the plugin
 * on another, so that calls and signals really cross a bus. What the fake service recorded is then
 * compared. The plugins are found through a process-wide registry and the push service keeps
 * process-wide state, so both are reset around each test. The name tests read files written below
 * a temporary root instead of the real system's.
 */
#include "Fakes.h"
#include "NoticeFakes.h"
#include "StdoutCapture.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "device_info/LinuxDeviceInfoSource.h"
#include "messaging/DesktopMessagingClient.h"
#include "notices/NoticePlugins.h"
#include "notices/PushNotificationService.h"
#include "notifications/FreedesktopNotifications.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace brimble;

namespace {

// A D-Bus daemon of the test's own, so that the fake notification service neither
// clashes with nor pops up on a real desktop; its configuration starts none of the
// machine's services (a notification daemon would answer where none should be).
class PrivateBus {
public:
    // Has to succeed before connect() is used, as the address comes from here. It returns false
    // where the daemon cannot be started or says nothing for five seconds, and the tests then skip
    // instead of failing.
    bool start()
    {
        _daemon.setProgram(QStringLiteral("dbus-daemon"));
        // The configuration path is a string macro joined to the option at compile time. Without
        // --nofork the daemon would leave the process that QProcess watches and could not be ended
        // from here; --print-address=1 sends the address to standard output, where it is read
        // below.
        _daemon.setArguments({QStringLiteral("--config-file=" BRIMBLE_SESSION_BUS_CONFIG),
                              QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--print-address=1")});
        _daemon.start();
        if (!_daemon.waitForStarted(5000))
            return false;
        // The output may come in pieces, so this waits for a whole line. The five seconds apply to
        // each wait, not to the loop as a whole.
        while (!_daemon.canReadLine()) {
            if (!_daemon.waitForReadyRead(5000))
                return false;
        }
        address = QString::fromUtf8(_daemon.readLine()).trimmed();
        return !address.isEmpty();
    }
    // Qt keeps connections by name: a new name opens a new connection, while a name already in use
    // gives the existing one. The tests use both, separate names for server and client, and the
    // client's name again to listen in on its connection.
    QDBusConnection connect(const QString &name)
    {
        _names << name;
        return QDBusConnection::connectToBus(address, name);
    }
    // Connections are closed before the daemon is stopped, so none of them loses its bus while
    // open. The daemon is asked to end, killed if it has not after three seconds, and waited for,
    // so that no process is left behind. After a failed start there is nothing to stop.
    ~PrivateBus()
    {
        for (const QString &name : std::as_const(_names))
            QDBusConnection::disconnectFromBus(name);
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.terminate();
            if (!_daemon.waitForFinished(3000))
                _daemon.kill();
            _daemon.waitForFinished(3000);
        }
    }
    // Empty until start() has read it from the daemon.
    QString address;

private:
    QProcess _daemon;
    QStringList _names;
};

} // namespace

// Stands in for the desktop's notification service.
class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The fields stand in the order of Notify's parameters, because each call is stored by
    // position.
    struct Call {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    QList<Call> calls;
    // The first notification gets 41 and the next new one 42. The checks below use these numbers
    // directly.
    uint nextId = 41;
    // What GetCapabilities answers; absent: an error.
    std::optional<QStringList> capabilities = QStringList{QStringLiteral("body"), QStringLiteral("actions")};

    void closeNotification(uint id) { emit NotificationClosed(id, 2); }
    // The key is the one the plugin offers in its list of actions; a click on the notification
    // itself comes back under it.
    void click(uint id) { emit ActionInvoked(id, QStringLiteral("default")); }

public slots:
    // QtDBus exports the slot under its own name and derives the call's signature from the
    // parameter types, so neither may be changed to suit local style. A call that replaces a
    // notification returns the id it was given and uses up no new one.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        calls.append({appName, replacesId, appIcon, summary, body, actions, hints, timeout});
        return replacesId != 0 ? replacesId : nextId++;
    }
    // A D-Bus method may return several values: the return value goes first and the reference
    // parameters follow in their order, so the caller receives name, vendor, version and
    // specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("Brimble tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notifications");
    }
    QStringList GetCapabilities()
    {
        // sendErrorReply() comes from QDBusContext and answers the call in place of the return
        // value, so the empty list returned below does not reach the caller.
        if (!capabilities)
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("not today"));
        return capabilities.value_or(QStringList());
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &actionKey);
};

// Hears the service's NotificationClosed on a connection, next to the plugin: once
// it has, the plugin's own copy of that signal is delivered or already queued.
class ClosedSignalProbe : public QObject {
    Q_OBJECT
public:
    QList<uint> closed;
    // The connection object is only a handle, so passing it by value still listens on the shared
    // connection. The slot is given as text and has to match onClosed's parameter types exactly;
    // the result says whether the signal could be attached.
    bool listen(QDBusConnection connection)
    {
        return connection.connect(QLatin1String(FreedesktopNotifications::kService),
                                  QLatin1String(FreedesktopNotifications::kPath),
                                  QLatin1String(FreedesktopNotifications::kInterface),
                                  QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    }

public slots:
    void onClosed(uint id, uint) { closed << id; }
};

namespace {
// Makes the missing directories first, since the tests start from an empty root. A failed QVERIFY
// leaves only this helper: the test is marked as failed but its caller runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}
} // namespace

class TestNoticePlugins : public QObject {
    Q_OBJECT

private slots:
    // Clears the state before a test as well as after it, so that each one registers its own fakes
    // in an empty registry.
    void init()
    {
        PlatformServices::instance().reset();
        PushNotificationService::resetForTests();
    }

    // The server's address is dropped too; otherwise a later test would take up that of a server
    // that no longer runs.
    void cleanup()
    {
        PushNotificationService::resetForTests();
        PlatformServices::instance().reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
    }

    // Follows one client through a whole sitting: set-up, a message, a click, replacing, closing,
    // and a message without text. The steps build on each other, as the ids and the number of
    // calls carry on from one to the next.
    void aForegroundMessageReachesTheDesktopNotificationService()
    {
        PrivateBus bus;
        if (!bus.start())
            QSKIP("dbus-daemon is not available");
        QDBusConnection serverBus = bus.connect(QStringLiteral("server"));
        FakeNotificationServer server;
        // The object is exported before the service name is taken, so whoever sees the name also
        // finds the object. Exporting the signals matters as much as the slots: clicks and
        // closings reach the plugin through them.
        QVERIFY(
            serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

        test::TestHttpServer http;
        // The fake client has a token to register during the set-up, and this route accepts it.
        http.route("POST", QStringLiteral("/resource/brimbleeduction/api/save_fcm_token.php"),
                   test::HttpReply::json({}));
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        auto messaging = std::make_shared<test::FakeMessagingClient>();
        messaging->token = QStringLiteral("tok");
        PlatformServices::instance().set<MessagingClient>(messaging);
        PlatformServices::instance().set<DeviceInfoSource>(std::make_shared<test::FakeDeviceInfoSource>());
        // A connection of its own, apart from the server's, so each call passes through the daemon
        // as it would on a desktop.
        auto notifications =
            std::make_shared<FreedesktopNotifications>(bus.connect(QStringLiteral("client")));
        PlatformServices::instance().set<LocalNotifications>(notifications);

        test::StdoutCapture log;
        test::run(PushNotificationService::initialize());
        // The set-up may not be complete when the call returns, so its flag is awaited. The
        // captured log is printed if it never comes.
        QVERIFY2(test::waitUntil([] { return PushNotificationService::isInitialized(); }),
                 qPrintable(log.text()));

        RemoteMessage message;
        message.messageId = QStringLiteral("m1");
        message.notification = RemoteNotification{QStringLiteral("မင်္ဂလာပါ"), QStringLiteral("New songs")};
        message.data.insert(QStringLiteral("lesson"), QStringLiteral("songs"));
        // From here the message passes through the push service to the registered notifications
        // and over the bus to the fake server, which is why the call has to be waited for.
        messaging->receive(message);
        QVERIFY(test::waitUntil([&] { return server.calls.size() == 1; }));
        const auto first = server.calls.first();
        QCOMPARE(first.appName, QStringLiteral("Brimble Education"));
        QCOMPARE(first.replacesId, 0u);
        QCOMPARE(first.summary, QStringLiteral("မင်္ဂလာပါ"));
        QCOMPARE(first.body, QStringLiteral("New songs"));
        // Actions come in pairs of key and label. There is one pair here, with the label left
        // empty.
        QCOMPARE(first.actions, (QStringList{QStringLiteral("default"), QString()}));
        QCOMPARE(first.timeout, -1);

        // A click on it is reported with the app's own id for the notification.
        QSignalSpy clicked(notifications.get(), &FreedesktopNotifications::activated);
        // 41 is the id the server gave to the first notification. The plugin has to turn it back
        // into the number the app used when showing it, which the check below works out from the
        // message.
        server.click(41);
        QTRY_COMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().first().toInt(), PushNotificationService::notificationIdFor(message));

        // Showing an id again replaces its notification while it is on screen...
        const auto show = [&](qint32 id) {
            test::run(notifications->show(id, QStringLiteral("again"), std::nullopt, QString()));
        };
        // The first call for id 7 replaces nothing and is given 42. The second names 42 and keeps
        // it, so one notification is updated instead of a second one appearing.
        show(7);
        show(7);
        QCOMPARE(server.calls.size(), 3);
        QCOMPARE(server.calls.at(1).replacesId, 0u);
        QCOMPARE(server.calls.at(2).replacesId, 42u);
        // A missing body is sent as an empty string, since the call has no way to leave it out.
        QCOMPARE(server.calls.at(2).body, QString());
        // ...but not once the service has closed it.
        ClosedSignalProbe probe;
        // The name is already in use, so this is the plugin's own connection, not a second one.
        // Only so does the probe's copy of the signal say anything about when the plugin gets its
        // own.
        QVERIFY(probe.listen(bus.connect(QStringLiteral("client"))));
        server.closeNotification(42);
        QTRY_COMPARE(probe.closed, QList<uint>{42u});
        // Delivers the plugin's copy of the signal if it is still queued. Without this the next
        // show could still try to replace 42.
        test::flushEvents();
        // With 42 closed, the same app id has to start a new notification, hence 0 in the fourth
        // call.
        show(7);
        QCOMPARE(server.calls.at(3).replacesId, 0u);

        // A message with nothing to show reaches nobody.
        RemoteMessage silent;
        // Data alone, with neither a title nor a body among it.
        silent.data.insert(QStringLiteral("lesson"), QStringLiteral("quiz"));
        messaging->receive(silent);
        // A message that does show, received after it, is the next to arrive.
        RemoteMessage later;
        later.messageId = QStringLiteral("m2");
        later.notification = RemoteNotification{QStringLiteral("later"), QString()};
        messaging->receive(later);
        // Four calls were made before, so the fifth being "later" shows that the silent message
        // was passed over. This avoids waiting a fixed time for something that should not happen.
        QTRY_COMPARE(server.calls.size(), 5);
        QCOMPARE(server.calls.at(4).summary, QStringLiteral("later"));
        serverBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }

    void noticeTextReachesTheDesktopAsText_data()
    {
        QTest::addColumn<bool>("inData"); // the texts come from the data map, not the notification part
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("summary");    // what the service is given, whatever it reads
        QTest::addColumn<QString>("plainBody");  // given a service that reads plain text
        QTest::addColumn<QString>("markupBody"); // given one that reads markup

        // Serves as input and also as the expected text for a plain-text service, where nothing in
        // it may change.
        const QString tags = QStringLiteral("<b>Well done</b> <a href=\"http://prize.example/\">prize</a> "
                                            "<img src=\"file:///home/child/photo.png\"/>");
        // Only the body depends on the service. The summary keeps its angle brackets and ampersand
        // in either case, while for markup the body has <, > and & escaped and its quotes left
        // alone.
        QTest::newRow("tags, a link and a picture")
            << false << "<i>Art</i> & craft" << tags << "<i>Art</i> & craft" << tags
            << QStringLiteral(
                   "&lt;b&gt;Well done&lt;/b&gt; &lt;a href=\"http://prize.example/\"&gt;prize&lt;/a&gt; "
                   "&lt;img src=\"file:///home/child/photo.png\"/&gt;");
        // Entities in a notice are ordinary text and are not decoded. For a markup service the
        // ampersand of "&amp;" is escaped once more, giving "&amp;amp;", so that the reader sees
        // what was written.
        QTest::newRow("entities") << false << "Tom & Jerry"
                                  << "Tom &amp; Jerry & co"
                                  << "Tom & Jerry"
                                  << "Tom &amp; Jerry & co"
                                  << "Tom &amp;amp; Jerry &amp; co";
        // A letter stands on either side of each mark, so the thirteen letters must come out in
        // order with nothing between them. In the title the override would make the end of the
        // file name read backwards.
        QTest::newRow("direction overrides and marks")
            << false << QString::fromUtf16(u"invoice\u202Etxt.exe")
            << QString::fromUtf16(u"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek"
                                  u"\u200Fl\u061Cm")
            << "invoicetxt.exe"
            << "abcdefghijklm"
            << "abcdefghijklm";
        // Only the control characters go. What followed them, such as "[2J", has no effect without
        // the escape and stays as visible text.
        QTest::newRow("bell and escape sequences") << false << "\aBell"
                                                   << "\x1b[2J\x1b]0;title\aon screen"
                                                   << "Bell"
                                                   << "[2J]0;titleon screen"
                                                   << "[2J]0;titleon screen";
        // The strings are joined from parts because a plain literal would end at the NUL. The text
        // after it must survive, not be cut off as a C string would be.
        QTest::newRow("NUL keeps what follows")
            << false << QStringLiteral("be") + QChar(0) + QStringLiteral("fore")
            << QStringLiteral("before") + QChar(0) + QStringLiteral("after") << "before"
            << "beforeafter"
            << "beforeafter";
        // The one-character forms of the control sequences and DEL go as well; "31m" stays behind
        // as text, as in the row before last.
        QTest::newRow("C1 controls and DEL") << false << QString::fromUtf16(u"x\u0080y")
                                             << QString::fromUtf16(u"a\u009B31mb\u007Fc\u009Fd") << "xy"
                                             << "a31mbcd"
                                             << "a31mbcd";
        // A CR LF pair counts as one break, in the title as one space. In the body the pair, a
        // lone CR and U+2028 all become a line feed, the tab becomes a space and the break at the
        // end is kept.
        QTest::newRow("line breaks: kept in the body, a space in the title")
            << false << "Line one\nLine two\r\nthree"
            << QString::fromUtf16(u"one\r\ntwo\rthree\u2028four\tfive\n") << "Line one Line two three"
            << "one\ntwo\nthree\nfour five\n"
            << "one\ntwo\nthree\nfour five\n";
        // U+200B to U+200D are kept although the direction marks U+200E and U+200F right after
        // them are removed. Burmese text needs them for line breaks and joining, so the removed
        // range must not be widened.
        QTest::newRow("Burmese with its joiners and spaces unchanged")
            << false << QString::fromUtf16(u"မင်္ဂလာပါ") << QString::fromUtf16(u"ကလေး\u200Bများ\u200Cအတွက်\u200D")
            << QString::fromUtf16(u"မင်္ဂလာပါ") << QString::fromUtf16(u"ကလေး\u200Bများ\u200Cအတွက်\u200D")
            << QString::fromUtf16(u"ကလေး\u200Bများ\u200Cအတွက်\u200D");
        // Texts from the data map go through the same cleaning and escaping as those of the
        // notification part.
        QTest::newRow("from the data map") << true << QString::fromUtf16(u"\u202EHi\a") << "<b>x</b>\x1b"
                                           << "Hi"
                                           << "<b>x</b>"
                                           << "&lt;b&gt;x&lt;/b&gt;";
    }

    // What reaches the desktop's Notify for a notice: with a service that reads plain
    // text, one that reads markup, and one that does not say.
    void noticeTextReachesTheDesktopAsText()
    {
        QFETCH(bool, inData);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, summary);
        QFETCH(QString, plainBody);
        QFETCH(QString, markupBody);
        PrivateBus bus;
        if (!bus.start())
            QSKIP("dbus-daemon is not available");
        QDBusConnection serverBus = bus.connect(QStringLiteral("server"));
        FakeNotificationServer server;
        QVERIFY(
            serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        RemoteMessage message;
        // The notification part is left unset in this case, so the texts can only come from these
        // two keys.
        if (inData) {
            message.data.insert(QStringLiteral("title"), title);
            message.data.insert(QStringLiteral("body"), body);
        } else {
            message.notification = RemoteNotification{title, body};
        }
        // A service that gives an error instead of its capabilities is treated like one that reads
        // markup: the body is escaped, so no tag in it can take effect.
        const QList<std::pair<std::optional<QStringList>, QString>> services{
            {QStringList{"body", "actions"}, plainBody},
            {QStringList{"body", "body-markup", "body-hyperlinks", "body-images", "actions"}, markupBody},
            {std::nullopt, markupBody},
        };
        int connection = 0;
        // Each round has a new plugin on a connection with a new name, so no answer about
        // capabilities is carried over from the round before. The new plugin also takes the place
        // of the last one in the registry.
        for (const auto &[capabilities, expectedBody] : services) {
            server.capabilities = capabilities;
            server.calls.clear();
            PushNotificationService::resetForTests();
            auto notifications = std::make_shared<FreedesktopNotifications>(
                bus.connect(QStringLiteral("client%1").arg(++connection)));
            PlatformServices::instance().set<LocalNotifications>(notifications);
            // Needed before anything can be shown: an uninitialised plugin throws, as a test
            // further down checks.
            test::run(notifications->initialize(LocalNotificationSettings{}));
            test::StdoutCapture log;
            // Calls the display step directly, so neither a messaging client nor the push
            // service's own set-up is needed. The service has recorded the call by the time this
            // returns, and no wait follows.
            test::run(PushNotificationService::_showForegroundNotification(message));
            QVERIFY2(server.calls.size() == 1, qPrintable(log.text()));
            QCOMPARE(server.calls.first().summary, summary);
            QCOMPARE(server.calls.first().body, expectedBody);
        }
        serverBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }

    void aMissingNotificationServiceEndsTheSetUp_data()
    {
        QTest::addColumn<bool>("withBus");
        QTest::newRow("no service on the bus") << true;
        QTest::newRow("no bus at all") << false;
    }

    void aMissingNotificationServiceEndsTheSetUp()
    {
        QFETCH(bool, withBus);
        PrivateBus bus;
        // A name that was never opened gives a connection object that is not connected. It is kept
        // for the row without a bus and replaced in the other one.
        QDBusConnection connection(QStringLiteral("never-connected"));
        if (withBus) {
            if (!bus.start())
                QSKIP("dbus-daemon is not available");
            connection = bus.connect(QStringLiteral("client"));
        }
        auto messaging = std::make_shared<test::FakeMessagingClient>();
        PlatformServices::instance().set<MessagingClient>(messaging);
        PlatformServices::instance().set<LocalNotifications>(
            std::make_shared<FreedesktopNotifications>(connection));
        test::StdoutCapture log;
        test::run(PushNotificationService::initialize());
        const QStringList lines = log.lines();
        QCOMPARE(lines.size(), 1);
        // Only the beginning is compared: what follows is the reason for the failure, which is not
        // the same with and without a bus.
        QVERIFY2(lines.first().startsWith("Firebase notification setup failed: "
                                          "PlatformException(NotificationServiceUnavailable, the desktop "
                                          "notification service is not reachable: "),
                 qPrintable(lines.first()));
        // The set-up got as far as the background handler and stopped at the notifications. No
        // token was asked for, so a machine that cannot show notices is not registered for them.
        QCOMPARE(messaging->calls, (QStringList{"initialize", "onBackgroundMessage"}));
        QVERIFY(!PushNotificationService::isInitialized());
    }

    void showingBeforeInitialisingIsRefused()
    {
        FreedesktopNotifications notifications{QDBusConnection(QStringLiteral("never-connected"))};
        // show() returns a task, so the exception comes out when the task is run, inside the
        // macro.
        QVERIFY_THROWS_EXCEPTION(PlatformException, test::run(notifications.show(1, QStringLiteral("t"),
                                                                                 std::nullopt, QString())));
    }

    void aClickOnANoticeIsReportedAsOpened()
    {
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        const QString notices = QString::fromLatin1(DesktopMessagingClient::kNoticesPath);
        // One complete event: the blank line at its end is what makes an event-stream reader
        // deliver it.
        test::HttpReply stream = test::HttpReply::ok(
            "id: 5\ndata: {\"message_id\":\"5\",\"notification\":{\"title\":\"No class tomorrow\"}}\n\n",
            "text/event-stream");
        // The reply has no stated length and stalls after its last byte, so the stream stays open
        // as a live one would.
        stream.framing = test::HttpReply::Framing::Close;
        stream.stallAfter = stream.body.size();
        http.route("GET", notices, stream);
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        DesktopMessagingClient client;
        // Both spies are attached before the client starts, so a notice that arrives early is
        // still counted.
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        QSignalSpy opened(&client, &MessagingClient::messageOpenedApp);
        test::run(client.initialize());
        test::run(client.getToken());
        QVERIFY(test::waitUntil([&] { return received.size() == 1; }));
        const auto message = received.first().first().value<RemoteMessage>();
        // A number that belongs to no received notice must be ignored. The count is checked
        // directly after each call because the signal is sent within it.
        client.notificationActivated(PushNotificationService::notificationIdFor(message) + 1);
        QCOMPARE(opened.size(), 0);
        client.notificationActivated(PushNotificationService::notificationIdFor(message));
        QCOMPARE(opened.size(), 1);
        // The opened message has to be the one received, found again from the notification's
        // number alone.
        QCOMPARE(opened.first().first().value<RemoteMessage>().messageId,
                 std::optional<QString>(QStringLiteral("5")));
        // The stream is still open at this point, so the client is stopped while the server is
        // there.
        client.stop();
    }

    void deviceInfo_data()
    {
        QTest::addColumn<QByteArray>("machineInfo"); // empty: no file
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QStringList>("dmi"); // sys_vendor, product_name, product_version; empty: no files
        QTest::addColumn<QString>("computerName");
        QTest::addColumn<QString>("model");

        const QStringList noDmi;
        // The comment line and the other key are passed over. Within double quotes \" stands for a
        // quote, while the apostrophe needs no escape and does not end the value.
        QTest::newRow("pretty name, quoted")
            << QByteArray(
                   "# set by the user\nPRETTY_HOSTNAME=\"Ma Ma's \\\"Lab\\\" PC\"\nICON_NAME=computer\n")
            << "lab-01" << noDmi << "Ma Ma's \"Lab\" PC"
            << "";
        QTest::newRow("pretty name, single quotes")
            << QByteArray("PRETTY_HOSTNAME='Class 3 PC'\n") << "lab-01" << noDmi << "Class 3 PC"
            << "";
        // Spaces inside the quotes belong to the name and are not trimmed.
        QTest::newRow("pretty name kept as written")
            << QByteArray("PRETTY_HOSTNAME=\" Room 2 \"\n") << "lab-01" << noDmi << " Room 2 "
            << "";
        QTest::newRow("no machine-info") << QByteArray() << "lab-01" << noDmi << "lab-01"
                                         << "";
        // A key with nothing after it counts as no name, so the host name is used just as when the
        // file is missing.
        QTest::newRow("blank pretty name")
            << QByteArray("PRETTY_HOSTNAME=\n") << "lab-01" << noDmi << "lab-01"
            << "";
        // Each firmware file ends in a line break, which is dropped before the three values are
        // joined with single spaces. The empty host name leaves the computer name empty as well.
        QTest::newRow("model from firmware")
            << QByteArray() << "" << QStringList{"LENOVO\n", "20XW0055GE\n", "ThinkPad X1 Carbon Gen 9\n"}
            << ""
            << "LENOVO 20XW0055GE ThinkPad X1 Carbon Gen 9";
        // The product name already begins with the maker's, so the maker is not put in front
        // again. The third file exists but is empty, and adds no space at the end.
        QTest::newRow("maker not repeated")
            << QByteArray() << "" << QStringList{"HP\n", "HP EliteBook 840 G8\n", ""} << ""
            << "HP EliteBook 840 G8";
        // Filler texts that a board maker never replaced say nothing about the model. With all
        // three dropped, the model is empty.
        QTest::newRow("placeholders dropped")
            << QByteArray() << ""
            << QStringList{"System manufacturer\n", "System Product Name\n", "To Be Filled By O.E.M.\n"} << ""
            << "";
    }

    void deviceInfo()
    {
        QFETCH(QByteArray, machineInfo);
        QFETCH(QString, hostName);
        QFETCH(QStringList, dmi);
        QFETCH(QString, computerName);
        QFETCH(QString, model);
        // Stands for the root of the file system, so the test neither reads nor depends on the
        // real machine's files.
        QTemporaryDir root;
        if (!machineInfo.isEmpty())
            writeFile(root.filePath(QStringLiteral("etc/machine-info")), machineInfo);
        // In the order of the values in the data column, as the loop below pairs the two lists by
        // position.
        const QStringList names{"sys_vendor", "product_name", "product_version"};
        for (qsizetype i = 0; i < dmi.size(); ++i)
            writeFile(root.filePath(QStringLiteral("sys/class/dmi/id/") + names[i]), dmi[i].toUtf8());
        // The host name comes from a function instead of the system, so it too is fixed by the
        // row.
        LinuxDeviceInfoSource source(root.path(), [hostName] { return hostName; });
        const MachineInfo info = test::run(source.machineInfo());
        QCOMPARE(info.computerName, computerName);
        QCOMPARE(info.modelIdentifier, model);
    }

    // Two accounts on one machine are told apart by the user's name: the full name of the
    // account where it has one, else the login name.
    void userName_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("gecos");
        QTest::addColumn<QString>("userName");
        QTest::newRow("full name") << "maung"
                                   << "Maung Maung"
                                   << "Maung Maung";
        // The account's comment field is a comma-separated list, and only the part before the
        // first comma is the name.
        QTest::newRow("office and phone left out") << "daw.aye"
                                                   << "Daw Aye Aye,Room 4,0912345,,"
                                                   << "Daw Aye Aye";
        QTest::newRow("Burmese") << "student2"
                                 << "မောင်မောင်,,"
                                 << "မောင်မောင်";
        QTest::newRow("no full name") << "student1"
                                      << ""
                                      << "student1";
        // The part before the comma holds just a space, which counts as no name, so the login name
        // is used.
        QTest::newRow("blank full name") << "student1"
                                         << " ,Room 2"
                                         << "student1";
        // By an old Unix custom & stands for the login name with a capital first letter: with the
        // login "kyaw" it becomes "Kyaw" and the rest of the field is kept.
        QTest::newRow("& is the login name") << "kyaw"
                                             << "& (Class 2B)"
                                             << "Kyaw (Class 2B)";
        // Runs of spaces and tabs become one space, and those at both ends go.
        QTest::newRow("spaces made single") << "lab"
                                            << "  Lab \t Account "
                                            << "Lab Account";
    }

    void userName()
    {
        QFETCH(QString, login);
        QFETCH(QString, gecos);
        QFETCH(QString, userName);
        // Checks the rule by itself first, so a failure here points at the parsing and one further
        // down at how the source uses it.
        QCOMPARE(LinuxDeviceInfoSource::userNameFrom({login, gecos}), userName);
        // Through the source, as the registration reads it.
        QTemporaryDir root;
        // The account lookup is passed in as well, so the user running the tests does not matter.
        LinuxDeviceInfoSource source(
            root.path(), [] { return QStringLiteral("lab-01"); },
            [login, gecos] {
                return LinuxDeviceInfoSource::Account{login, gecos};
            });
        QCOMPARE(test::run(source.machineInfo()).userName, userName);
    }

    void registrationFillsTheRegistry()
    {
        // The registry was emptied in init(), so whatever is found below was put there by this
        // call.
        registerNoticePlugins();
        QVERIFY(PlatformServices::instance().find<MessagingClient>());
        QVERIFY(PlatformServices::instance().find<LocalNotifications>());
        QVERIFY(PlatformServices::instance().find<DeviceInfoSource>());
    }
};

// No GUI application is created, as the tests talk to the desktop over D-Bus alone. The moc output
// is included here because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(TestNoticePlugins)
#include "tst_notice_plugins.moc"
