// The desktop's messaging client: the event-stream reader, the notice format, the
// pauses between attempts, the hourly limit, and the client against a scripted
// server (delivery once, bad events dropped, reconnects, unknown tokens), plus the
// bound on how long start-up waits for the push set-up.
#include "Fakes.h"
#include "NoticeFakes.h"
#include "StdoutCapture.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "asset_pack_manager/ManifestSignature.h"
#include "base/Async.h"
#include "base/DebugLog.h"
#include "messaging/DesktopMessagingClient.h"
#include "messaging/EventStream.h"
#include "notices/NoticeTrust.h"
#include "notices/PushNotificationService.h"
#include "platform/DeviceInfoSource.h"
#include "platform/LocalNotifications.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {

// Taken from the client's own constant, so the scripted routes follow if the path changes.
const QString kNotices = QString::fromLatin1(DesktopMessagingClient::kNoticesPath);
const QString kSaveToken = QString::fromLatin1(PushNotificationService::kSaveTokenPath);
// Milliseconds of real time, for waits that move the manual clock in many small steps.
constexpr int kLongWaitMs = 60000;

using test::NoticeLogCapture;

// One unsigned event: the id, the JSON on a single data line, and the blank line that ends it. The
// id appears both as the stream's id and as message_id. The title goes in unescaped, so it must
// contain no quotation mark, backslash or line break.
QByteArray noticeEvent(const QByteArray &id, const QByteArray &title)
{
    return "id: " + id + "\ndata: {\"message_id\":\"" + id + "\",\"notification\":{\"title\":\"" + title +
           "\"},\"data\":{\"k\":\"v\"}}\n\n";
}

// The JSON alone, kept apart from the event around it because these exact bytes are also what gets
// signed.
QByteArray noticeData(const QByteArray &id, const QByteArray &title)
{
    return "{\"message_id\":\"" + id + "\",\"notification\":{\"title\":\"" + title + "\"}}";
}

// The signature field of an event with this id and data, by a PEM private key.
QByteArray signatureField(const QByteArray &pem, const QByteArray &id, const QByteArray &data)
{
    // The signature covers the id and the data together, so neither can be exchanged without the
    // other. In base64 it fits on one line of the stream.
    return "sig: " + signWithPrivateKey(pem, noticeSignedBytes(id, data)).toBase64() + '\n';
}

// A notice event signed by a PEM private key, as the content server sends one.
QByteArray signedNotice(const QByteArray &pem, const QByteArray &id, const QByteArray &title)
{
    // The same bytes are signed and sent; building the JSON twice would risk a difference that
    // breaks the signature.
    const QByteArray data = noticeData(id, title);
    return signatureField(pem, id, data) + "id: " + id + "\ndata: " + data + "\n\n";
}

// Gives the public half in the text form that the notice_keys setting takes.
QString publicKeyOf(const QByteArray &pem)
{
    return publisherKeyText(publicKeyOfPrivateKey(pem));
}

// An event stream has no length known in advance, so the reply ends by closing the connection.
// Tests that need the stream to stay open set stallAfter to the body's size, which holds the
// connection after the last byte.
test::HttpReply stream(const QByteArray &body)
{
    test::HttpReply reply = test::HttpReply::ok(body, "text/event-stream");
    reply.framing = test::HttpReply::Framing::Close;
    return reply;
}

// Expects messages that have a notification part, since it is used without a check. A missing
// title becomes an empty string.
QStringList titles(const QList<QList<QVariant>> &spy)
{
    QStringList shown;
    for (const auto &arguments : spy)
        shown << arguments.first().value<RemoteMessage>().notification->title.value_or(QString());
    return shown;
}

// A notification service that answers its set-up only when told to.
class SilentNotifications final : public LocalNotifications {
public:
    // Suspended until the test fires answer, which keeps the set-up waiting for as long as the
    // test wants.
    QCoro::Task<> initialize(LocalNotificationSettings) override { co_await qCoro(&answer, &Wakeup::fired); }
    QCoro::Task<> show(qint32, std::optional<QString>, std::optional<QString>, QString) override
    {
        co_return;
    }
    Wakeup answer;
};

// A draw of 0.0 gives the shortest pause the backoff allows, so the tests know how far to move the
// clock: one second is enough for the first pause.
DesktopMessagingClient::Options quickOptions()
{
    DesktopMessagingClient::Options options;
    options.connectLimit = 10s;
    options.idleLimit = 30s;
    options.random = [] { return 0.0; };
    return options;
}

} // namespace

// Most tests put fakes into PlatformServices, point BRIMBLE_CONTENT_SERVER at a scripted server
// and then run a real client against it. Where a ManualClock is used, time passes only when the
// test advances it, so pauses and hourly limits take no real time. Services, preferences and
// variables have to be set before the client that uses them is made.
class TestDesktopMessaging : public QObject {
    Q_OBJECT

private slots:
    // The services and the push set-up are shared by the whole process, so each test starts by
    // clearing them.
    void init()
    {
        PlatformServices::instance().reset();
        PushNotificationService::resetForTests();
        // Lets the message type travel in a QVariant, which is how QSignalSpy stores the arguments
        // of a signal.
        qRegisterMetaType<RemoteMessage>();
    }

    // QTest calls this after a failed test too, so variables set by a test that stopped half way
    // do not reach the next one.
    void cleanup()
    {
        PushNotificationService::resetForTests();
        PlatformServices::instance().reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
        qunsetenv("BRIMBLE_NOTICE_KEYS");
    }

    void readsEventStreams_data()
    {
        // The inputs are made for the limit of 64 bytes that readsEventStreams() sets.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected"); // "id|data", "-" for absent, "oversized|id"
        QTest::newRow("LF") << QByteArray("id: 1\ndata: a\n\n") << QStringList{"1|a"};
        // Three kinds of line end in one stream. "id:2" and "data:b" also show that the blank
        // after the colon may be missing.
        QTest::newRow("CR LF and CR")
            << QByteArray("id: 1\r\ndata: a\r\n\r\nid:2\rdata:b\r\r") << QStringList{"1|a", "2|b"};
        // Only one blank after the colon belongs to the format: "data:  b" gives " b", joined to
        // "a" by a line break. The blank line after the first comment makes no event, as nothing
        // had been collected.
        QTest::newRow("data lines joined, comments skipped")
            << QByteArray(": keep-alive\n\ndata: a\n: note\ndata:  b\nevent: x\nretry: 5\n\n")
            << QStringList{"-|a\n b"};
        // An id without data is still reported, since it tells the client its position in the
        // stream.
        QTest::newRow("id alone") << QByteArray("retry: 1000\nid: 7\n\n") << QStringList{"7|-"};
        // Without the blank line at the end, the event is not complete and must not be handed out.
        QTest::newRow("unfinished event waits") << QByteArray("id: 1\ndata: a\n") << QStringList{};
        // 80 letters exceed the limit of 64. The event comes out without its data but with its id,
        // and the parser is ready for the next one.
        QTest::newRow("long event keeps its id, next one arrives")
            << (QByteArray("id: 3\n") + "data: " + QByteArray(80, 'x') + "\n\nid: 4\ndata: ok\n\n")
            << QStringList{"oversized|3", "4|ok"};
        // Here a single line is over the limit, and the id comes after it. The rest of that line
        // has to be skipped without losing the id line that follows.
        QTest::newRow("one line past the limit")
            << (QByteArray("data: ") + QByteArray(120, 'y') + "\nid: 5\n\ndata: next\n\n")
            << QStringList{"oversized|5", "-|next"};
    }

    void readsEventStreams()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, expected);
        // Writes "-" for a field that was absent, which keeps it apart from one that was present
        // but empty. The data of an oversized event is not looked at.
        const auto describe = [](const std::vector<StreamEvent> &events) {
            QStringList out;
            for (const StreamEvent &event : events) {
                const QString id = event.id ? QString::fromUtf8(*event.id) : QStringLiteral("-");
                out << (event.oversized
                            ? QStringLiteral("oversized|") + id
                            : id + u'|' +
                                  (event.data ? QString::fromUtf8(*event.data) : QStringLiteral("-")));
            }
            return out;
        };
        constexpr qsizetype kLimit = 64;
        // Whole, and a byte at a time: where the blocks break changes nothing.
        EventStreamParser whole(kLimit);
        QCOMPARE(describe(whole.feed(input)), expected);
        // Fed single bytes, the parser has to keep its state between calls; CR and LF, for
        // example, arrive separately and must still count as one line end.
        EventStreamParser bytewise(kLimit);
        std::vector<StreamEvent> events;
        for (const char byte : input) {
            // Each call returns only the events completed by that byte, so they are gathered
            // before comparing.
            auto more = bytewise.feed(QByteArrayView(&byte, 1));
            std::move(more.begin(), more.end(), std::back_inserter(events));
        }
        QCOMPARE(describe(events), expected);
    }

    void decodesNotices_data()
    {
        QTest::addColumn<QByteArray>("json");
        // "-" stands for a notice without a notification part and "null" for a field missing from
        // one that has it.
        QTest::addColumn<QString>("expected"); // "id|title|body|data" or "error"
        QTest::newRow("full") << QByteArray(R"({"message_id":"9","notification":{"title":"T","body":"B"},)"
                                            R"("data":{"a":"1"}})")
                              << "9|T|B|a=1";
        QTest::newRow("data only") << QByteArray(R"({"data":{"title":"t"}})") << "null|-|-|title=t";
        QTest::newRow("title only") << QByteArray(R"({"notification":{"title":"T"}})") << "null|T|null|";
        QTest::newRow("not JSON") << QByteArray("{oops") << "error";
        QTest::newRow("not an object") << QByteArray("[1]") << "error";
        // The values in data have to be strings; a number makes the whole notice an error and is
        // not converted.
        QTest::newRow("number in data") << QByteArray(R"({"data":{"a":1}})") << "error";
        QTest::newRow("title a number") << QByteArray(R"({"notification":{"title":3}})") << "error";
        QTest::newRow("notification a string") << QByteArray(R"({"notification":"x"})") << "error";
    }

    void decodesNotices()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        QString got;
        // Malformed input is reported by this one exception type. Another exception would not be
        // caught here and would fail the test.
        try {
            const RemoteMessage message = decodeNotice(json);
            QStringList data;
            for (auto it = message.data.cbegin(); it != message.data.cend(); ++it)
                data << it.key() + u'=' + it.value();
            got = orNull(message.messageId) + u'|' +
                  (message.notification ? orNull(message.notification->title) : QStringLiteral("-")) + u'|' +
                  (message.notification ? orNull(message.notification->body) : QStringLiteral("-")) + u'|' +
                  data.join(u',');
        } catch (const std::invalid_argument &) {
            got = QStringLiteral("error");
        }
        QCOMPARE(got, expected);
    }

    // The ceiling goes 1, 2, 4 and so on to 256 seconds, then stays at 300. The pause lies between
    // half the ceiling and the ceiling, and is never under a second.
    void pausesGrowWithJitterUpToFiveMinutes()
    {
        double draw = 0.0;
        // The draw is captured by reference, so the test can change it later without making a new
        // backoff.
        ReconnectBackoff backoff(1s, 5min, [&] { return draw; });
        // The lowest draws: half the ceiling, never under a second.
        QList<qint64> low;
        // Worked for the first pauses: half of 1 s is raised to 1 s, half of 2 s is 1 s, half of 4
        // s is 2 s. At the end, half of 300 s gives the repeated 150,000 ms.
        for (int i = 0; i < 12; ++i)
            low << backoff.next().count();
        QCOMPARE(low, (QList<qint64>{1000, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 150000,
                                     150000, 150000}));
        // Starts again from the smallest ceiling, so the two lists can be compared step by step.
        backoff.reset();
        draw = 0.999999;
        QList<qint64> high;
        // The division drops fractions: just under 2 s counts as 1, just under 4 s as 3, and just
        // under 300 s as 299.
        for (int i = 0; i < 11; ++i)
            high << backoff.next().count() / 1000;
        QCOMPARE(high, (QList<qint64>{1, 1, 3, 7, 15, 31, 63, 127, 255, 299, 299}));
    }

    void showsAtMostAHundredAnHour()
    {
        test::ManualClock clock;
        // The window slides: a place is free again one hour after it was taken, not at the start
        // of a new hour.
        SlidingWindowLimit limit(100, 1h);
        // Stops at the first refusal, so true means that the full number was granted.
        const auto takeAll = [&](int count) {
            for (int i = 0; i < count; ++i) {
                if (!limit.take())
                    return false;
            }
            return true;
        };
        QVERIFY(takeAll(50));
        // Fifty are taken at minute 0 and fifty at minute 30, which fills the hundred.
        clock.advance(30min);
        QVERIFY(takeAll(50));
        QVERIFY(!limit.take());
        // Minute 59: the first fifty are still inside the hour.
        clock.advance(29min);
        QVERIFY(!limit.take());
        // The first fifty leave the window, the others stay in it.
        clock.advance(1min);
        // Exactly fifty fit again at minute 60. The refused attempts at minutes 30 and 59 took no
        // place, or fewer would be left.
        QVERIFY(takeAll(50));
        QVERIFY(!limit.take());
    }

    void deliversEachNoticeOnceAndDropsBadEvents()
    {
        // Made before the client, so the pause before the second attempt waits for the test and
        // not for real time.
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        // The server's address becomes the configured content server, whose notices need no
        // signature.
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        // First connection: the position, a notice, one too long, one malformed, one
        // more; then the server drops the stream. The second repeats a notice and brings
        // a new one, and stays open.
        const QByteArray first = "retry: 1000\nid: 10\n\n" + noticeEvent("11", "one") +
                                 "id: 12\ndata: {\"x\":\"" + QByteArray(17 * 1024, 'x') + "\"}\n\n" +
                                 "id: 13\ndata: {not json\n\n" + noticeEvent("14", "two");
        test::HttpReply second = stream(noticeEvent("14", "two") + noticeEvent("15", "three"));
        // Keeps the second stream open once its body is sent, so the client has no reason to
        // connect a third time.
        second.stallAfter = second.body.size();
        // The replies are given in order, the first to the first request and the second to the
        // next.
        http.routeSequence("GET", kNotices, {stream(first), second});

        // Has to exist before the client runs, or the lines about dropped events would be missed.
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        // The first call with empty preferences makes a token and stores it.
        const QString token = *test::run(client.getToken());
        // 128 bits at 6 bits a character need 22 characters, without padding.
        QCOMPARE(token.size(), 22); // 128 bits in base64url
        QVERIFY(!token.contains(u'=') && !token.contains(u'+') && !token.contains(u'/'));
        QCOMPARE(preferences->values.value(QStringLiteral("fcm_token")).toString(), token);

        QVERIFY(test::waitUntil([&] { return received.size() == 2; }));
        QCOMPARE(titles(received), (QStringList{"one", "two"}));
        // The 17 KiB of data are over the client's limit for one event. The dropped event costs
        // one log line and the stream goes on, as the next check shows for bad JSON.
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("Dropped notice event 12")), 1);
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("Dropped notice event 13")), 1);
        // The first reply ends by closing, which the client has to notice before the pause begins.
        QVERIFY(test::waitUntil([&] { return !client.isConnected(); }));
        // The id of the last event of the first stream. The dropped events 12 and 13 did not hold
        // the position back.
        QCOMPARE(preferences->values.value(QStringLiteral("notices_last_event_id")).toString(),
                 QStringLiteral("14"));

        // The next attempt comes after the first pause, with the last id.
        QCOMPARE(http.count("GET", kNotices), 1);
        // A pending wait means that the pause has begun. Advancing the clock before that would not
        // shorten it, and the client would wait on.
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
        clock.advance(1s);
        QVERIFY(test::waitUntil([&] { return received.size() == 3; }));
        QCOMPARE(titles(received).last(), QStringLiteral("three"));
        const test::HttpRequestRecord &again = http.requests().last();
        // Tells the server where to go on. It repeats notice 14 all the same, and the client must
        // recognise it.
        QCOMPARE(again.header("Last-Event-ID"), QByteArray("14"));
        // An id is known now, so the query carries the token alone and no request to catch up.
        QCOMPARE(again.query.toUtf8(), "token=" + token.toUtf8());
        QCOMPARE(again.header("Accept"), QByteArray("text/event-stream"));
        // Gives a wrongly repeated notice the chance to arrive before the final count.
        test::flushEvents();
        QCOMPARE(received.size(), 3);
        client.stop();
    }

    void aNewRunResumesAfterTheStoredId()
    {
        // Preferences as an earlier run would have left them: a token and the last id.
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        preferences->values.insert(QStringLiteral("fcm_token"), QStringLiteral("kept-token"));
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QStringLiteral("20"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        // 19 lies before the stored 20 and must not be shown, while 21 is new.
        test::HttpReply reply = stream(noticeEvent("19", "old") + noticeEvent("21", "new"));
        reply.stallAfter = reply.body.size();
        http.route("GET", kNotices, reply);
        DesktopMessagingClient client(quickOptions());
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        // A stored token is used again; a new one would have to be registered with the server
        // first.
        QCOMPARE(*test::run(client.getToken()), QStringLiteral("kept-token"));
        QVERIFY(test::waitUntil([&] { return received.size() == 1; }));
        QCOMPARE(titles(received), QStringList{"new"});
        QCOMPARE(http.requests().first().header("Last-Event-ID"), QByteArray("20"));
        // The notice shown is recorded with its id, in the same single write.
        QCOMPARE(preferences->writes, 1);
        const std::optional<ShownNotice> shown = client.lastShownNotice();
        QVERIFY(shown);
        QCOMPARE(shown->id, QStringLiteral("21"));
        // Ten minutes of tolerance: this checks that a real time was recorded, not how exact it
        // is.
        QVERIFY(qAbs(shown->shownAt.secsTo(QDateTime::currentDateTimeUtc())) < 600);
        client.stop();

        // The next run knows it before any stream opens.
        DesktopMessagingClient next(quickOptions());
        // Only initialize() is called, so what it knows can come only from the preferences shared
        // with the first client.
        test::run(next.initialize());
        QCOMPARE(next.lastShownNotice(), shown);
    }

    // While the token's registration is being tried again (the server refused it for
    // now), the stream's unknown answers make no new token: a new one would wait in
    // the same queue, and the server would be left with tokens nobody uses.
    void noNewTokenWhileTheRegistrationIsTriedAgain()
    {
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        PlatformServices::instance().set<DeviceInfoSource>(std::make_shared<test::FakeDeviceInfoSource>());
        DeviceReporter::Sources sources;
        // An empty report, so that registering the device does not depend on installed content.
        sources.content = []() -> QCoro::Task<ContentReport> { co_return ContentReport{}; };
        PushNotificationService::useDeviceReporter(DeviceReporter::Options{}, sources);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        http.route("GET", kNotices,
                   test::HttpReply::json(R"({"status":"error","error":"unknown_token"})", 404));
        // The registration is refused with a wait of 60 seconds, which leaves it unfinished while
        // the stream makes several attempts.
        test::HttpReply throttled = test::HttpReply::json(R"({"error":"too_many_requests"})", 429);
        throttled.headers.append({QByteArray("Retry-After"), QByteArray("60")});
        http.route("POST", kSaveToken, throttled);
        auto client = std::make_shared<DesktopMessagingClient>(quickOptions());
        PlatformServices::instance().set<MessagingClient>(client);
        QSignalSpy refreshed(client.get(), &MessagingClient::tokenRefreshed);
        test::run(client->initialize());
        const QString token = *test::run(client->getToken());
        // Started without waiting for it, because it does not end until its tries are used up.
        spawn(PushNotificationService::_saveDeviceToken(token));
        QVERIFY(test::waitUntil([&] { return http.count("POST", kSaveToken) == 1; }));

        // Unknown answers while the registration waits its minute: the fifth attempt
        // comes after the fourth answer was handled.
        QVERIFY(test::waitUntil(
            [&] {
                // Each poll moves the clock a little. At the lowest draws, four pauses of 1, 1, 2
                // and 4 seconds lead to the fifth request, far less than the registration's
                // minute.
                clock.advance(100ms);
                return http.count("GET", kNotices) >= 5;
            },
            kLongWaitMs));
        // Confirms that the registration's next try was not due yet, so the two checks after it
        // speak of the waiting time only.
        QVERIFY(clock.now() < 60s);
        QCOMPARE(refreshed.size(), 0);
        QCOMPARE(http.count("POST", kSaveToken), 1);

        // The registration's last try fails too: from then on unknown answers make a
        // new token, as they did before.
        QVERIFY(test::waitUntil(
            [&] {
                // Larger steps now, to get past the waits between the registration's remaining
                // tries.
                clock.advance(1s);
                return !refreshed.isEmpty();
            },
            kLongWaitMs));
        // The number of tries is used up exactly when the new token appears: no earlier, and with
        // no further attempt for the old token.
        QCOMPARE(http.count("POST", kSaveToken), PushNotificationService::kRegistrationTries);
        QCOMPARE(refreshed.size(), 1);
        QVERIFY(refreshed.first().first().toString() != token);
        client->stop();
    }

    void theHourlyLimitHoldsBackTheRest()
    {
        test::ManualClock clock;
        PlatformServices::instance().set<PreferencesStore>(std::make_shared<test::FakePreferencesStore>());
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        QByteArray body;
        // Four notices with different ids, so none of them is dropped as a repetition.
        for (int i = 1; i <= 4; ++i)
            body += noticeEvent(QByteArray::number(i), "n" + QByteArray::number(i));
        test::HttpReply reply = stream(body);
        reply.stallAfter = reply.body.size();
        http.route("GET", kNotices, reply);
        NoticeLogCapture log;
        DesktopMessagingClient::Options options = quickOptions();
        // One fewer than the stream brings, so the last has to be held back.
        options.maxShownPerHour = 3;
        DesktopMessagingClient client(options);
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        test::run(client.getToken());
        // Waits for the line about the fourth notice. Waiting for three received ones would end
        // before the fourth had been decided on.
        QVERIFY(test::waitUntil(
            [&] { return NoticeLogCapture::count(QStringLiteral("Notice 4 not shown")) == 1; }));
        QCOMPARE(received.size(), 3);
        client.stop();
    }

    void anUnknownTokenIsReplacedOnceSomeoneListens()
    {
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        http.route("GET", kNotices,
                   test::HttpReply::json(R"({"status":"error","error":"unknown_token"})", 404));
        DesktopMessagingClient client(quickOptions());
        // Nothing is connected to tokenRefreshed at this point, and no device registration is
        // running.
        test::run(client.initialize());
        const QString first = *test::run(client.getToken());

        // Nobody listens for new tokens yet: two unknown answers keep the token. A
        // pause waiting on the clock means the answer before it has been handled.
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
        clock.advance(1s);
        QVERIFY(test::waitUntil([&] { return http.count("GET", kNotices) == 2; }));
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
        // Replacing the token now would be useless: with nobody listening, the new one would not
        // reach the server either.
        QCOMPARE(preferences->values.value(QStringLiteral("fcm_token")).toString(), first);

        // The spy is a listener too.
        QSignalSpy refreshed(&client, &MessagingClient::tokenRefreshed);
        // The next unknown answer is the third in a row for this token and the first with a
        // listener, and it brings the replacement.
        clock.advance(2s);
        QVERIFY(test::waitUntil([&] { return http.count("GET", kNotices) == 3; }));
        QVERIFY(test::waitUntil([&] { return refreshed.size() == 1; }));
        const QString second = refreshed.first().first().toString();
        QVERIFY(second != first);
        // The stored token is the one announced, so a restart would go on with it.
        QCOMPARE(preferences->values.value(QStringLiteral("fcm_token")).toString(), second);
        // The next attempt uses the new token, and a first unknown answer to it makes no
        // other one (its registration may still be on its way).
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
        clock.advance(4s);
        QVERIFY(test::waitUntil([&] { return http.count("GET", kNotices) == 4; }));
        // Still a first stream: it asks to catch up.
        QCOMPARE(http.requests().last().query, QStringLiteral("token=%1&catch_up=1").arg(second));
        // The pause shows that the fourth answer has been dealt with; only then does the unchanged
        // count below mean something.
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
        QCOMPARE(refreshed.size(), 1);
        client.stop();
    }

    void keepsOnlyShortDecimalIds_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<bool>("kept");
        QTest::newRow("short decimal") << QByteArray("42") << true;
        // 2 to the power of 63, less one: 19 digits. The next row also has 19 digits but is one
        // too large, so counting digits is not enough.
        QTest::newRow("the largest 64-bit number") << QByteArray("9223372036854775807") << true;
        QTest::newRow("past 64 bits") << QByteArray("9223372036854775808") << false;
        QTest::newRow("9,001 digits") << QByteArray(9001, '9') << false;
        // Its value is 42, but its 20 characters are one over the length allowed.
        QTest::newRow("20 digits, leading zeros") << QByteArray("00000000000000000042") << false;
        QTest::newRow("negative") << QByteArray("-42") << false;
        QTest::newRow("plus sign") << QByteArray("+42") << false;
        QTest::newRow("hex") << QByteArray("0x2A") << false;
        QTest::newRow("space inside") << QByteArray("4 2") << false;
        // The event format removes one blank after the colon, and this id brings a second, which
        // stays part of the value.
        QTest::newRow("space before") << QByteArray(" 42") << false;
        QTest::newRow("space after") << QByteArray("42 ") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Digits in Unicode's sense, but not the ASCII digits 0 to 9 that an id has to consist of.
        QTest::newRow("Arabic-Indic digits") << QByteArray("\xd9\xa4\xd9\xa2") << false;
    }

    // The notice is shown either way; only an id that is kept is stored and sent back.
    void keepsOnlyShortDecimalIds()
    {
        QFETCH(QByteArray, id);
        QFETCH(bool, kept);
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        // A position to fall back on: when an id is refused, 5 has to survive in memory, in the
        // preferences and in the next request.
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QStringLiteral("5"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        const QByteArray event = "id: " + id + "\ndata: {\"notification\":{\"title\":\"hello\"}}\n\n";
        // Both replies close after their body, so the client makes a second request in which the
        // header can be checked.
        http.routeSequence("GET", kNotices, {stream(event), stream(": quiet\n\n")});
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        test::run(client.getToken());
        // Holds for each row: an id that is not kept does not cost the notice itself.
        QVERIFY(test::waitUntil([&] { return received.size() == 1; }));
        const QByteArray expected = kept ? id : QByteArray("5");
        QCOMPARE(client.lastEventId(), expected);
        QCOMPARE(preferences->values.value(QStringLiteral("notices_last_event_id")).toString().toLatin1(),
                 expected);
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("Ignored the id")), kept ? 0 : 1);
        // The next connection sends back what was kept.
        QVERIFY(test::waitUntil([&] { return !client.isConnected(); }));
        clock.advance(1s);
        QVERIFY(test::waitUntil([&] { return http.count("GET", kNotices) == 2; }));
        // An id with strange characters or thousands of digits must not end up in a request
        // header.
        QCOMPARE(http.requests().last().header("Last-Event-ID"), expected);
        client.stop();
    }

    void aRefusedLastIdIsDroppedAlsoAcrossARestart_data()
    {
        // The answer to the first request, which carries the stored id.
        QTest::addColumn<test::HttpReply>("refusal");
        // Whether the client lets go of the id. It does so where the id may be the very reason for
        // the refusal, and keeps it where the answer names another cause: an unknown token, too
        // many requests or trouble on the server.
        QTest::addColumn<bool>("dropped");
        QTest::newRow("400") << test::HttpReply::withStatus(400, "Bad Request") << true;
        QTest::newRow("431 head too large") << test::HttpReply::withStatus(431) << true;
        QTest::newRow("403") << test::HttpReply::json(R"({"error":"forbidden"})", 403) << true;
        // A 404 without the body that names the token, which is the only difference from the row
        // after it.
        QTest::newRow("404 not this address") << test::HttpReply::withStatus(404) << true;
        QTest::newRow("404 unknown token")
            << test::HttpReply::json(R"({"status":"error","error":"unknown_token"})", 404) << false;
        test::HttpReply throttled = test::HttpReply::json(R"({"error":"too_many_requests"})", 429);
        throttled.headers.append({QByteArray("Retry-After"), QByteArray("5")});
        QTest::newRow("429 try later") << throttled << false;
        QTest::newRow("500") << test::HttpReply::withStatus(500) << false;
        QTest::newRow("503 streams full")
            << test::HttpReply::json(R"({"error":"streams_full"})", 503) << false;
    }

    void aRefusedLastIdIsDroppedAlsoAcrossARestart()
    {
        QFETCH(test::HttpReply, refusal);
        QFETCH(bool, dropped);
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        preferences->values.insert(QStringLiteral("fcm_token"), QStringLiteral("kept-token"));
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QStringLiteral("77"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        test::HttpReply open = stream(": open\n\n");
        open.stallAfter = open.body.size();
        // The open reply also serves the third request, made by the second client below.
        http.routeSequence("GET", kNotices, {refusal, open});
        // An empty value means that the header is expected to be missing.
        const QByteArray after = dropped ? QByteArray() : QByteArray("77");
        {
            // The block ends this client before the restart is imitated, leaving only the
            // preferences behind.
            DesktopMessagingClient client(quickOptions());
            test::run(client.initialize());
            test::run(client.getToken());
            QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
            QCOMPARE(http.requests().first().header("Last-Event-ID"), QByteArray("77"));
            // Ends the pause after the refusal; the second attempt is the one that shows whether
            // the id was dropped.
            clock.advance(1s);
            QVERIFY(test::waitUntil([&] { return client.isConnected(); }));
            QCOMPARE(http.requests().last().header("Last-Event-ID"), after);
            client.stop();
        }
        // Dropping has to reach the stored id as well, or the next run would send it again and be
        // refused again.
        QCOMPARE(preferences->values.contains(QStringLiteral("notices_last_event_id")), !dropped);
        // The next run of the app.
        DesktopMessagingClient again(quickOptions());
        test::run(again.initialize());
        test::run(again.getToken());
        QVERIFY(test::waitUntil([&] { return again.isConnected(); }));
        // The refused request, the one that worked, and one from the new client: the restart
        // needed no extra attempt.
        QCOMPARE(http.count("GET", kNotices), 3);
        QCOMPARE(http.requests().last().header("Last-Event-ID"), after);
        again.stop();
    }

    void aStoredIdOfAnotherFormIsForgottenAtStart()
    {
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        // Such a value could have been stored by other means than this client, which keeps at most
        // 19 digits.
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QString(9001, u'7'));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        test::HttpReply open = stream(": open\n\n");
        open.stallAfter = open.body.size();
        http.route("GET", kNotices, open);
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        test::run(client.initialize());
        // Already gone after initialize(), before a token is asked for.
        QVERIFY(!preferences->values.contains(QStringLiteral("notices_last_event_id")));
        // The line is looked up by the beginning of the id only.
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("Forgot the stored last notice id 7777")), 1);
        test::run(client.getToken());
        QVERIFY(test::waitUntil([&] { return client.isConnected(); }));
        // No header at all, rather than a shortened or repaired id.
        QCOMPARE(http.requests().first().header("Last-Event-ID"), QByteArray());
        client.stop();
    }

    void aFloodOfEventsWritesTheLastIdAboutOnceASecond_data()
    {
        QTest::addColumn<bool>("stopping"); // the client stops, rather than a second passing
        QTest::newRow("a second passes") << false;
        QTest::newRow("the client stops") << true;
    }

    // 10,000 positions, 2,000 malformed events and 2,000 ids that are not kept, all at
    // once: one write of the id at the start and one a second later (or when the client
    // stops), and one line per kind of warning plus its count.
    void aFloodOfEventsWritesTheLastIdAboutOnceASecond()
    {
        QFETCH(bool, stopping);
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        // With a token already stored, getToken() writes nothing, so the number of writes counts
        // the last id alone.
        preferences->values.insert(QStringLiteral("fcm_token"), QStringLiteral("kept-token"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        QByteArray flood;
        for (int id = 1; id <= 10000; ++id)
            flood += "id: " + QByteArray::number(id) + "\n\n";
        // Malformed events still carry a valid id and move the position on, which is why it ends
        // at 12000 and not at 10000.
        for (int id = 10001; id <= 12000; ++id)
            flood += "id: " + QByteArray::number(id) + "\ndata: {not json\n\n";
        // These ids start with a letter and must leave the position alone.
        for (int id = 1; id <= 2000; ++id)
            flood += "id: x" + QByteArray::number(id) + "\n\n";
        test::HttpReply reply = stream(flood);
        reply.stallAfter = reply.body.size();
        http.route("GET", kNotices, reply);
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        test::run(client.initialize());
        test::run(client.getToken());
        // The position in memory is up to date at once; only writing it is spread out. The events
        // with refused ids come after this point in the stream and are handled by the flush.
        QVERIFY(test::waitUntil([&] { return client.lastEventId() == "12000"; }));
        test::flushEvents();
        QCOMPARE(preferences->writes, 1);
        // The single write so far holds an earlier id, from the start of the flood.
        QVERIFY(preferences->values.value(QStringLiteral("notices_last_event_id")).toString() != "12000");
        // One line for each kind of warning: the first of 2,000 each. The others are only counted
        // for now.
        QCOMPARE(
            NoticeLogCapture::lines(),
            (QStringList{"Dropped notice event 10001: not JSON (unterminated object at byte 2)",
                         "Ignored the id x1 of a notice event: not a decimal number of at most 19 digits"}));
        if (stopping)
            client.stop();
        else
            clock.advance(1s);
        // Both ways end in one further write with the newest id. Without the write on stopping,
        // the next run would resume from an old position.
        QCOMPARE(preferences->writes, 2);
        QCOMPARE(preferences->values.value(QStringLiteral("notices_last_event_id")).toString(),
                 QStringLiteral("12000"));
        // The counts follow once the burst is over.
        clock.advance(1s);
        QCOMPARE(NoticeLogCapture::lines().size(), 4);
        // 2,000 less the one already written out in full. The time is 0.0 s because the manual
        // clock did not move while the events came in.
        QCOMPARE(NoticeLogCapture::count(
                     QStringLiteral("1999 more notice events dropped as malformed within 0.0 s")),
                 1);
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("1999 more notice event ids ignored within 0.0 s")),
                 1);
        client.stop();
    }

    // A flood of warnings that goes on: its first line, then its count every minute and
    // at its end; nothing is left uncounted.
    void aLongBurstOfWarningsIsCountedEveryMinute()
    {
        test::ManualClock clock;
        QStringList lines;
        {
            // The lines go to a function given by the caller, so the test can collect them without
            // the log.
            WarningBurst burst(QStringLiteral("things"), [&](const QString &line) { lines << line; });
            // Written at once. The second is held back and only counted, which gives "1 more"
            // after a second of quiet.
            burst.warn(QStringLiteral("first"));
            burst.warn(QStringLiteral("second"));
            clock.advance(1s);
            QCOMPARE(lines, (QStringList{"first", "1 more things within 0.0 s"}));
            // The burst is over, so the next warning starts a new one and is written in full
            // again.
            lines.clear();
            // Ten a second for 150 s.
            for (int i = 0; i < 1500; ++i) {
                // The gaps of 100 ms are too short to end the burst, so it runs on for 1,500 × 0.1
                // = 150 s.
                burst.warn(QStringLiteral("again"));
                clock.advance(100ms);
            }
            // The quiet second that ends the burst and brings the last count.
            clock.advance(1s);
        }
        // The first warning, the counts after one and two minutes, and the count at the end.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.first(), QStringLiteral("again"));
        qint64 counted = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QVERIFY2(lines[i].endsWith(QStringLiteral(" s")) &&
                         lines[i].contains(QStringLiteral(" more things within ")),
                     qPrintable(lines[i]));
            // The number is the first word of the line.
            counted += lines[i].section(u' ', 0, 0).toLongLong();
        }
        // 1,500 warnings less the one written in full: the counts must add up with nothing lost
        // between two of them.
        QCOMPARE(counted, 1499);
    }

    // --- Which server may show notices --------------------------------------------------

    void theStreamGoesOnlyWhereNoticesMayComeFrom_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QString>("noticeKeys");
        QTest::addColumn<QString>("refusal"); // a part of it; empty: the stream may go there
        // Made afresh for each run; any valid key will do here, since nothing is signed.
        const QString key = publicKeyOf(generatePrivateKeyPem());
        QTest::newRow("content server, https") << "https://content.example.org" << true << ""
                                               << "";
        QTest::newRow("content server, http on this machine") << "http://127.0.0.1:8787" << true << ""
                                                              << "";
        // A notice key does not help the content server: for it, the rule about plain http
        // decides.
        QTest::newRow("content server, http on the network")
            << "http://192.168.1.10:8787" << true << key << "allow_plain_http is off";
        QTest::newRow("content server, a folder") << "/media/usb/brimble" << true << ""
                                                  << "cannot be used";
        QTest::newRow("another server without notice keys") << "https://192.168.1.20" << false << ""
                                                            << "notice_keys names no key";
        // Too short to be a key. The refusal says which entry is wrong, which is more use than
        // being told that there is none.
        QTest::newRow("another server, a notice key that cannot be used")
            << "http://192.168.1.20:8787" << false << "AAAA"
            << "notice_keys is not usable: key 1";
        // Plain http is accepted here, as the signature protects a notice whatever it travels
        // over.
        QTest::newRow("another server over http, with a notice key")
            << "http://192.168.1.20:8787" << false << key << "";
        QTest::newRow("another server over https, with a notice key")
            << "https://school.example.org" << false << key << "";
        QTest::newRow("another server, a folder")
            << "file:///media/usb/brimble" << false << key << "https or http";
    }

    // A server may get the token and put notices on the screen only as NoticeTrust
    // allows: the content server where the app's requests may go (plain http on the
    // network only with allow_plain_http), another one only with a usable notice key,
    // and then over plain http too.
    void theStreamGoesOnlyWhereNoticesMayComeFrom()
    {
        QFETCH(QString, address);
        QFETCH(bool, configured);
        QFETCH(QString, noticeKeys);
        QFETCH(QString, refusal);
        // A bare path has no scheme, so it has to be turned into a file address explicitly.
        const QUrl base = address.startsWith(u'/') ? QUrl::fromLocalFile(address) : QUrl(address);
        if (configured)
            qputenv("BRIMBLE_CONTENT_SERVER", address.toUtf8());
        // The rule is tested by itself, with no client and no connection, so the addresses need
        // not exist.
        const NoticeTrust trust(NoticeServer{base, configured},
                                parseEd25519PublicKeys(noticeKeys, QStringLiteral("notice_keys"),
                                                       QStringLiteral("no notice is shown")));
        // Signatures are checked exactly when the server is not the configured one, whatever else
        // the row says.
        QCOMPARE(trust.checksSignatures(), !configured);
        if (refusal.isEmpty())
            QCOMPARE(trust.refusal(), QString());
        else
            QVERIFY2(trust.refusal().contains(refusal), qPrintable(trust.refusal()));
    }

    // Without a notice key, the client does not even ask another server for notices.
    void anotherServerWithoutANoticeKeyIsNotAsked()
    {
        PlatformServices::instance().set<PreferencesStore>(std::make_shared<test::FakePreferencesStore>());
        test::TestHttpServer http;
        http.route("GET", kNotices, stream(noticeEvent("1", "from anyone")));
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        // The address is not set as the content server, so the client has to treat this one as
        // another server. Told before initialize(), it has no earlier stream to leave.
        client.listenTo(NoticeServer::at(QUrl(http.baseAddress())));
        test::run(client.initialize());
        test::run(client.getToken());
        // No request will ever arrive to wait for, so the log line serves as the sign that the
        // client has decided.
        QVERIFY(test::waitUntil(
            [&] { return NoticeLogCapture::count(QStringLiteral("Notices are off:")) == 1; }));
        test::flushEvents();
        QCOMPARE(http.count("GET", kNotices), 0);
        client.stop();
    }

    // Told another server while its stream is open, the client goes there at once (no
    // pause) and takes what a notice key signed there.
    void movesToAnotherServerAtOnce()
    {
        // With the clock standing still, a move that needed a pause would not happen and the test
        // would run out of time.
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QStringLiteral("5"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        const QByteArray pem = generatePrivateKeyPem();
        qputenv("BRIMBLE_NOTICE_KEYS", publicKeyOf(pem).toLatin1());
        test::TestHttpServer configured;
        qputenv("BRIMBLE_CONTENT_SERVER", configured.baseAddress().toUtf8());
        // Unsigned, which is enough from the content server, although a notice key is set.
        test::HttpReply open = stream(noticeEvent("6", "from the content server"));
        open.stallAfter = open.body.size();
        configured.route("GET", kNotices, open);
        // Another loopback address, so the two servers differ in their host and not only in their
        // port.
        test::TestHttpServer school(QStringLiteral("127.0.0.2"));
        // Its id follows 6, the last one from the first server, so it is not taken for an old
        // notice.
        test::HttpReply signedOpen = stream(signedNotice(pem, "7", "from the school"));
        signedOpen.stallAfter = signedOpen.body.size();
        school.route("GET", kNotices, signedOpen);

        DesktopMessagingClient client(quickOptions());
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        test::run(client.getToken());
        QVERIFY(test::waitUntil([&] { return received.size() == 1; }));
        // Called while the first stream is open and idle, so the client has to leave it by itself.
        client.listenTo(NoticeServer::at(QUrl(school.baseAddress())));
        QVERIFY(test::waitUntil([&] { return received.size() == 2; }));
        QCOMPARE(titles(received), (QStringList{"from the content server", "from the school"}));
        // The position goes along to the new server, which is asked for what comes after 6.
        QCOMPARE(school.requests().first().header("Last-Event-ID"), QByteArray("6"));
        QCOMPARE(configured.count("GET", kNotices), 1);
        // Nothing waits on the clock, so the move was made without a pause and the old stream left
        // no timer behind.
        QCOMPARE(clock.pending(), 0);
        client.stop();
    }

    void showsFromAnotherServerOnlyWhatANoticeKeySigned_data()
    {
        QTest::addColumn<bool>("configured"); // the stream is the content server's
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QByteArray>("pem"); // of notice_keys' key
        // The key named in notice_keys, and below it a second one the client does not know.
        const QByteArray pem = generatePrivateKeyPem();
        const QByteArray other = generatePrivateKeyPem();
        const QByteArray data = noticeData("6", "tested");
        const QByteArray plain = "id: 6\ndata: " + data + "\n\n";
        QTest::newRow("signed by the notice key") << false << signedNotice(pem, "6", "tested") << true << pem;
        QTest::newRow("unsigned") << false << plain << false << pem;
        QTest::newRow("signed by another key") << false << signedNotice(other, "6", "tested") << false << pem;
        // The signature is valid for id 6, but with other data, so it must not count for this
        // data.
        QTest::newRow("its signature replayed with other data")
            << false << signatureField(pem, "6", noticeData("6", "harmless")) + plain << false << pem;
        // The reverse case: the data is the signed data, but the signature was made for id 5.
        QTest::newRow("its signature replayed with another id")
            << false << signatureField(pem, "5", data) + plain << false << pem;
        QTest::newRow("a signature that is not base64") << false << "sig: !!!\n" + plain << false << pem;
        // Valid base64, but one byte short of the 64 that an Ed25519 signature has.
        QTest::newRow("a signature of 63 bytes")
            << false << "sig: " + QByteArray(63, 'x').toBase64() + '\n' + plain << false << pem;
        // A position far ahead would hide the notices that follow it.
        QTest::newRow("an unsigned position far ahead") << false << QByteArray("id: 99\n\n") << false << pem;
        // The content server's events are not checked, so a missing signature and, in the next
        // row, one by an unknown key make no difference.
        QTest::newRow("from the content server, unsigned") << true << plain << true << pem;
        QTest::newRow("from the content server, signed by another key")
            << true << signedNotice(other, "6", "tested") << true << pem;
    }

    // From a server that is not the content server, an event is taken only when a key of
    // notice_keys signed its id and its data; anything else is dropped whole, with a
    // line. The content server's notices are shown as they always were.
    void showsFromAnotherServerOnlyWhatANoticeKeySigned()
    {
        QFETCH(bool, configured);
        QFETCH(QByteArray, event);
        QFETCH(bool, shown);
        QFETCH(QByteArray, pem);
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        // Below 6 and 7, so neither notice can be dropped as old.
        preferences->values.insert(QStringLiteral("notices_last_event_id"), QStringLiteral("5"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_NOTICE_KEYS", publicKeyOf(pem).toLatin1());
        if (configured)
            qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        // The event tested, then a notice that the key signed.
        test::HttpReply reply = stream(event + signedNotice(pem, "7", "marker"));
        reply.stallAfter = reply.body.size();
        http.route("GET", kNotices, reply);
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        if (!configured)
            client.listenTo(NoticeServer::at(QUrl(http.baseAddress())));
        // Checks the set-up of the row: the address from the variable counts as configured, the
        // one given to listenTo() does not.
        QCOMPARE(client.server().configured, configured);
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        test::run(client.getToken());
        QVERIFY(test::waitUntil([&] { return titles(received).contains(QStringLiteral("marker")); }));
        QCOMPARE(titles(received), shown ? QStringList({"tested", "marker"}) : QStringList{"marker"});
        // 7 in each row. Had the unsigned 99 been believed, the marker would have counted as old,
        // and the position would be 99.
        QCOMPARE(client.lastEventId(), QByteArray("7"));
        QCOMPARE(NoticeLogCapture::count(QStringLiteral("Dropped notice event")), shown ? 0 : 1);
        // The line says that the event came from a server other than the content server, so the
        // reason can be seen from the log.
        if (!shown)
            QVERIFY2(NoticeLogCapture::lines().first().contains(QStringLiteral("(not content_server)")),
                     qPrintable(NoticeLogCapture::lines().first()));
        client.stop();
    }

    void aFirstStreamCatchesUp_data()
    {
        QTest::addColumn<QList<test::HttpReply>>("replies"); // to the stream's requests in turn
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QByteArray>("lastId");
        QTest::addColumn<QString>("said"); // a part of an info line; empty: none
        QByteArray five;
        for (int i = 1; i <= 5; ++i)
            five += noticeEvent(QByteArray::number(i), "n" + QByteArray::number(i));
        // The header tells the client that the server does catch up; 86,400 seconds are one day.
        const auto caughtUp = [](const QByteArray &body) {
            test::HttpReply reply = stream(body);
            reply.headers.append({QByteArray("Brimble-Catch-Up"), QByteArray("86400")});
            return reply;
        };
        // Five past notices, then "id: 5" alone, which closes the catching up, then a live one. Of
        // the five the newest three are shown, newest first, and the live one follows as it comes.
        test::HttpReply open = caughtUp(five + "id: 5\n\n" + noticeEvent("6", "live"));
        open.stallAfter = open.body.size();
        QTest::newRow("five of the last day, then a live one")
            << QList<test::HttpReply>{open} << QStringList{"n5", "n4", "n3", "live"} << QByteArray("6")
            << "the newest 3 shown, 2 older ones not";
        // Cut off before it said where it stands: asked again, and shown once.
        test::HttpReply cut = caughtUp(noticeEvent("1", "n1") + noticeEvent("2", "n2"));
        // The same notices again, now closed by "id: 2". The earlier, broken attempt must not lead
        // to showing them twice.
        test::HttpReply whole = caughtUp(noticeEvent("1", "n1") + noticeEvent("2", "n2") + "id: 2\n\n");
        whole.stallAfter = whole.body.size();
        QTest::newRow("cut short, then whole")
            << QList<test::HttpReply>{cut, whole} << QStringList{"n2", "n1"} << QByteArray("2") << "";
        // A server that does not catch up (no header): what comes is shown as it comes.
        test::HttpReply plain = stream(noticeEvent("8", "first") + noticeEvent("9", "second"));
        plain.stallAfter = plain.body.size();
        QTest::newRow("a server that does not catch up")
            << QList<test::HttpReply>{plain} << QStringList{"first", "second"} << QByteArray("9") << "";
    }

    // A first stream (no id kept) asks for the notices of the last day: the newest three
    // are shown, newest first, once the stream says where it stands, and never again;
    // later streams carry the last id and ask for nothing more.
    void aFirstStreamCatchesUp()
    {
        QFETCH(QList<test::HttpReply>, replies);
        QFETCH(QStringList, shown);
        QFETCH(QByteArray, lastId);
        QFETCH(QString, said);
        test::ManualClock clock;
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        test::TestHttpServer http;
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        test::HttpReply quiet = stream(": quiet\n\n");
        quiet.stallAfter = quiet.body.size();
        // The quiet stream answers the connection made at the end of the test, after the row's own
        // replies.
        http.routeSequence("GET", kNotices, replies + QList<test::HttpReply>{quiet});
        NoticeLogCapture log;
        DesktopMessagingClient client(quickOptions());
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        const QString token = *test::run(client.getToken());
        // Runs once for each reply before the last, so not at all for a row with one reply. Those
        // streams were cut off, and nothing may be shown or remembered from them.
        for (qsizetype i = 1; i < replies.size(); ++i) {
            QVERIFY(test::waitUntil([&] { return clock.pending() > 0 && !client.isConnected(); }));
            QCOMPARE(received.size(), 0);
            // Keeping an id from a stream that was cut off would turn the next request into an
            // ordinary one, and the notices not yet shown would be lost.
            QCOMPARE(client.lastEventId(), QByteArray());
            clock.advance(1s);
        }
        QVERIFY(test::waitUntil([&] { return received.size() == shown.size(); }));
        QCOMPARE(titles(received), shown);
        QCOMPARE(client.lastEventId(), lastId);
        QCOMPARE(preferences->values.value(QStringLiteral("notices_last_event_id")).toString().toLatin1(),
                 lastId);
        // The requests so far, including the repeated one, are first requests: they ask to catch
        // up and carry no id.
        for (const test::HttpRequestRecord &request : http.requests()) {
            QCOMPARE(request.query, QStringLiteral("token=%1&catch_up=1").arg(token));
            QCOMPARE(request.header("Last-Event-ID"), QByteArray());
        }
        if (!said.isEmpty())
            QCOMPARE(NoticeLogCapture::count(said), 1);

        // The next stream carries the last id and asks to catch up no more.
        http.closeConnections();
        QVERIFY(test::waitUntil([&] { return clock.pending() > 0 && !client.isConnected(); }));
        clock.advance(1s);
        QVERIFY(test::waitUntil([&] { return client.isConnected(); }));
        QCOMPARE(http.requests().last().query, QStringLiteral("token=") + token);
        QCOMPARE(http.requests().last().header("Last-Event-ID"), lastId);
        test::flushEvents();
        // The reconnect brings none of the earlier notices a second time.
        QCOMPARE(received.size(), shown.size());
        client.stop();
    }

    void startUpDoesNotWaitForTheRegistration()
    {
        test::TestHttpServer http;
        test::HttpReply held = test::HttpReply::json("{}");
        // The request is taken but not answered until release() is called.
        held.held = true;
        http.route("POST", kSaveToken, held);
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        auto messaging = std::make_shared<test::FakeMessagingClient>();
        messaging->token = QStringLiteral("tok");
        PlatformServices::instance().set<MessagingClient>(messaging);
        PlatformServices::instance().set<LocalNotifications>(
            std::make_shared<test::FakeLocalNotifications>());
        PlatformServices::instance().set<DeviceInfoSource>(std::make_shared<test::FakeDeviceInfoSource>());

        // Comes back although the registration is still without an answer; otherwise the test
        // would stop here.
        test::run(PushNotificationService::initialize());
        // Returning from initialize() does not mean that the set-up is complete: isInitialized()
        // tells the two apart.
        QVERIFY(!PushNotificationService::isInitialized());
        // The registration finishes in the background and the set-up with it.
        QVERIFY(test::waitUntil([&] { return http.count("POST", kSaveToken) == 1; }));
        http.release();
        QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));
    }

    void startUpWaitsForTheSetUpOnlySoLong()
    {
        test::ManualClock clock;
        test::TestHttpServer http;
        // Answered at once here, so the silent notification service is the only thing that holds
        // the set-up back.
        http.route("POST", kSaveToken, test::HttpReply::json("{}"));
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        auto messaging = std::make_shared<test::FakeMessagingClient>();
        messaging->token = QStringLiteral("tok");
        PlatformServices::instance().set<MessagingClient>(messaging);
        PlatformServices::instance().set<DeviceInfoSource>(std::make_shared<test::FakeDeviceInfoSource>());
        auto notifications = std::make_shared<SilentNotifications>();
        PlatformServices::instance().set<LocalNotifications>(notifications);

        bool done = false;
        // The flag is passed as a parameter because a coroutine keeps its parameters, while
        // captures would live in the lambda object, which is gone once this statement ends.
        spawn([](bool *done) -> QCoro::Task<> {
            co_await PushNotificationService::initialize();
            *done = true;
        }(&done));
        // One millisecond short of the limit: start-up must still be waiting.
        clock.advance(PushNotificationService::kStartUpWaitLimit - 1ms);
        test::flushEvents();
        QVERIFY(!done);
        // Completes the limit exactly. Start-up goes on, although the set-up itself is not
        // finished.
        clock.advance(1ms);
        QVERIFY(test::waitUntil([&] { return done; }));
        QVERIFY(!PushNotificationService::isInitialized());
        // The set-up goes on when the service answers at last.
        notifications->answer.fire();
        QVERIFY(test::waitUntil([] { return PushNotificationService::isInitialized(); }));
    }
};

// Supplies the application object and the event loop that the sockets, signals and coroutines in
// these tests run on.
QTEST_MAIN(TestDesktopMessaging)
#include "tst_desktop_messaging.moc"
