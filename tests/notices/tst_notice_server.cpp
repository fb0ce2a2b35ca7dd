// The content server's notices, through the real program on a free loopback port:
// who may send and how often a wrong secret may be tried, the secret file, the bounds
// of a notice (in Burmese too) and the JSON of every refusal, the send rate, streams
// with their catch-up after a restart, the kept notices and what the notices file may
// hold, the cap on open streams and the attacks on it (one stream per token, a share
// per address, clients that left or stalled), and the app's own client keeping its
// stream while four addresses try to take them all. The server's notice key: every
// event signed by the key it prints, the key file kept and checked, the app's client
// taking signed notices from a server that is not its content server; a first stream
// catching up on the last day, and a notice sent while the app registers shown once.
#include "Fakes.h"
#include "NoticeFakes.h"
#include "TestSupport.h"

#include "asset_pack_manager/ManifestSignature.h"
#include "messaging/DesktopMessagingClient.h"
#include "messaging/EventStream.h"
#include "notices/NoticeTrust.h"
#include "notices/PushNotificationService.h"
#include "platform/DeviceInfoSource.h"
#include "platform/LocalNotifications.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace brimble;
using namespace std::chrono_literals;

namespace {

// Long enough for the server's 25 s keep-alive on a loaded machine.
constexpr int kWaitMs = 60000;
const QByteArray kSecret = "correct-horse-battery-staple-42";
const QByteArray kSend = "/resource/brimbleeduction/api/send_notice";
const QByteArray kStream = "/resource/brimbleeduction/api/notices";
const QByteArray kRegister = "/resource/brimbleeduction/api/save_fcm_token.php";
const QString kLoopback = QStringLiteral("127.0.0.1");
// "Ma", a letter of three bytes in UTF-8 (nine once form-encoded).
const QString kMa = QString::fromUtf8("\xe1\x80\x99");
// A letter outside the Basic Multilingual Plane, two UTF-16 units.
const QString kSmile = QString::fromUtf8("\xf0\x9f\x98\x80");

// The environment of a test build that shortens the heartbeat; empty where the program
// has no test hooks, and such tests are skipped.
#ifdef BRIMBLE_TEST_HOOKS
#define REQUIRE_TEST_HOOKS()
#else
#define REQUIRE_TEST_HOOKS() QSKIP("built without test hooks (BRIMBLE_TEST_HOOKS=OFF)")
#endif
QStringList heartbeatOf(int milliseconds)
{
    return {QStringLiteral("BRIMBLE_TEST_NOTICE_HEARTBEAT_MS=%1").arg(milliseconds)};
}

struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString error() const { return json().value(QStringLiteral("error")).toString(); }
    QString message() const { return json().value(QStringLiteral("message")).toString(); }
};

// The id of a notice sent, from its answer {"id":N,"status":"ok",...}; 0 for another answer.
qint64 sentId(const Answer &answer)
{
    const QJsonObject json = answer.json();
    return json.value(QStringLiteral("status")) == QStringLiteral("ok")
               ? json.value(QStringLiteral("id")).toInteger()
               : 0;
}

Answer parseAnswer(const QByteArray &all)
{
    Answer answer;
    const qsizetype end = all.indexOf("\r\n\r\n");
    answer.head = all.left(end);
    answer.body = end < 0 ? QByteArray() : all.mid(end + 4);
    answer.status = all.startsWith("HTTP/1.1 ") ? all.mid(9, 3).toInt() : 0;
    return answer;
}

// Only the values are percent-encoded; names go in as they are and must be plain. The pairs title
// "for b" and token "tok-b" become title=for%20b&token=tok-b.
QByteArray form(const QList<QPair<QByteArray, QByteArray>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields)
        body += (body.isEmpty() ? "" : "&") + name + '=' + value.toPercentEncoding();
    return body;
}

// A socket connected to the server from `from` (a loopback address of this machine).
bool connectFrom(QTcpSocket &socket, const QString &from, quint16 port)
{
    if (from != kLoopback && !socket.bind(QHostAddress(from), 0))
        return false;
    socket.connectToHost(kLoopback, port);
    return socket.waitForConnected(kWaitMs);
}

// A server program with its folders; stopped when it goes.
class Server {
public:
    explicit Server(const QString &folder, QStringList extra = {}, const QStringList &environment = {})
        : _folder(folder)
    {
        QDir().mkpath(folder + QStringLiteral("/packs"));
        _process.setProgram(QStringLiteral(BRIMBLE_CONTENT_SERVER_PROGRAM));
        _process.setArguments(
            QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--root"),
                        folder + QStringLiteral("/packs"), QStringLiteral("--tokens"),
                        folder + QStringLiteral("/tokens.jsonl"), QStringLiteral("--notices"),
                        folder + QStringLiteral("/notices.json")} +
            extra);
        _process.setEnvironment(QProcess::systemEnvironment() + environment);
        _process.start();
        _process.waitForStarted();
        test::waitUntil(
            [&] {
                _out += _process.readAllStandardOutput();
                return _out.contains("Listening on") || _process.state() == QProcess::NotRunning;
            },
            kWaitMs);
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral(":(\\d+)")).match(QString::fromUtf8(_out));
        _port = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }
    ~Server() { stop(); }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(kWaitMs))
            _process.kill();
        _process.waitForFinished();
    }
    quint16 port() const { return _port; }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    QByteArray errors()
    {
        _err += _process.readAllStandardError();
        return _err;
    }
    QProcess &process() { return _process; }
    bool waitForLog(const QByteArray &text)
    {
        return test::waitUntil([&] { return errors().contains(text); }, kWaitMs);
    }

    // One request as it is written and its whole answer.
    Answer raw(const QByteArray &request, const QString &from = kLoopback) const
    {
        QTcpSocket socket;
        if (!connectFrom(socket, from, _port))
            return {};
        socket.write(request);
        QByteArray all;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kWaitMs))
            all += socket.readAll();
        all += socket.readAll();
        return parseAnswer(all);
    }

    Answer request(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                   const QByteArray &headers = {}, const QString &from = kLoopback) const
    {
        QByteArray request =
            method + ' ' + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + headers;
        if (!body.isEmpty())
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n";
        return raw(request + "\r\n" + body, from);
    }

    Answer send(const QList<QPair<QByteArray, QByteArray>> &fields, const QByteArray &secret = kSecret,
                const QString &from = kLoopback) const
    {
        return request("POST", kSend, form(fields),
                       secret.isEmpty() ? QByteArray() : "Authorization: Bearer " + secret + "\r\n", from);
    }

    // A failed QCOMPARE in here marks the test as failed but returns only from this function, so
    // the calling test runs on.
    void registerToken(const QByteArray &token) const
    {
        QCOMPARE(request("POST", kRegister, form({{"fcm_token", token}})).status, 200);
    }

private:
    QString _folder;
    QProcess _process;
    QByteArray _out;
    QByteArray _err;
    quint16 _port = 0;
};

// A notice stream held open, read as it arrives, as the app asks for it: its token and
// the last event id it saw.
class Listener {
public:
    Listener(quint16 port, const QByteArray &token, const QByteArray &lastEventId = {},
             const QString &from = kLoopback)
    {
        connectFrom(_socket, from, port);
        QByteArray request =
            "GET " + kStream + "?token=" + token + " HTTP/1.1\r\nHost: test\r\nAccept: text/event-stream\r\n";
        if (!lastEventId.isEmpty())
            request += "Last-Event-ID: " + lastEventId + "\r\n";
        _socket.write(request + "\r\n");
    }
    // Waits until what arrived holds `text`.
    bool waitFor(const QByteArray &text)
    {
        return test::waitUntil(
            [&] {
                _received += _socket.readAll();
                return _received.contains(text);
            },
            kWaitMs);
    }
    QByteArray received()
    {
        _received += _socket.readAll();
        return _received;
    }
    // The answer's status once its head is in; 0 when none came.
    int status()
    {
        waitFor("\r\n\r\n");
        return parseAnswer(received()).status;
    }
    Answer refusal()
    {
        test::waitUntil([&] { return closed(); }, kWaitMs);
        return parseAnswer(received());
    }
    bool closed()
    {
        _received += _socket.readAll();
        return _socket.state() != QAbstractSocket::ConnectedState;
    }
    void leave() { _socket.abort(); }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

// Opens a stream for `token` as a client that is told to come back does: again until the
// server takes it. Empty when it never did.
std::unique_ptr<Listener> listenWhenFree(quint16 port, const QByteArray &token)
{
    std::unique_ptr<Listener> listener;
    test::waitUntil(
        [&] {
            listener = std::make_unique<Listener>(port, token);
            if (listener->status() == 200)
                return true;
            listener.reset();
            QTest::qWait(50); // a refused client's pause
            return false;
        },
        kWaitMs);
    return listener;
}

// A stream whose client reads nothing: a small receive window and small segments keep
// what the server may have in flight to it small, so that its writes soon wait.
class StalledReader {
public:
    StalledReader(quint16 port, const QByteArray &token, const QByteArray &lastEventId)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int smallBuffer = 1;
        const int smallSegment = 536;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
        ::setsockopt(_fd, IPPROTO_TCP, TCP_MAXSEG, &smallSegment, sizeof smallSegment);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        _connected = ::connect(_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        const QByteArray request = "GET " + kStream + "?token=" + token +
                                   " HTTP/1.1\r\nHost: test\r\nLast-Event-ID: " + lastEventId + "\r\n\r\n";
        _connected =
            _connected && ::send(_fd, request.constData(), size_t(request.size()), 0) == request.size();
    }
    ~StalledReader() { ::close(_fd); }
    StalledReader(const StalledReader &) = delete;
    StalledReader &operator=(const StalledReader &) = delete;
    bool connected() const { return _connected; }

private:
    int _fd = -1;
    bool _connected = false;
};

QString writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    QFile::setPermissions(path, permissions);
    return path;
}

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString writeSecret(const QString &folder, QFileDevice::Permissions permissions = kOwnerOnly)
{
    return writeFile(folder + QStringLiteral("/secret"), kSecret + "\n", permissions);
}

QStringList withSecret(const QString &folder)
{
    return {QStringLiteral("--admin-secret-file"), writeSecret(folder)};
}

// Registrations as the server keeps them, one line each.
void writeTokens(const QString &folder, const QList<QByteArray> &tokens)
{
    QByteArray lines;
    for (const QByteArray &token : tokens)
        lines += "{\"device_name\":\"test\",\"fcm_token\":\"" + token +
                 "\",\"phone_no\":\"\",\"platform\":\"linux\",\"received_at\":\"2026-01-01T00:00:00Z\","
                 "\"user_name\":\"\"}\n";
    writeFile(folder + QStringLiteral("/tokens.jsonl"), lines, kOwnerOnly);
}

QJsonObject storedNotice(qint64 id, qint64 sentAtMs, const QString &body = {})
{
    QJsonObject event{{QStringLiteral("message_id"), QString::number(id)}};
    if (!body.isEmpty())
        event.insert(QStringLiteral("notification"), QJsonObject{{QStringLiteral("body"), body}});
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("sent_at_ms"), sentAtMs},
                       {QStringLiteral("event"), event}};
}

// A notices file as the server writes it; `lastId` is written as it stands (a number
// too large for a double, say).
void writeNotices(const QString &folder, const QByteArray &lastId, const QJsonArray &notices)
{
    const QByteArray text = "{\"version\":1,\"last_id\":" + lastId +
                            ",\"notices\":" + QJsonDocument(notices).toJson(QJsonDocument::Compact) + "}\n";
    writeFile(folder + QStringLiteral("/notices.json"), text, kOwnerOnly);
}

QJsonObject readNotices(const QString &folder)
{
    QFile file(folder + QStringLiteral("/notices.json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The program run with these arguments to its end.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runProgram(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(BRIMBLE_CONTENT_SERVER_PROGRAM), arguments);
    Run run;
    if (!process.waitForFinished(kWaitMs))
        process.kill();
    process.waitForFinished();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// --print-notice-key for the server whose folder the Server above uses (its notice key
// lies beside its notices file).
Run printNoticeKey(const QString &folder)
{
    return runProgram({QStringLiteral("--notices"), folder + QStringLiteral("/notices.json"),
                       QStringLiteral("--print-notice-key")});
}

// The events of a stream as they arrived so far: its chunks joined, without the head.
std::vector<StreamEvent> eventsOf(const QByteArray &all)
{
    const qsizetype head = all.indexOf("\r\n\r\n");
    QByteArray body;
    qsizetype at = head < 0 ? all.size() : head + 4;
    while (at < all.size()) {
        const qsizetype lineEnd = all.indexOf("\r\n", at);
        bool ok = false;
        const qsizetype size = lineEnd < 0 ? 0 : all.mid(at, lineEnd - at).toLongLong(&ok, 16);
        if (!ok || size == 0 || lineEnd + 2 + size > all.size())
            break;
        body += all.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    EventStreamParser parser(64 * 1024);
    return parser.feed(body);
}

// The ids of the events with data.
QList<qint64> noticeIds(const std::vector<StreamEvent> &events)
{
    QList<qint64> ids;
    for (const StreamEvent &event : events) {
        if (event.data)
            ids << event.id.value_or(QByteArray()).toLongLong();
    }
    return ids;
}

// What the app makes of each event from a server that is not its content server, with
// `key` in notice_keys: empty when every one verifies.
QString unverified(const std::vector<StreamEvent> &events, const QString &key)
{
    const NoticeTrust trust(NoticeServer{QUrl(QStringLiteral("http://192.0.2.7:8787")), false},
                            parsePublisherKeys(key));
    for (const StreamEvent &event : events) {
        const NoticeTrust::Verdict verdict =
            trust.check(event.id.value_or(QByteArray()), event.data.value_or(QByteArray()), event.signature);
        if (verdict != NoticeTrust::Verdict::Verified)
            return QStringLiteral("event %1: %2")
                .arg(QString::fromLatin1(event.id.value_or("(none)")), NoticeTrust::describe(verdict));
    }
    return {};
}

// An X25519 private key in PEM: a real key, of the wrong kind.
const QByteArray kX25519Pem = "-----BEGIN PRIVATE KEY-----\n"
                              "MC4CAQAwBQYDK2VuBCIEIMi/iMHa6ihtXG6m2yLehq4WFGXNs4J9xSY4Ub0tdFFr\n"
                              "-----END PRIVATE KEY-----\n";

} // namespace

class TestNoticeServer : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        PlatformServices::instance().reset();
        PushNotificationService::resetForTests();
        qRegisterMetaType<RemoteMessage>();
    }
    void cleanup()
    {
        PushNotificationService::resetForTests();
        PlatformServices::instance().reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
        qunsetenv("BRIMBLE_NOTICE_KEYS");
    }

    // --- Who may send -------------------------------------------------------------------

    void onlyTheSecretSends_data()
    {
        QTest::addColumn<bool>("withSecretFile");
        QTest::addColumn<QByteArray>("presented");
        QTest::addColumn<int>("status");
        // With no secret file sending is switched off, so even the right secret gets 403. With
        // one, a missing or wrong secret gets 401.
        QTest::newRow("no secret file") << false << kSecret << 403;
        QTest::newRow("missing") << true << QByteArray() << 401;
        // Same length as the real secret and different only in the last character; the next row is
        // right as far as it goes but too short. Both must fail, so the comparison has to cover
        // the whole value.
        QTest::newRow("wrong") << true << QByteArray("correct-horse-battery-staple-43") << 401;
        QTest::newRow("a prefix of it") << true << kSecret.left(10) << 401;
        QTest::newRow("right") << true << kSecret << 200;
    }

    void onlyTheSecretSends()
    {
        QFETCH(bool, withSecretFile);
        QFETCH(QByteArray, presented);
        QFETCH(int, status);
        QTemporaryDir folder;
        Server server(folder.path(), withSecretFile ? withSecret(folder.path()) : QStringList());
        QVERIFY(server.port() != 0);
        server.registerToken("listener-token");
        Listener listener(server.port(), "listener-token");
        QVERIFY(listener.waitFor("id: 0\n\n"));

        const Answer answer = server.send({{"title", "No class tomorrow"}}, presented);
        QCOMPARE(answer.status, status);
        // A notice sent after it shows whether the first one went out.
        if (status != 200) {
            QCOMPARE(answer.json().value(QStringLiteral("status")).toString(), QStringLiteral("error"));
            QVERIFY(!QFile::exists(folder.path() + QStringLiteral("/notices.json")));
            QVERIFY(!listener.received().contains("No class tomorrow"));
        } else {
            QCOMPARE(sentId(answer), 1);
            QVERIFY(
                listener.waitFor("id: 1\ndata: {\"message_id\":\"1\",\"notification\":{\"title\":\"No class "
                                 "tomorrow\"}}\n\n"));
        }
        server.stop();
        QVERIFY(!server.errors().contains(kSecret));
    }

    // Guessing: a few wrong secrets from an address are answered 401, then the address
    // waits (429 with Retry-After, growing) and its secret is not even looked at; other
    // addresses are not held up, and the log does not grow with every guess.
    void wrongSecretsAreThrottledPerAddress()
    {
        QElapsedTimer elapsed;
        elapsed.start();
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        const QByteArray wrong = "correct-horse-battery-staple-43";
        for (int i = 0; i < 4; ++i) {
            const Answer answer = server.send({{"title", "guess"}}, wrong);
            QCOMPARE(answer.status, 401);
            QVERIFY(!answer.head.toLower().contains("retry-after"));
        }
        const Answer fifth = server.send({{"title", "guess"}}, wrong);
        QCOMPARE(fifth.status, 401);
        QVERIFY2(fifth.head.contains("Retry-After: 1"), fifth.head.constData());
        QVERIFY(fifth.message().contains(QStringLiteral("try again in 1 s")));

        const Answer locked = server.send({{"title", "right, but too soon"}});
        QCOMPARE(locked.status, 429);
        QVERIFY(locked.head.contains("Retry-After: "));
        QCOMPARE(locked.error(), QStringLiteral("too_many_failures"));
        QCOMPARE(server.send({{"title", "from next door"}}, kSecret, QStringLiteral("127.0.0.2")).status,
                 200);

        // Once the lock has run out the right secret sends, and the address starts afresh.
        QVERIFY(test::waitUntil([&] { return server.send({{"title", "in time"}}).status != 429; }, kWaitMs));
        QCOMPARE(readNotices(folder.path()).value(QStringLiteral("last_id")).toInteger(), 2);
        QVERIFY(!server.send({{"title", "guess"}}, wrong).head.contains("Retry-After"));

        // Many more guesses from a third address: each further lock is longer.
        const QString third = QStringLiteral("127.0.0.3");
        qint64 lastWait = 0;
        for (int i = 0; i < 8; ++i) {
            Answer answer;
            QVERIFY(test::waitUntil(
                [&] {
                    answer = server.send({{"title", "guess"}}, wrong, third);
                    return answer.status == 401;
                },
                kWaitMs));
            const QRegularExpressionMatch wait = QRegularExpression(QStringLiteral("Retry-After: (\\d+)"))
                                                     .match(QString::fromLatin1(answer.head));
            if (i >= 4) {
                QVERIFY(wait.hasMatch());
                QVERIFY(wait.captured(1).toLongLong() > lastWait || lastWait == 0);
                lastWait = wait.captured(1).toLongLong();
                if (lastWait >= 4)
                    break;
            }
        }
        QCOMPARE(lastWait, qint64(4));
        // Three lines for all these refusals within each minute; the rest are counted.
        const qint64 minutes = 1 + elapsed.elapsed() / 60000;
        QVERIFY(server.errors().count("notice refused:") <= 3 * minutes);
        server.stop();
        QVERIFY(!server.errors().contains(kSecret));
        QVERIFY(!server.errors().contains(wrong));
    }

    void refusalsPastAFewAreCounted()
    {
        REQUIRE_TEST_HOOKS();
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()),
                      {QStringLiteral("BRIMBLE_TEST_NOTICE_LOG_INTERVAL_MS=300")});
        constexpr int kTries = 12;
        for (int i = 0; i < kTries; ++i)
            QVERIFY(server.send({{"title", "guess"}}, "wrong-secret-of-some-length").status != 200);
        // Every refusal is a line of its own or counted in a summary line.
        const QRegularExpression counted(QStringLiteral("refused (\\d+) more times"));
        const auto accounted = [&] {
            const QString log = QString::fromUtf8(server.errors());
            qint64 total = log.count(QStringLiteral("notice refused:"));
            for (const QRegularExpressionMatch &match : counted.globalMatch(log))
                total += match.captured(1).toLongLong();
            return total;
        };
        QVERIFY2(test::waitUntil([&] { return accounted() == kTries; }, kWaitMs),
                 server.errors().constData());
        QVERIFY(server.errors().count("notice refused:") < kTries);
    }

    // --- The secret file ----------------------------------------------------------------

    void secretFileIsCheckedAtStart_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("exitCode"); // -1: the server runs
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("a FIFO") << QByteArray("fifo") << 2 << QByteArray("is not a regular file");
        QTest::newRow("a folder") << QByteArray("folder") << 2 << QByteArray("is not a regular file");
        QTest::newRow("readable by others") << QByteArray("shared") << 2 << QByteArray("chmod 600");
        QTest::newRow("shorter than 16")
            << QByteArray("short") << 2 << QByteArray("shorter than 16 characters");
        QTest::newRow("4,097 bytes") << QByteArray("4097") << 2 << QByteArray("is longer than 4096 bytes");
        QTest::newRow("exactly 4,096 bytes") << QByteArray("4096") << -1 << QByteArray();
    }

    void secretFileIsCheckedAtStart()
    {
        QFETCH(QByteArray, kind);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, says);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("secret"));
        const QByteArray long4096 = QByteArray(4096, 's');
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "shared")
            writeFile(path, kSecret + "\n", kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        else if (kind == "short")
            writeFile(path, "too-short\n", kOwnerOnly);
        else
            writeFile(path, kind == "4096" ? long4096 : QByteArray(4097, 's'), kOwnerOnly);

        Server server(folder.path(), {QStringLiteral("--admin-secret-file"), path});
        if (exitCode < 0) {
            QVERIFY(server.port() != 0);
            QCOMPARE(server.send({{"title", "t"}}, long4096).status, 200);
            return;
        }
        // Ends at once, never waiting for a writer of the FIFO.
        QVERIFY(test::waitUntil([&] { return server.process().state() == QProcess::NotRunning; }, kWaitMs));
        QCOMPARE(server.process().exitCode(), exitCode);
        QVERIFY2(server.errors().contains(says), server.errors().constData());
        QVERIFY(server.errors().contains(QFile::encodeName(path)));
    }

    // --- What a notice holds ------------------------------------------------------------

    void boundsWhatANoticeHolds_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says"); // the message of a refusal
        const QString bodyBound = QStringLiteral("body is longer than 2000 characters");
        const QString titleBound = QStringLiteral("title is longer than 200 characters");
        QTest::newRow("title of 200") << QByteArray("title") << QString(200, u't') << 200 << QString();
        QTest::newRow("title of 201") << QByteArray("title") << QString(201, u't') << 413 << titleBound;
        QTest::newRow("title of 200 in Burmese")
            << QByteArray("title") << kMa.repeated(200) << 200 << QString();
        QTest::newRow("title of 201 in Burmese")
            << QByteArray("title") << kMa.repeated(201) << 413 << titleBound;
        QTest::newRow("body of 2000") << QByteArray("body") << QString(2000, u'b') << 200 << QString();
        QTest::newRow("body of 2001") << QByteArray("body") << QString(2001, u'b') << 413 << bodyBound;
        QTest::newRow("body of 2000 in Burmese")
            << QByteArray("body") << kMa.repeated(2000) << 200 << QString();
        QTest::newRow("body of 2001 in Burmese")
            << QByteArray("body") << kMa.repeated(2001) << 413 << bodyBound;
        QTest::newRow("body of 2000 outside the BMP")
            << QByteArray("body") << kSmile.repeated(2000) << 200 << QString();
        QTest::newRow("body of 2001 outside the BMP")
            << QByteArray("body") << kSmile.repeated(2001) << 413 << bodyBound;
        QTest::newRow("data of 4 KiB")
            << QByteArray("data") << "{\"k\":\"" + QString(4096 - 8, u'd') + "\"}" << 200 << QString();
        QTest::newRow("data past 4 KiB")
            << QByteArray("data") << "{\"k\":\"" + QString(4097 - 8, u'd') + "\"}" << 413
            << QStringLiteral("data is longer than 4096 bytes");
        QTest::newRow("data not an object") << QByteArray("data") << QStringLiteral("[\"x\"]") << 400
                                            << QStringLiteral("data must be a JSON object of strings");
        QTest::newRow("data with a number") << QByteArray("data") << QStringLiteral("{\"n\":1}") << 400
                                            << QStringLiteral("data \"n\" is not a string");
        QTest::newRow("nothing to show") << QByteArray("token") << QStringLiteral("abc") << 400
                                         << QStringLiteral("a notice needs a title or a body");
    }

    void boundsWhatANoticeHolds()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, says);
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        QList<QPair<QByteArray, QByteArray>> fields{{field, value.toUtf8()}};
        if (field == "data")
            fields.append(qMakePair(QByteArray("title"), QByteArray("t")));
        const Answer answer = server.send(fields);
        QCOMPARE(answer.status, status);
        QVERIFY(answer.head.contains("Content-Type: application/json"));
        if (status == 200) {
            QCOMPARE(sentId(answer), 1);
            const QJsonObject stored = readNotices(folder.path())
                                           .value(QStringLiteral("notices"))
                                           .toArray()
                                           .first()
                                           .toObject()
                                           .value(QStringLiteral("event"))
                                           .toObject();
            if (field != "data")
                QCOMPARE(stored.value(QStringLiteral("notification"))
                             .toObject()
                             .value(QString::fromLatin1(field))
                             .toString(),
                         value);
        } else {
            QCOMPARE(answer.message(), says);
        }
    }

    // Every refusal on the notice addresses is JSON that says why, the library's too.
    void everyRefusalSaysWhyInJson_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("says");
        const QByteArray auth = "Authorization: Bearer " + kSecret + "\r\n";
        QTest::newRow("GET of the send address")
            << "GET " + kSend + " HTTP/1.1\r\nHost: x\r\n\r\n"
            << 405 << QStringLiteral("wrong_method") << QStringLiteral("use POST for this address");
        QTest::newRow("PUT on the stream")
            << "PUT " + kStream + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
            << 405 << QStringLiteral("wrong_method") << QStringLiteral("use GET for this address");
        QTest::newRow("a body declared past 64 KiB")
            << "POST " + kSend + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 999999\r\n\r\n"
            << 413 << QStringLiteral("too_large")
            << QStringLiteral("the request body is longer than 65536 bytes");
        QTest::newRow("a body past 64 KiB that expects 100-continue")
            << "POST " + kSend + " HTTP/1.1\r\nHost: x\r\n" + auth +
                   "Expect: 100-continue\r\nContent-Length: 70000\r\n\r\n"
            << 413 << QStringLiteral("too_large")
            << QStringLiteral("the request body is longer than 65536 bytes");
        const QByteArray multipart =
            "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n--b--\r\n";
        QTest::newRow("a multipart form")
            << "POST " + kSend + " HTTP/1.1\r\nHost: x\r\n" + auth +
                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                   QByteArray::number(multipart.size()) + "\r\n\r\n" + multipart
            << 415 << QStringLiteral("wrong_form")
            << QStringLiteral("send the fields form-encoded (application/x-www-form-urlencoded), as curl "
                              "--data-urlencode does");
        QTest::newRow("no secret") << "POST " + kSend +
                                          " HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\ntitle=t"
                                   << 401 << QStringLiteral("unauthorized")
                                   << QStringLiteral(
                                          "send the administrator's secret as \"Authorization: Bearer "
                                          "SECRET\"");
        QTest::newRow("a stream without a token")
            << "GET " + kStream + " HTTP/1.1\r\nHost: x\r\n\r\n"
            << 400 << QStringLiteral("missing_token") << QStringLiteral("token is required");
        QTest::newRow("a refusal asked for in part")
            << "GET " + kStream + "?token=nobody HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n"
            << 404 << QStringLiteral("unknown_token")
            << QStringLiteral("this token is not registered; register it first");
        QTest::newRow("a stream of an unknown token")
            << "GET " + kStream + "?token=nobody HTTP/1.1\r\nHost: x\r\n\r\n"
            << 404 << QStringLiteral("unknown_token")
            << QStringLiteral("this token is not registered; register it first");
    }

    void everyRefusalSaysWhyInJson()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, says);
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        const Answer answer = server.raw(request);
        QCOMPARE(answer.status, status);
        QVERIFY2(answer.head.contains("Content-Type: application/json"), answer.head.constData());
        QCOMPARE(answer.json().value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QCOMPARE(answer.error(), error);
        QCOMPARE(answer.message(), says);
    }

    void sendsSixtyAMinute()
    {
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        for (int i = 0; i < 60; ++i)
            QCOMPARE(server.send({{"title", "n" + QByteArray::number(i)}}).status, 200);
        const Answer refused = server.send({{"title", "one too many"}});
        QCOMPARE(refused.status, 429);
        QVERIFY(refused.head.toLower().contains("retry-after: "));
        QCOMPARE(refused.message(), QStringLiteral("more than 60 notices a minute; try again shortly"));
    }

    // --- Streams and the notices file ---------------------------------------------------

    void aRestartLosesNothingAndLateListenersCatchUp()
    {
        QTemporaryDir folder;
        const QStringList secret = withSecret(folder.path());
        {
            Server server(folder.path(), secret);
            server.registerToken("tok-a");
            server.registerToken("tok-b");
            QCOMPARE(server.send({{"title", "for all"}, {"data", "{\"lesson\":\"songs\"}"}}).status, 200);
            QCOMPARE(server.send({{"title", "for b"}, {"token", "tok-b"}}).status, 200);
            QCOMPARE(server.send({{"body", "for a"}, {"token", "tok-a"}}).status, 200);
        }
        QCOMPARE(QFile(folder.path() + QStringLiteral("/notices.json")).permissions() &
                     (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        Server server(folder.path(), secret);
        // A device that last saw the first notice gets what came after it for itself.
        Listener a(server.port(), "tok-a", "1");
        QVERIFY(a.waitFor("id: 3\ndata: {\"message_id\":\"3\",\"notification\":{\"body\":\"for a\"}}\n\n"));
        QVERIFY(!a.received().contains("for b"));
        QVERIFY(!a.received().contains("for all"));
        // A new device starts at the newest and is told where that is.
        Listener fresh(server.port(), "tok-b");
        QVERIFY(fresh.waitFor("id: 3\n\n"));
        QVERIFY(!fresh.received().contains("data:"));
        // Both hear the next notice for every device.
        QCOMPARE(server.send({{"title", "after the restart"}}).status, 200);
        QVERIFY(a.waitFor("id: 4\ndata:"));
        QVERIFY(fresh.waitFor("id: 4\ndata:"));
    }

    void keepsTheLatestHundredOfTheLastWeek()
    {
        QTemporaryDir folder;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QJsonArray notices;
        for (int id = 1; id <= 105; ++id)
            notices.append(storedNotice(id, now - (id == 6 ? qint64(8) * 24 * 3600 * 1000 : 1000)));
        writeNotices(folder.path(), "105", notices);
        Server server(folder.path());
        server.registerToken("tok");
        Listener listener(server.port(), "tok", "0");
        QVERIFY(listener.waitFor("id: 105\n\n"));
        const QByteArray received = listener.received();
        QVERIFY(!received.contains("id: 5\n"));
        QVERIFY(!received.contains("id: 6\n")); // older than a week
        QVERIFY(received.contains("id: 7\ndata:"));
        QCOMPARE(received.count("data:"), 99);
    }

    // What the notices file holds decides where the ids go on: a last_id that leaves no
    // room (or is no id) is not taken, nor are notices with such ids; files as this
    // server writes them read as they are.
    void readsTheLastIdWithCare_data()
    {
        QTest::addColumn<QByteArray>("lastId");
        QTest::addColumn<qint64>("extraId"); // a notice after 1, 2, 3; 0: none
        QTest::addColumn<qint64>("nextId");
        QTest::addColumn<QByteArray>("says"); // empty: the file is read without a word
        QTest::newRow("as written") << QByteArray("3") << qint64(0) << qint64(4) << QByteArray();
        QTest::newRow("ahead of the kept notices")
            << QByteArray("41") << qint64(0) << qint64(42) << QByteArray();
        QTest::newRow("near the int64 maximum")
            << QByteArray("9223372036854775806") << qint64(0) << qint64(4)
            << QByteArray("its last_id 9223372036854775806 cannot be counted on from");
        QTest::newRow("the int64 maximum")
            << QByteArray("9223372036854775807") << qint64(0) << qint64(4)
            << QByteArray("its last_id 9223372036854775807 cannot be counted on from");
        QTest::newRow("past the int64 maximum") << QByteArray("92233720368547758070") << qint64(0)
                                                << qint64(4) << QByteArray("cannot be counted on from");
        QTest::newRow("negative") << QByteArray("-5") << qint64(0) << qint64(4)
                                  << QByteArray("its last_id -5 cannot be counted on from");
        QTest::newRow("a text") << QByteArray("\"12\"") << qint64(0) << qint64(4)
                                << QByteArray("cannot be counted on from");
        QTest::newRow("a notice id near the largest a JSON reader holds")
            << QByteArray("3") << qint64(9007199254740990) << qint64(4) << QByteArray("left out 1 notices");
    }

    void readsTheLastIdWithCare()
    {
        QFETCH(QByteArray, lastId);
        QFETCH(qint64, extraId);
        QFETCH(qint64, nextId);
        QFETCH(QByteArray, says);
        QTemporaryDir folder;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QJsonArray notices{storedNotice(1, now - 3000), storedNotice(2, now - 2000),
                           storedNotice(3, now - 1000)};
        if (extraId > 0)
            notices.append(storedNotice(extraId, now - 500, QStringLiteral("out of range")));
        writeNotices(folder.path(), lastId, notices);
        Server server(folder.path(), withSecret(folder.path()));
        server.registerToken("tok");
        // A device that saw the third notice is told the new one.
        Listener listener(server.port(), "tok", "3");
        QVERIFY(listener.waitFor("\n\n"));
        const Answer sent = server.send({{"title", "next"}});
        QCOMPARE(sent.json().value(QStringLiteral("id")).toInteger(), nextId);
        if (nextId == 4)
            QVERIFY(listener.waitFor("id: 4\ndata: {\"message_id\":\"4\""));
        QVERIFY(!listener.received().contains("out of range"));
        QCOMPARE(readNotices(folder.path()).value(QStringLiteral("last_id")).toInteger(), nextId);
        if (says.isEmpty())
            QVERIFY2(!server.errors().contains("notices file"), server.errors().constData());
        else
            QVERIFY2(server.errors().contains(says), server.errors().constData());
    }

    // A notice dated years ahead (a clock set wrong when it was sent) is taken as sent
    // when the file is read, so that it ages out, and it holds no other notice back.
    void aNoticeDatedAheadAgesOut()
    {
        QTemporaryDir folder;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 day = qint64(24) * 3600 * 1000;
        const qint64 tenYears = 3652 * day;
        writeNotices(folder.path(), "3",
                     {storedNotice(1, now + tenYears, QStringLiteral("from the future")),
                      storedNotice(2, now - 8 * day, QStringLiteral("too old")),
                      storedNotice(3, now + 60 * 1000, QStringLiteral("a minute ahead"))});
        Server server(folder.path(), withSecret(folder.path()));
        server.registerToken("tok");
        Listener listener(server.port(), "tok", "0");
        QVERIFY(listener.waitFor("id: 3\n\n"));
        QVERIFY(listener.received().contains("from the future"));
        QVERIFY(!listener.received().contains("too old"));
        QVERIFY(listener.received().contains("a minute ahead"));
        QVERIFY(server.errors().contains("1 notices are dated more than 5 minutes ahead"));
        QCOMPARE(server.send({{"title", "now"}}).status, 200);
        const QJsonArray stored = readNotices(folder.path()).value(QStringLiteral("notices")).toArray();
        QCOMPARE(stored.size(), 3);
        QVERIFY(stored[0].toObject().value(QStringLiteral("sent_at_ms")).toInteger() <=
                QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(stored[1].toObject().value(QStringLiteral("sent_at_ms")).toInteger(), now + 60 * 1000);
    }

    void capsOpenStreamsButServesFiles()
    {
        QTemporaryDir folder;
        QDir().mkpath(folder.path() + QStringLiteral("/packs"));
        writeFile(folder.path() + QStringLiteral("/packs/manifest.json"), "{}", kOwnerOnly);
        Server server(folder.path(), {QStringLiteral("--notice-streams"), QStringLiteral("1")},
                      heartbeatOf(300));
        server.registerToken("tok");
        server.registerToken("tok-2");
        Listener first(server.port(), "tok");
        QVERIFY(first.waitFor("id: 0\n\n"));
        const Answer second = server.request("GET", kStream + "?token=tok-2");
        QCOMPARE(second.status, 503);
        QVERIFY(second.head.toLower().contains("retry-after: "));
        QCOMPARE(second.error(), QStringLiteral("streams_full"));
        QCOMPARE(server.request("GET", "/resource/brimbleeduction/assets/upload/manifest.json").status, 200);
        // An idle stream gets a comment line every heartbeat, so that proxies keep it open.
        QVERIFY(first.waitFor(": keep-alive\n\n"));
        QVERIFY(!first.closed());
    }

    // The streams' places: each attack on them, and a newcomer (or the client that came
    // back) that gets a stream all the same and hears the next notice.
    void streamsKeepTheirPlaceUnderAttack_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("streams");    // --notice-streams
        QTest::addColumn<int>("perAddress"); // --notice-streams-per-address
        QTest::addColumn<int>("heartbeatMs");
        QTest::addColumn<QByteArray>("newcomer"); // its token
        // A heartbeat of ten minutes: only the server noticing the client's leave frees
        // its place within the test's wait.
        QTest::newRow("the token's stream opened again")
            << "again" << 1 << 1 << 600000 << QByteArray("tok-a");
        QTest::newRow("one address opens every stream")
            << "many" << 4 << 2 << 600000 << QByteArray("newcomer");
        QTest::newRow("a client left without a word") << "left" << 1 << 1 << 600000 << QByteArray("newcomer");
        QTest::newRow("a client reads nothing") << "stalled" << 1 << 1 << 500 << QByteArray("newcomer");
    }

    void streamsKeepTheirPlaceUnderAttack()
    {
        QFETCH(QString, attack);
        QFETCH(int, streams);
        QFETCH(int, perAddress);
        QFETCH(int, heartbeatMs);
        QFETCH(QByteArray, newcomer);
        QTemporaryDir folder;
        writeTokens(folder.path(), {"tok-a", "tok-b", "tok-c", "tok-d", "tok-e", "newcomer"});
        if (attack == "stalled") {
            // What the reader missed: about 600 KB, far more than its connection holds.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            QJsonArray notices;
            for (int id = 1; id <= 100; ++id)
                notices.append(storedNotice(id, now - 1000, kMa.repeated(2000)));
            writeNotices(folder.path(), "100", notices);
        }
        Server server(folder.path(),
                      withSecret(folder.path()) + QStringList{QStringLiteral("--notice-streams"),
                                                              QString::number(streams),
                                                              QStringLiteral("--notice-streams-per-address"),
                                                              QString::number(perAddress)},
                      heartbeatOf(heartbeatMs));
        QVERIFY(server.port() != 0);

        std::vector<std::unique_ptr<Listener>> takers;
        std::unique_ptr<StalledReader> stalled;
        if (attack == "again" || attack == "left") {
            takers.push_back(std::make_unique<Listener>(server.port(), "tok-a"));
            QCOMPARE(takers.back()->status(), 200);
            if (attack == "left")
                takers.back()->leave();
        } else if (attack == "many") {
            // While places are free one address may take them all; the newcomer then takes
            // the place of that address's oldest stream.
            const QString from = QStringLiteral("127.0.0.2");
            for (const QByteArray token : {"tok-a", "tok-b", "tok-c", "tok-d"})
                takers.push_back(std::make_unique<Listener>(server.port(), token, QByteArray(), from));
            for (const std::unique_ptr<Listener> &taker : takers)
                QCOMPARE(taker->status(), 200);
            // With every place taken (by itself), that address is refused.
            Listener more(server.port(), "tok-e", QByteArray(), from);
            const Answer refused = more.refusal();
            QCOMPARE(refused.status, 503);
            QCOMPARE(refused.error(), QStringLiteral("streams_full"));
            QVERIFY(refused.head.contains("Retry-After: "));
        } else {
            stalled = std::make_unique<StalledReader>(server.port(), "tok-a", "0");
            QVERIFY(stalled->connected());
            QVERIFY(server.waitForLog("notice stream opened for"));
        }

        const std::unique_ptr<Listener> listener = listenWhenFree(server.port(), newcomer);
        QVERIFY2(listener, server.errors().constData());
        QCOMPARE(server.send({{"title", "Assembly at nine"}}).status, 200);
        QVERIFY(listener->waitFor("Assembly at nine"));
        if (attack == "again") {
            QVERIFY(test::waitUntil([&] { return takers.front()->closed(); }, kWaitMs));
            QVERIFY(server.errors().contains("in place of its earlier stream"));
        }
        if (attack == "many") {
            // A stream of the address holding them all made room; the rest hear it.
            QVERIFY(server.errors().contains("closed to make room for one from 127.0.0.1"));
            const auto closed = [&] {
                return std::count_if(takers.begin(), takers.end(),
                                     [](const auto &taker) { return taker->closed(); });
            };
            QVERIFY(test::waitUntil([&] { return closed() == 1; }, kWaitMs));
            for (const std::unique_ptr<Listener> &taker : takers) {
                if (!taker->closed())
                    QVERIFY(taker->waitFor("Assembly at nine"));
            }
        }
    }

    // The app's own notice client keeps its stream and hears a notice while four
    // addresses, 20 streams each, try to take all 64: they fill the free places, then
    // each is held to its share, and a machine that starts its app late still gets a
    // place (one of theirs).
    void aRealClientKeepsItsStreamWhileFourAddressesTryToTakeThemAll()
    {
        constexpr int kStreams = 64;
        constexpr int kPerAddress = 20;
        QTemporaryDir folder;
        QList<QByteArray> tokens{"real-app-token", "late-app-token"};
        for (int address = 2; address <= 5; ++address) {
            for (int i = 0; i < kPerAddress; ++i)
                tokens << "taker-" + QByteArray::number(address) + '-' + QByteArray::number(i);
        }
        writeTokens(folder.path(), tokens);
        Server server(folder.path(),
                      withSecret(folder.path()) +
                          QStringList{QStringLiteral("--notice-streams"), QString::number(kStreams)});
        QVERIFY(server.port() != 0);

        auto preferences = std::make_shared<test::FakePreferencesStore>();
        preferences->values.insert(QStringLiteral("fcm_token"), QStringLiteral("real-app-token"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        qputenv("BRIMBLE_CONTENT_SERVER", server.address().toUtf8());
        DesktopMessagingClient client;
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        QSignalSpy connection(&client, &DesktopMessagingClient::connectedChanged);
        test::run(client.initialize());
        QCOMPARE(*test::run(client.getToken()), QStringLiteral("real-app-token"));
        QVERIFY(test::waitUntil([&] { return client.isConnected(); }, kWaitMs));

        std::vector<std::unique_ptr<Listener>> takers;
        for (int address = 2; address <= 5; ++address) {
            const QString from = QStringLiteral("127.0.0.%1").arg(address);
            for (int i = 0; i < kPerAddress; ++i)
                takers.push_back(std::make_unique<Listener>(
                    server.port(), "taker-" + QByteArray::number(address) + '-' + QByteArray::number(i),
                    QByteArray(), from));
        }
        int refused = 0;
        for (const std::unique_ptr<Listener> &taker : takers) {
            const int status = taker->status();
            QVERIFY(status == 200 || status == 503);
            refused += status == 503 ? 1 : 0;
        }
        QVERIFY(refused > 0);
        // A machine that starts its app now still gets a stream, in place of a taker's.
        Listener late(server.port(), "late-app-token");
        QCOMPARE(late.status(), 200);
        const auto open = [&] {
            return std::count_if(takers.begin(), takers.end(),
                                 [](const auto &taker) { return !taker->closed(); });
        };
        QVERIFY(test::waitUntil([&] { return open() <= kStreams - 2; }, kWaitMs));

        QCOMPARE(server.send({{"title", "Assembly at nine"}, {"body", "In the hall"}}).status, 200);
        QVERIFY(test::waitUntil([&] { return received.size() == 1; }, kWaitMs));
        const RemoteMessage message = received.first().first().value<RemoteMessage>();
        QCOMPARE(message.notification->title.value_or(QString()), QStringLiteral("Assembly at nine"));
        QVERIFY(late.waitFor("Assembly at nine"));
        // Connected once, never dropped.
        QVERIFY(client.isConnected());
        QCOMPARE(connection.size(), 1);
        client.stop();
    }
    // --- The notice key -----------------------------------------------------------------

    // Every event the server sends (the position, a notice, what a stream catches up on,
    // the kept notices after a restart) carries a signature by the key that
    // --print-notice-key prints, which stays the same across restarts.
    void signsEveryEventWithTheKeyItPrints()
    {
        QTemporaryDir folder;
        const QString keyFile = folder.filePath(QStringLiteral("notice-key.pem"));
        // Asked before the first start, the key is made then.
        const Run printed = printNoticeKey(folder.path());
        QCOMPARE(printed.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{43}=\n$"))
                     .match(QString::fromLatin1(printed.out))
                     .hasMatch(),
                 printed.out.constData());
        const QString key = QString::fromLatin1(printed.out.trimmed());
        QCOMPARE(QFileInfo(keyFile).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
        const QByteArray keyBytes = [&] {
            QFile file(keyFile);
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }();
        QVERIFY(!printed.err.contains(keyBytes));

        for (int start = 1; start <= 2; ++start) {
            Server server(folder.path(), withSecret(folder.path()));
            QVERIFY(server.port() != 0);
            QVERIFY(server.errors().contains(
                ("its public key, for the machines' notice_keys: " + key).toLatin1()));
            server.registerToken("tok");
            server.registerToken("new-tok");
            const Answer sent = server.send({{"title", "Signed " + QByteArray::number(start)}});
            QCOMPARE(sent.status, 200);
            const QByteArray position =
                "id: " + QByteArray::number(sent.json().value("id").toInteger()) + "\n\n";
            // Everything kept, then the position; and a notice sent while it listens.
            Listener all(server.port(), "tok", "0");
            QVERIFY(all.waitFor(position));
            Listener caughtUp(server.port(), "new-tok&catch_up=1");
            QVERIFY(caughtUp.waitFor(position));
            QCOMPARE(server.send({{"title", "Live"}, {"body", kMa.toUtf8()}}).status, 200);
            for (Listener *listener : {&all, &caughtUp}) {
                QVERIFY(listener->waitFor("Live"));
                const std::vector<StreamEvent> events = eventsOf(listener->received());
                QVERIFY(events.size() >= 3);
                QCOMPARE(unverified(events, key), QString());
            }
            server.stop();
            QVERIFY(!server.errors().contains(keyBytes));
        }
        QCOMPARE(printNoticeKey(folder.path()).out, printed.out);
        // Checked with another key, nothing verifies.
        Server server(folder.path());
        server.registerToken("tok");
        Listener listener(server.port(), "tok", "0");
        QVERIFY(listener.waitFor("id: 4\n\n"));
        const QString otherKey = publisherKeyText(publicKeyOfPrivateKey(generatePrivateKeyPem()));
        QVERIFY(
            unverified(eventsOf(listener.received()), otherKey).contains(QStringLiteral("does not verify")));
    }

    void aKeyFileThatCannotBeUsedIsRefused_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QByteArray>("says");
        const QByteArray notAKey = "does not hold an unencrypted Ed25519 private key in PEM (is it damaged?)";
        QTest::newRow("garbage") << QByteArray("garbage") << notAKey;
        QTest::newRow("empty") << QByteArray("empty") << notAKey;
        QTest::newRow("cut short") << QByteArray("cut") << notAKey;
        QTest::newRow("a key of another kind") << QByteArray("x25519") << notAKey;
        QTest::newRow("readable by others") << QByteArray("shared") << QByteArray("chmod 600");
        QTest::newRow("a folder") << QByteArray("folder") << QByteArray("is not a regular file");
        QTest::newRow("a FIFO") << QByteArray("fifo") << QByteArray("is not a regular file");
        QTest::newRow("a link") << QByteArray("link") << QByteArray("cannot open the notice key file");
        QTest::newRow("larger than 16 KiB")
            << QByteArray("large") << QByteArray("is longer than 16384 bytes");
    }

    // A key file that cannot be used stops the server (and --print-notice-key) with a
    // line naming it and why, and is left as it is: machines trust the key it held.
    void aKeyFileThatCannotBeUsedIsRefused()
    {
        QFETCH(QByteArray, kind);
        QFETCH(QByteArray, says);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("notice-key.pem"));
        const QByteArray pem = generatePrivateKeyPem();
        if (kind == "garbage")
            writeFile(path, "not a key at all\n", kOwnerOnly);
        else if (kind == "empty")
            writeFile(path, {}, kOwnerOnly);
        else if (kind == "cut")
            writeFile(path, pem.left(pem.size() / 2), kOwnerOnly);
        else if (kind == "x25519")
            writeFile(path, kX25519Pem, kOwnerOnly);
        else if (kind == "shared")
            writeFile(path, pem, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "link")
            QVERIFY(QFile::link(writeFile(folder.filePath(QStringLiteral("elsewhere.pem")), pem, kOwnerOnly),
                                path));
        else
            writeFile(path, pem + QByteArray(16 * 1024, '\n'), kOwnerOnly);
        const QByteArray before = QFileInfo(path).isFile() && !QFileInfo(path).isSymLink() ? [&] {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }()
                                                                                          : QByteArray();

        Server server(folder.path());
        QVERIFY(test::waitUntil([&] { return server.process().state() == QProcess::NotRunning; }, kWaitMs));
        QCOMPARE(server.process().exitCode(), 2);
        QVERIFY2(server.errors().contains(says), server.errors().constData());
        QVERIFY(server.errors().contains(QFile::encodeName(path)));
        const Run printed = printNoticeKey(folder.path());
        QCOMPARE(printed.exitCode, 2);
        QCOMPARE(printed.out, QByteArray());
        QVERIFY(printed.err.contains(says));
        if (!before.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), before);
        }
    }

    // The app's client listening to this server as to one that is not its content
    // server: with the key the server prints in notice_keys, its notices are shown;
    // with another key, none is, and no id of its is kept.
    void theAppShowsSignedNoticesFromAnotherServer_data()
    {
        QTest::addColumn<bool>("rightKey");
        QTest::newRow("the server's key") << true;
        QTest::newRow("another key") << false;
    }

    void theAppShowsSignedNoticesFromAnotherServer()
    {
        QFETCH(bool, rightKey);
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        QVERIFY(server.port() != 0);
        const QByteArray key =
            rightKey ? printNoticeKey(folder.path()).out.trimmed()
                     : publisherKeyText(publicKeyOfPrivateKey(generatePrivateKeyPem())).toLatin1();
        qputenv("BRIMBLE_NOTICE_KEYS", key);
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        preferences->values.insert(QStringLiteral("fcm_token"), QStringLiteral("found-token"));
        PlatformServices::instance().set<PreferencesStore>(preferences);
        server.registerToken("found-token");
        QCOMPARE(server.send({{"title", "Before"}}).status, 200);

        test::NoticeLogCapture log;
        DesktopMessagingClient client;
        client.listenTo(NoticeServer::at(QUrl(server.address())));
        QVERIFY(!client.server().configured);
        QSignalSpy received(&client, &MessagingClient::messageReceived);
        test::run(client.initialize());
        test::run(client.getToken());
        QVERIFY(test::waitUntil([&] { return client.isConnected(); }, kWaitMs));
        QCOMPARE(server.send({{"title", "While listening"}}).status, 200);
        if (rightKey) {
            QVERIFY(test::waitUntil([&] { return received.size() == 2; }, kWaitMs));
            QCOMPARE(received[0].first().value<RemoteMessage>().notification->title,
                     QStringLiteral("Before"));
            QCOMPARE(received[1].first().value<RemoteMessage>().notification->title,
                     QStringLiteral("While listening"));
            QCOMPARE(client.lastEventId(), QByteArray("2"));
        } else {
            // Dropped with a line each, or counted in a line when a burst of them ends:
            // the notice caught up on, the position and the notice sent while listening.
            const auto dropped = [] {
                qint64 total = 0;
                const QRegularExpression counted(
                    QStringLiteral("^(\\d+) more notice events dropped as not trusted"));
                for (const QString &line : test::NoticeLogCapture::lines()) {
                    if (line.startsWith(QStringLiteral("Dropped notice event ")))
                        ++total;
                    else if (const QRegularExpressionMatch match = counted.match(line); match.hasMatch())
                        total += match.captured(1).toLongLong();
                }
                return total;
            };
            QVERIFY2(test::waitUntil([&] { return dropped() == 3; }, kWaitMs),
                     qPrintable(test::NoticeLogCapture::lines().join(u'\n')));
            QVERIFY2(
                test::NoticeLogCapture::count(QStringLiteral("its signature does not verify with any key of "
                                                             "notice_keys")) >= 1,
                qPrintable(test::NoticeLogCapture::lines().join(u'\n')));
            QCOMPARE(received.size(), 0);
            QCOMPARE(client.lastEventId(), QByteArray());
        }
        client.stop();
    }

    // --- Catching up --------------------------------------------------------------------

    void aFirstStreamCatchesUpOnTheLastDay_data()
    {
        QTest::addColumn<QByteArray>("lastEventId"); // empty: none
        QTest::addColumn<bool>("asks");              // catch_up=1
        QTest::addColumn<QList<qint64>>("notices");  // the ids sent, in order
        QTest::addColumn<bool>("said");              // Brimble-Catch-Up in the answer
        QTest::newRow("a first stream that asks") << QByteArray() << true << QList<qint64>{2, 3, 5} << true;
        QTest::newRow("a first stream that does not ask (an older app)")
            << QByteArray() << false << QList<qint64>{} << false;
        QTest::newRow("with a last id, what came after it")
            << QByteArray("3") << true << QList<qint64>{5} << false;
        QTest::newRow("with the last id 0, all that is kept")
            << QByteArray("0") << true << QList<qint64>{1, 2, 3, 5} << false;
    }

    // Kept: 1 sent 25 hours ago and 2 23 hours ago, for every device; 3 an hour ago for
    // every device, 4 for another one, 5 ten minutes ago for this one.
    void aFirstStreamCatchesUpOnTheLastDay()
    {
        QFETCH(QByteArray, lastEventId);
        QFETCH(bool, asks);
        QFETCH(QList<qint64>, notices);
        QFETCH(bool, said);
        QTemporaryDir folder;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 hour = 3600 * 1000;
        QJsonObject forOther = storedNotice(4, now - hour, QStringLiteral("for another"));
        forOther.insert(QStringLiteral("token"), QStringLiteral("other"));
        QJsonObject forThis = storedNotice(5, now - hour / 6, QStringLiteral("for this one"));
        forThis.insert(QStringLiteral("token"), QStringLiteral("tok"));
        writeNotices(folder.path(), "5",
                     {storedNotice(1, now - 25 * hour, QStringLiteral("a day ago and more")),
                      storedNotice(2, now - 23 * hour, QStringLiteral("yesterday")),
                      storedNotice(3, now - hour, QStringLiteral("an hour ago")), forOther, forThis});
        Server server(folder.path());
        server.registerToken("tok");
        Listener listener(server.port(), asks ? "tok&catch_up=1" : "tok", lastEventId);
        QVERIFY(listener.waitFor("id: 5\n\n"));
        const std::vector<StreamEvent> events = eventsOf(listener.received());
        QCOMPARE(noticeIds(events), notices);
        // The position comes last, and ends what the stream caught up on.
        QVERIFY(!events.empty() && !events.back().data);
        QCOMPARE(events.back().id.value_or(QByteArray()), QByteArray("5"));
        QCOMPARE(parseAnswer(listener.received()).head.contains("Brimble-Catch-Up: 86400"), said);
    }

    // A machine's first start while its registration is refused (the school's address
    // used up its registrations) and tried again: a notice sent meanwhile is shown once,
    // as soon as its stream opens; the next start shows nothing again.
    void aNoticeSentWhileRegisteringIsShownOnce()
    {
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        QVERIFY(server.port() != 0);
        // The burst of registrations this address has.
        QCOMPARE(server.send({{"title", "Before the first start"}}).status, 200);
        for (int i = 0; i < 10; ++i)
            server.registerToken("another-machine-" + QByteArray::number(i));
        qputenv("BRIMBLE_CONTENT_SERVER", server.address().toUtf8());
        auto preferences = std::make_shared<test::FakePreferencesStore>();
        PlatformServices::instance().set<PreferencesStore>(preferences);
        PlatformServices::instance().set<LocalNotifications>(
            std::make_shared<test::FakeLocalNotifications>());
        PlatformServices::instance().set<DeviceInfoSource>(std::make_shared<test::FakeDeviceInfoSource>());
        DesktopMessagingClient::Options options;
        options.firstRetry = 100ms;
        options.lastRetry = 400ms;
        const auto start = [&] {
            auto client = std::make_shared<DesktopMessagingClient>(options);
            PlatformServices::instance().set<MessagingClient>(client);
            return client;
        };
        std::shared_ptr<DesktopMessagingClient> client = start();
        QSignalSpy received(client.get(), &MessagingClient::messageReceived);
        test::run(PushNotificationService::initialize());
        QVERIFY(server.waitForLog("save_fcm_token.php 429"));
        QCOMPARE(server.send({{"title", "During the registration"}}).status, 200);
        QVERIFY(test::waitUntil([&] { return received.size() == 2; }, kWaitMs));
        // Newest first.
        const auto title = [&](qsizetype i) {
            return received[i].first().value<RemoteMessage>().notification->title.value_or(QString());
        };
        QCOMPARE(title(0), QStringLiteral("During the registration"));
        QCOMPARE(title(1), QStringLiteral("Before the first start"));
        QCOMPARE(server.send({{"title", "After"}}).status, 200);
        QVERIFY(test::waitUntil([&] { return received.size() == 3; }, kWaitMs));
        QCOMPARE(title(2), QStringLiteral("After"));
        client->stop();

        // The next start carries the last id, and hears only what is new.
        PushNotificationService::resetForTests();
        client = start();
        QSignalSpy again(client.get(), &MessagingClient::messageReceived);
        test::run(PushNotificationService::initialize());
        QVERIFY(test::waitUntil([&] { return client->isConnected(); }, kWaitMs));
        QCOMPARE(server.send({{"title", "Next day"}}).status, 200);
        QVERIFY(test::waitUntil([&] { return again.size() == 1; }, kWaitMs));
        QCOMPARE(again.first().first().value<RemoteMessage>().notification->title,
                 QStringLiteral("Next day"));
        client->stop();
    }

    // --- A thousand machines, classes and device reports --------------------------------

    // A school's thousand machines behind four addresses all listen (the default cap),
    // the address holding most of them still gets its manifests, and a notice reaches
    // every one.
    void holdsAThousandStreamsAndReachesThemAll()
    {
        REQUIRE_TEST_HOOKS();
        constexpr int kMachines = 1000;
        QTemporaryDir folder;
        QList<QByteArray> tokens;
        for (int i = 0; i < kMachines; ++i)
            tokens << "machine-" + QByteArray::number(i);
        writeTokens(folder.path(), tokens);
        QDir().mkpath(folder.path() + QStringLiteral("/packs"));
        writeFile(folder.path() + QStringLiteral("/packs/manifest.json"), "{}", kOwnerOnly);
        Server server(folder.path(), withSecret(folder.path()), heartbeatOf(2000));
        QVERIFY(server.port() != 0);
        std::vector<std::unique_ptr<Listener>> listeners;
        for (int i = 0; i < kMachines; ++i)
            listeners.push_back(std::make_unique<Listener>(server.port(), tokens[i], "0",
                                                           QStringLiteral("127.0.0.%1").arg(2 + i % 4)));
        for (const std::unique_ptr<Listener> &listener : listeners)
            QCOMPARE(listener->status(), 200);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(server
                         .request("GET", "/resource/brimbleeduction/assets/upload/manifest.json", {}, {},
                                  QStringLiteral("127.0.0.2"))
                         .status,
                     200);
        const Answer sent = server.send({{"title", "Assembly at nine"}});
        QCOMPARE(sent.status, 200);
        QCOMPARE(sent.json().value(QStringLiteral("listening")).toInteger(), kMachines);
        QCOMPARE(sent.json().value(QStringLiteral("registered")).toInteger(), 0);
        for (const std::unique_ptr<Listener> &listener : listeners)
            QVERIFY(listener->waitFor("Assembly at nine"));
    }

    // A notice for a class reaches that class's machines alone, as it is sent and from
    // the catch-up of a first stream; a machine registered anew in a class hears it on
    // the stream it has open. The answer counts those listening and those registered.
    void aGroupNoticeReachesItsClassOnly()
    {
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        const auto registerIn = [&](const QByteArray &token, const QByteArray &group, const QString &from) {
            return server.request("POST", kRegister, form({{"fcm_token", token}, {"class", group}}), {}, from)
                .status;
        };
        QCOMPARE(registerIn("tok-2b", " 2B ", kLoopback), 200);
        QCOMPARE(registerIn("tok-2b-off", "2B", kLoopback), 200);
        QCOMPARE(registerIn("tok-2b-late", "2B", kLoopback), 200);
        QCOMPARE(registerIn("tok-2c", "2C", kLoopback), 200);
        QCOMPARE(registerIn("tok-none", "", kLoopback), 200);
        QCOMPARE(registerIn("tok-long", QByteArray(33, 'x'), kLoopback), 400);
        QFile tokensFile(folder.path() + QStringLiteral("/tokens.jsonl"));
        QVERIFY(tokensFile.open(QIODevice::ReadOnly));
        QVERIFY(tokensFile.readAll().contains("\"class\":\"2B\""));

        Listener inClass(server.port(), "tok-2b", "0");
        Listener otherClass(server.port(), "tok-2c", "0");
        Listener noClass(server.port(), "tok-none", "0");
        for (Listener *listener : {&inClass, &otherClass, &noClass})
            QVERIFY(listener->waitFor("id: 0\n\n"));

        const Answer sent = server.send({{"title", "Class 2B: bring crayons"}, {"group", "2B"}});
        QCOMPARE(sent.status, 200);
        QCOMPARE(sentId(sent), 1);
        QCOMPARE(sent.json().value(QStringLiteral("listening")).toInteger(), 1);
        QCOMPARE(sent.json().value(QStringLiteral("registered")).toInteger(), 2);
        QVERIFY(inClass.waitFor("Class 2B: bring crayons"));
        // A notice for everyone after it shows the others passed over the first.
        QCOMPARE(server.send({{"title", "Everyone"}}).json().value(QStringLiteral("listening")).toInteger(),
                 3);
        for (Listener *listener : {&otherClass, &noClass}) {
            QVERIFY(listener->waitFor("Everyone"));
            QVERIFY(!listener->received().contains("crayons"));
        }

        // A first stream catches up on its class's notices only (tok-2c's takes the place
        // of its stream above).
        QTcpSocket socket;
        QVERIFY(connectFrom(socket, kLoopback, server.port()));
        socket.write("GET " + kStream + "?token=tok-2b-late&catch_up=1 HTTP/1.1\r\nHost: t\r\n\r\n");
        QByteArray caught;
        QVERIFY(test::waitUntil([&] { return (caught += socket.readAll()).contains("Everyone"); }, kWaitMs));
        QCOMPARE(noticeIds(eventsOf(caught)), (QList<qint64>{1, 2}));
        QTcpSocket other;
        QVERIFY(connectFrom(other, kLoopback, server.port()));
        other.write("GET " + kStream + "?token=tok-2c&catch_up=1 HTTP/1.1\r\nHost: t\r\n\r\n");
        QByteArray otherCaught;
        QVERIFY(
            test::waitUntil([&] { return (otherCaught += other.readAll()).contains("Everyone"); }, kWaitMs));
        QCOMPARE(noticeIds(eventsOf(otherCaught)), (QList<qint64>{2}));

        // Registered anew in 2B, the machine without a class hears 2B on its open stream.
        QCOMPARE(registerIn("tok-none", "2B", QStringLiteral("127.0.0.2")), 200);
        QCOMPARE(server.send({{"title", "Class 2B again"}, {"group", "2B"}}).status, 200);
        QVERIFY(noClass.waitFor("Class 2B again"));
    }

    // A send that names no one, or a field the server does not know, is refused with
    // JSON that names the cause, and nothing is sent.
    void aSendToNoOneIsRefused_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("named"); // in the message
        QTest::newRow("unknown token")
            << QByteArray("token") << QByteArray("misspelt-token") << 404 << "unknown_token"
            << "token";
        QTest::newRow("unknown group") << QByteArray("group") << QByteArray("3X") << 404 << "unknown_group"
                                       << "\"3X\"";
        QTest::newRow("unknown field") << QByteArray("tokn") << QByteArray("tok-2b") << 400 << "unknown_field"
                                       << "\"tokn\"";
        QTest::newRow("empty group") << QByteArray("group") << QByteArray(" ") << 400 << "bad_group"
                                     << "group";
        QTest::newRow("group too long") << QByteArray("group") << QByteArray(33, 'g') << 400 << "bad_group"
                                        << "32 characters";
    }

    void aSendToNoOneIsRefused()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, named);
        QTemporaryDir folder;
        Server server(folder.path(), withSecret(folder.path()));
        QCOMPARE(server.request("POST", kRegister, form({{"fcm_token", "tok-2b"}, {"class", "2B"}})).status,
                 200);
        const Answer refused = server.send({{"title", "Hello"}, {field, value}});
        QCOMPARE(refused.status, status);
        QCOMPARE(refused.json().value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QCOMPARE(refused.error(), error);
        QVERIFY2(refused.message().contains(named), qPrintable(refused.message()));
        QVERIFY(!QFile::exists(folder.path() + QStringLiteral("/notices.json")));
        // Both a token and a group: one of them, please.
        QCOMPARE(server.send({{"title", "Hello"}, {"token", "tok-2b"}, {"group", "2B"}}).error(),
                 QStringLiteral("two_targets"));
    }

    // Device reports: accepted from a registered token and kept across a restart, bounded,
    // refused for a token the server does not know; listed for the administrator alone,
    // as JSON and as CSV that a spreadsheet reads as text; gone with their token.
    void devicesReportAndAreListed()
    {
        QTemporaryDir folder;
        const QStringList options = withSecret(folder.path()) +
                                    QStringList{QStringLiteral("--tokens-per-address"), QStringLiteral("2")};
        auto server = std::make_unique<Server>(folder.path(), options);
        const QByteArray kReport = "/resource/brimbleeduction/api/device_report";
        const QByteArray kDevices = "/resource/brimbleeduction/api/devices";
        const auto report = [&](const QByteArray &json) {
            return server->request("POST", kReport, {},
                                   "Content-Type: application/json\r\nContent-Length: " +
                                       QByteArray::number(json.size()) + "\r\n\r\n" + json);
        };
        const auto devices = [&](const QByteArray &query, const QByteArray &secret = kSecret) {
            return server->request("GET", kDevices + query, {},
                                   secret.isEmpty() ? QByteArray()
                                                    : "Authorization: Bearer " + secret + "\r\n");
        };
        QCOMPARE(server->request("POST", kRegister, form({{"fcm_token", "tok-b"}, {"class", "2B"}})).status,
                 200);
        QCOMPARE(server->request("POST", kRegister, form({{"fcm_token", "tok-a"}, {"class", "1A"}})).status,
                 200);

        const QByteArray full =
            "{\"token\":\"tok-b\",\"app_version\":\"1.0.0\",\"class\":\"2B\",\"device_name\":\"=HYPERLINK("
            "\\\"x\\\")\","
            "\"user_name\":\"Aye, \\\"Ko\\\"\",\"manifest\":{\"serial\":7,\"source\":"
            "\"the school server \\\"School\\\" (http://10.0.0.2:8787/)\"},"
            "\"packs\":[{\"id\":\"songs\",\"version\":2,\"current\":true},"
            "{\"id\":\"stories\",\"version\":1,\"current\":false}],\"last_notice\":{\"id\":12,"
            "\"shown_at\":\"2027-01-04T10:00:00Z\"},\"something_new\":[1,2,3]}";
        QCOMPARE(report(full).json().value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
        QCOMPARE(report("{\"token\":\"tok-a\",\"device_name\":\"pc-1\"}").status, 200);
        const Answer unknown = report("{\"token\":\"nobody\"}");
        QCOMPARE(unknown.status, 404);
        QCOMPARE(unknown.error(), QStringLiteral("unknown_token"));

        // Bounds and shapes.
        QByteArray packs;
        for (int i = 0; i < 257; ++i)
            packs += QByteArray(i ? "," : "") + "{\"id\":\"p" + QByteArray::number(i) + "\",\"version\":1}";
        for (const QByteArray &bad :
             {QByteArray("not json"), QByteArray("{\"device_name\":\"no token\"}"),
              "{\"token\":\"tok-a\",\"packs\":[" + packs + "]}",
              "{\"token\":\"tok-a\",\"device_name\":\"" + QByteArray(257, 'd') + "\"}",
              QByteArray("{\"token\":\"tok-a\",\"manifest\":{\"serial\":\"seven\"}}"),
              QByteArray("{\"token\":\"tok-a\",\"packs\":[{\"version\":1}]}")}) {
            const Answer refused = report(bad);
            QVERIFY2(refused.status == 400, bad.left(80).constData());
            QCOMPARE(refused.json().value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        }
        QCOMPARE(report("{\"token\":\"tok-a\",\"user_name\":\"" + QByteArray(70 * 1024, 'u') + "\"}").status,
                 413);

        QCOMPARE(devices({}, {}).status, 401);
        QCOMPARE(devices({}, "wrong-secret-of-some-length").error(), QStringLiteral("unauthorized"));
        Listener listening(server->port(), "tok-b", "0");
        QVERIFY(listening.waitFor("id: 0\n\n"));
        const auto checkList = [&](bool listeningNow) {
            const Answer list = devices({});
            QCOMPARE(list.status, 200);
            const QJsonArray records = QJsonDocument::fromJson(list.body).array();
            QCOMPARE(records.size(), 2);
            // By class: 1A before 2B.
            QCOMPARE(records[0].toObject().value(QStringLiteral("token")).toString(),
                     QStringLiteral("tok-a"));
            QCOMPARE(records[0].toObject().value(QStringLiteral("class")).toString(), QStringLiteral("1A"));
            const QJsonObject b = records[1].toObject();
            QCOMPARE(b.value(QStringLiteral("manifest")).toObject().value(QStringLiteral("serial")).toInt(),
                     7);
            QCOMPARE(b.value(QStringLiteral("packs")).toArray().size(), 2);
            QCOMPARE(b.value(QStringLiteral("last_notice")).toObject().value(QStringLiteral("id")).toInt(),
                     12);
            QCOMPARE(b.value(QStringLiteral("address")).toString(), kLoopback);
            QVERIFY(!b.value(QStringLiteral("last_seen")).toString().isEmpty());
            QVERIFY(!b.contains(QStringLiteral("something_new")));
            QCOMPARE(b.value(QStringLiteral("listening")).toBool(), listeningNow);
        };
        checkList(true);
        const Answer csv = devices("?format=csv");
        QCOMPARE(csv.status, 200);
        QVERIFY(csv.head.contains("text/csv"));
        const QList<QByteArray> lines = csv.body.split('\n');
        QVERIFY(lines[0].startsWith("\"class\",\"device_name\",\"user_name\""));
        QVERIFY(lines[0].endsWith('\r'));
        const QByteArray expected = "\"2B\",\"'=HYPERLINK(\"\"x\"\")\",\"Aye, \"\"Ko\"\"\",\"1.0.0\",\"7\",";
        QVERIFY2(lines[2].startsWith(expected), lines[2].constData());
        QVERIFY(lines[2].contains("\"songs 2 current; stories 1 not current\""));
        QCOMPARE(devices("?format=xml").error(), QStringLiteral("bad_format"));

        // Kept across a restart; a record goes with its token (the address keeps two, so
        // a third registration makes room: tok-b's, the oldest).
        listening.leave();
        server.reset();
        server = std::make_unique<Server>(folder.path(), options);
        checkList(false);
        QCOMPARE(server->request("POST", kRegister, form({{"fcm_token", "tok-c"}})).status, 200);
        const QJsonArray left = QJsonDocument::fromJson(devices({}).body).array();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].toObject().value(QStringLiteral("token")).toString(), QStringLiteral("tok-a"));
        server.reset();
        QFile journal(folder.path() + QStringLiteral("/devices.jsonl"));
        QVERIFY(journal.open(QIODevice::ReadOnly));
        QVERIFY(journal.readAll().contains("{\"removed_token\":\"tok-b\"}"));
        QCOMPARE(QFileInfo(journal).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }
};

// Runs on a core application, so no display is needed. The .moc include that follows is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestNoticeServer)
#include "tst_notice_server.moc"
