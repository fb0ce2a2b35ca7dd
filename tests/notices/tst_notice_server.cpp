// The content server's notices, through the real program on a free loopback port:
// who may send, the bounds of a notice, the send rate, streams with their catch-up
// after a restart, the kept notices and the cap on open streams.
#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Long enough for the server's 25 s keep-alive on a loaded machine.
constexpr int kWaitMs = 60000;
// writeSecret() stores this with a line end after it, while send() presents it without one, so the
// "right" row passes only if the server leaves the line end out of the comparison.
const QByteArray kSecret = "correct-horse-battery-staple-42";
const QByteArray kSend = "/resource/brimbleeduction/api/send_notice";
const QByteArray kStream = "/resource/brimbleeduction/api/notices";
const QByteArray kRegister = "/resource/brimbleeduction/api/save_fcm_token.php";

// When no connection is made all fields keep their defaults, and status 0 matches none of the
// codes the tests expect.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// Only the values are percent-encoded; names go in as they are and must be plain. The pairs title
// "for b" and token "tok-b" become title=for%20b&token=tok-b.
QByteArray form(const QList<QPair<QByteArray, QByteArray>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields)
        body += (body.isEmpty() ? "" : "&") + name + '=' + value.toPercentEncoding();
    return body;
}

// A server program with its folders; stopped when it goes.
class Server {
public:
    // Blocks until the program reports its address or exits, so port() is final once this returns;
    // 0 means that no port was printed. Starting a second Server on the same folder gives it the
    // tokens and notices the first one left there.
    explicit Server(const QString &folder, QStringList extra = {}) : _folder(folder)
    {
        QDir().mkpath(folder + QStringLiteral("/packs"));
        _process.setProgram(QStringLiteral(BRIMBLE_CONTENT_SERVER_PROGRAM));
        // Port 0 lets the system choose a free port, so the real number has to be read back from
        // the program's output.
        _process.setArguments(
            QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--root"),
                        folder + QStringLiteral("/packs"), QStringLiteral("--tokens"),
                        folder + QStringLiteral("/tokens.jsonl"), QStringLiteral("--notices"),
                        folder + QStringLiteral("/notices.json")} +
            extra);
        _process.start();
        _process.waitForStarted();
        // The output is gathered piece by piece because a line can arrive in parts. A program that
        // exits ends the wait early, so a refused option does not cost the full minute.
        brimble::test::waitUntil(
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

    // Asks the program to end and kills it only if it does not do so in time. A second call
    // returns at once, so a test may stop the server itself before the destructor does.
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
    // Reading empties the process's buffer, so the text is kept in _err and every call returns all
    // of it so far. Call stop() first when the output has to be complete.
    QByteArray errors()
    {
        _err += _process.readAllStandardError();
        return _err;
    }
    QProcess &process() { return _process; }

    // One request and its whole answer.
    Answer request(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                   const QByteArray &headers = {}) const
    {
        // Each request has its own connection, so it can run beside a Listener without touching
        // that stream.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), _port);
        if (!socket.waitForConnected(kWaitMs))
            return {};
        // "Connection: close" makes the server hang up after its answer. The read loop below takes
        // that as the end and does not need to read Content-Length.
        QByteArray request =
            method + ' ' + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + headers;
        if (!body.isEmpty())
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n";
        socket.write(request + "\r\n" + body);
        QByteArray all;
        // On a notice stream that stays open, the keep-alives would keep this loop going. That is
        // why the tests call request() on kStream only where they expect a refusal.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kWaitMs))
            all += socket.readAll();
        // Bytes that came in together with the disconnect are still in the buffer when the loop
        // ends.
        all += socket.readAll();
        Answer answer;
        const qsizetype end = all.indexOf("\r\n\r\n");
        answer.head = all.left(end);
        answer.body = all.mid(end + 4);
        // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9. An
        // empty answer gives 0.
        answer.status = all.mid(9, 3).toInt();
        return answer;
    }

    // An empty secret leaves the Authorization header out altogether, which is what the "missing"
    // row needs; it does not send an empty bearer value.
    Answer send(const QList<QPair<QByteArray, QByteArray>> &fields, const QByteArray &secret = kSecret) const
    {
        return request("POST", kSend, form(fields),
                       secret.isEmpty() ? QByteArray() : "Authorization: Bearer " + secret + "\r\n");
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

// A notice stream held open, read as it arrives.
class Listener {
public:
    // Returns without waiting for an answer, so a test should waitFor() the first id before it
    // relies on the stream being open. The token goes into the address unencoded and must hold
    // only plain characters. Without lastEventId the request is that of a new device.
    Listener(quint16 port, const QByteArray &token, const QByteArray &lastEventId = {})
    {
        _socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        _socket.waitForConnected(kWaitMs);
        QByteArray request = "GET " + kStream + "?token=" + token + " HTTP/1.1\r\nHost: test\r\n";
        if (!lastEventId.isEmpty())
            request += "Last-Event-ID: " + lastEventId + "\r\n";
        _socket.write(request + "\r\n");
    }
    // Waits until what arrived holds `text`.
    bool waitFor(const QByteArray &text)
    {
        // Searches everything received since the stream opened, so text that came earlier matches
        // at once. Waiting for a second notice needs text that the first one did not contain.
        return brimble::test::waitUntil(
            [&] {
                _received += _socket.readAll();
                return _received.contains(text);
            },
            kWaitMs);
    }
    // Takes what has arrived without waiting. A check that something is absent therefore belongs
    // after a waitFor() on something later in the stream.
    QByteArray received()
    {
        _received += _socket.readAll();
        return _received;
    }
    bool closed() const { return _socket.state() != QAbstractSocket::ConnectedState; }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

// The permissions are set explicitly after writing, so the umask of the machine does not decide
// which mode the server finds.
QString writeSecret(const QString &folder, QFileDevice::Permissions permissions)
{
    const QString path = folder + QStringLiteral("/secret");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(kSecret + "\n");
    file.close();
    QFile::setPermissions(path, permissions);
    return path;
}

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// Every test has its own temporary folder and server. The folder is declared before the server, so
// the server has stopped by the time its files are deleted.
class TestNoticeServer : public QObject {
    Q_OBJECT

private slots:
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
        QStringList extra;
        if (withSecretFile)
            extra << QStringLiteral("--admin-secret-file") << writeSecret(folder.path(), kOwnerOnly);
        Server server(folder.path(), extra);
        QVERIFY(server.port() != 0);
        server.registerToken("listener-token");
        Listener listener(server.port(), "listener-token");
        // An id with no data line is the stream's opening event. Here it is 0, as no notice has
        // been sent, and it shows that the listener is connected before the send.
        QVERIFY(listener.waitFor("id: 0\n\n"));

        const Answer answer = server.send({{"title", "No class tomorrow"}}, presented);
        QCOMPARE(answer.status, status);
        // A notice sent after it shows whether the first one went out.
        if (status != 200) {
            // A refused notice must leave no trace on disk, and the absent file shows that nothing
            // was stored.
            QVERIFY(!QFile::exists(folder.path() + QStringLiteral("/notices.json")));
            QVERIFY(!listener.received().contains("No class tomorrow"));
        } else {
            QVERIFY(
                listener.waitFor("id: 1\ndata: {\"message_id\":\"1\",\"notification\":{\"title\":\"No class "
                                 "tomorrow\"}}\n\n"));
        }
        // Stopping first means that errors() also holds what the program writes while it shuts
        // down. The secret must not appear in any of it.
        server.stop();
        QVERIFY(!server.errors().contains(kSecret));
    }

    void refusesASecretFileOthersCanRead()
    {
        QTemporaryDir folder;
        // Owner read and write plus read for group and others is mode 644, which the server must
        // turn down with exit code 2 and a hint naming chmod 600.
        Server server(folder.path(), {QStringLiteral("--admin-secret-file"),
                                      writeSecret(folder.path(), kOwnerOnly | QFileDevice::ReadGroup |
                                                                     QFileDevice::ReadOther)});
        QVERIFY(brimble::test::waitUntil([&] { return server.process().state() == QProcess::NotRunning; },
                                         kWaitMs));
        QCOMPARE(server.process().exitCode(), 2);
        QVERIFY2(server.errors().contains("chmod 600"), server.errors().constData());
    }

    void boundsWhatANoticeHolds_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        // The limits are inclusive: 200 characters of title and 2000 of body pass, and one more of
        // either gives 413.
        QTest::newRow("title of 200") << QByteArray("title") << QByteArray(200, 't') << 200;
        QTest::newRow("title of 201") << QByteArray("title") << QByteArray(201, 't') << 413;
        QTest::newRow("body of 2000") << QByteArray("body") << QByteArray(2000, 'b') << 200;
        QTest::newRow("body of 2001") << QByteArray("body") << QByteArray(2001, 'b') << 413;
        // The text around the value, {"k":" and "}, is 8 bytes long. 4088 letters therefore make
        // exactly 4096 bytes, and the next row makes 4097.
        QTest::newRow("data of 4 KiB")
            << QByteArray("data") << "{\"k\":\"" + QByteArray(4096 - 8, 'd') + "\"}" << 200;
        QTest::newRow("data past 4 KiB")
            << QByteArray("data") << "{\"k\":\"" + QByteArray(4097 - 8, 'd') + "\"}" << 413;
        // Wrong form gets 400, where wrong size gets 413. The data must be an object, and its
        // values must be strings, so the number in the next row is refused too.
        QTest::newRow("data not an object") << QByteArray("data") << QByteArray("[\"x\"]") << 400;
        QTest::newRow("data with a number") << QByteArray("data") << QByteArray("{\"n\":1}") << 400;
        QTest::newRow("nothing to show") << QByteArray("token") << QByteArray("abc") << 400;
    }

    void boundsWhatANoticeHolds()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        QTemporaryDir folder;
        Server server(folder.path(),
                      {QStringLiteral("--admin-secret-file"), writeSecret(folder.path(), kOwnerOnly)});
        QList<QPair<QByteArray, QByteArray>> fields{{field, value}};
        // Data alone gives nothing to show and would be refused for that reason. The title makes
        // sure that the status depends on the data.
        if (field == "data")
            fields.append(qMakePair(QByteArray("title"), QByteArray("t")));
        QCOMPARE(server.send(fields).status, status);
    }

    void sendsSixtyAMinute()
    {
        QTemporaryDir folder;
        Server server(folder.path(),
                      {QStringLiteral("--admin-secret-file"), writeSecret(folder.path(), kOwnerOnly)});
        // Sends 0 to 59 all pass, and the next one, the 61st within the minute, gets 429 with a
        // Retry-After header.
        for (int i = 0; i < 60; ++i)
            QCOMPARE(server.send({{"title", "n" + QByteArray::number(i)}}).status, 200);
        const Answer refused = server.send({{"title", "one too many"}});
        QCOMPARE(refused.status, 429);
        QVERIFY(refused.head.toLower().contains("retry-after: "));
    }

    void aRestartLosesNothingAndLateListenersCatchUp()
    {
        QTemporaryDir folder;
        const QStringList secret{QStringLiteral("--admin-secret-file"),
                                 writeSecret(folder.path(), kOwnerOnly)};
        {
            // The inner block stops this server before the second one opens the same folder. Its
            // three notices get the ids 1 for all, 2 for tok-b and 3 for tok-a.
            Server server(folder.path(), secret);
            server.registerToken("tok-a");
            server.registerToken("tok-b");
            QCOMPARE(server.send({{"title", "for all"}, {"data", "{\"lesson\":\"songs\"}"}}).status, 200);
            QCOMPARE(server.send({{"title", "for b"}, {"token", "tok-b"}}).status, 200);
            QCOMPARE(server.send({{"body", "for a"}, {"token", "tok-a"}}).status, 200);
        }
        // Neither the group nor others may read the stored notices, so masking with those two bits
        // must leave nothing.
        QCOMPARE(QFile(folder.path() + QStringLiteral("/notices.json")).permissions() &
                     (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        // No token is registered again: the second server has to know tok-a and tok-b from the
        // tokens file.
        Server server(folder.path(), secret);
        // A device that last saw the first notice gets what came after it for itself.
        Listener a(server.port(), "tok-a", "1");
        // After id 1 come 2 and 3, but 2 is addressed to tok-b, so this listener gets only 3. That
        // notice had no title, so the JSON has no title key.
        QVERIFY(a.waitFor("id: 3\ndata: {\"message_id\":\"3\",\"notification\":{\"body\":\"for a\"}}\n\n"));
        QVERIFY(!a.received().contains("for b"));
        QVERIFY(!a.received().contains("for all"));
        // A new device starts at the newest and is told where that is.
        Listener fresh(server.port(), "tok-b");
        // Notice 2 was meant for this token, yet without a Last-Event-ID it is not sent again. The
        // id 3 tells the device where to resume next time.
        QVERIFY(fresh.waitFor("id: 3\n\n"));
        QVERIFY(!fresh.received().contains("data:"));
        // Both hear the next notice for every device.
        QCOMPARE(server.send({{"title", "after the restart"}}).status, 200);
        // Numbering goes on from the stored 3 and does not start again at 1, or ids that devices
        // have remembered would lose their meaning.
        QVERIFY(a.waitFor("id: 4\ndata:"));
        QVERIFY(fresh.waitFor("id: 4\ndata:"));
        // A token the server never registered is told so.
        const Answer unknown = server.request("GET", kStream + "?token=nobody");
        QCOMPARE(unknown.status, 404);
        QCOMPARE(QJsonDocument::fromJson(unknown.body).object().value(QStringLiteral("error")).toString(),
                 QStringLiteral("unknown_token"));
    }

    void keepsTheLatestHundredOfTheLastWeek()
    {
        QTemporaryDir folder;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QJsonArray notices;
        for (int id = 1; id <= 105; ++id) {
            // Notice 6 is 8 days old, or 691,200,000 ms, and all the others are one second old.
            const qint64 age = id == 6 ? qint64(8) * 24 * 3600 * 1000 : 1000;
            notices.append(QJsonObject{
                {QStringLiteral("id"), id},
                {QStringLiteral("sent_at_ms"), now - age},
                {QStringLiteral("event"), QJsonObject{{QStringLiteral("message_id"), QString::number(id)}}}});
        }
        QFile file(folder.path() + QStringLiteral("/notices.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                             {QStringLiteral("last_id"), 105},
                                             {QStringLiteral("notices"), notices}})
                       .toJson());
        file.close();
        Server server(folder.path());
        server.registerToken("tok");
        // "0" asks for everything after id 0, so all kept notices are sent. Without it the stream
        // would start at the newest and send none of them.
        Listener listener(server.port(), "tok", "0");
        // Notice 105 itself has a data line after its id, so this matches only the event without
        // data. The count below relies on the catch-up having arrived before that event.
        QVERIFY(listener.waitFor("id: 105\n\n"));
        const QByteArray received = listener.received();
        // The cap is applied to ids 6 to 105 before age counts. If notice 6 were dropped for its
        // age first, 5 would move up into the hundred.
        QVERIFY(!received.contains("id: 5\n"));
        QVERIFY(!received.contains("id: 6\n")); // older than a week
        QVERIFY(received.contains("id: 7\ndata:"));
        // Of 105 notices, 5 fall to the cap and 1 to its age, which leaves 7 to 105, or 99.
        QCOMPARE(received.count("data:"), 99);
    }

    void capsOpenStreamsButServesFiles()
    {
        QTemporaryDir folder;
        QFile manifest(folder.path() + QStringLiteral("/packs/manifest.json"));
        // The manifest is written before the server starts, so the folder that Server would
        // otherwise create has to be made here.
        QDir().mkpath(folder.path() + QStringLiteral("/packs"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write("{}");
        manifest.close();
        Server server(folder.path(), {QStringLiteral("--notice-streams"), QStringLiteral("1")});
        server.registerToken("tok");
        Listener first(server.port(), "tok");
        // Makes sure that the first stream holds the only place before the second one asks for it.
        QVERIFY(first.waitFor("id: 0\n\n"));
        const Answer second = server.request("GET", kStream + "?token=tok");
        QCOMPARE(second.status, 503);
        QVERIFY(second.head.toLower().contains("retry-after: "));
        // The cap counts streams only, so a plain file request still gets through while the one
        // place is taken.
        QCOMPARE(server.request("GET", "/resource/brimbleeduction/assets/upload/manifest.json").status, 200);
        // An idle stream gets a comment line every 25 s, so that proxies keep it open.
        QVERIFY(first.waitFor(": keep-alive\n\n"));
        // The first stream was not dropped to make room for the second.
        QVERIFY(!first.closed());
    }
};

// Runs on a core application, so no display is needed. The .moc include that follows is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestNoticeServer)
#include "tst_notice_server.moc"
