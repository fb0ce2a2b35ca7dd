// Runs the sample content server program on a free loopback port and talks raw
// HTTP to it, so that paths reach the server exactly as written (no client-side
// clean-up of "..").
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>

namespace {

constexpr int ioTimeoutMs = 10000;
const QByteArray upload = "/resource/brimbleeduction/assets/upload/";
const QByteArray media = "/resource/brimbleeduction/assets/media/";
const QByteArray secretMarker = "TOP-SECRET-OUTSIDE-THE-ROOT";

struct Response {
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

QByteArray formEncode(const QList<QPair<QByteArray, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += name + '=' + value.toUtf8().toPercentEncoding();
    }
    return body;
}

} // namespace

class TestContentServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QProcess _server;
    quint16 _port = 0;
    QByteArray _manifest;
    QByteArray _archive;
    QByteArray _clip;

    QString _path(const QString &relative) const { return _dir.filePath(relative); }

    // Sends the bytes as they are and reads until the server closes the connection.
    Response _exchange(const QByteArray &raw)
    {
        Response response;
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), _port);
        if (!socket.waitForConnected(ioTimeoutMs))
            return response;
        socket.write(raw);
        QByteArray received;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(ioTimeoutMs))
            received += socket.readAll();
        received += socket.readAll();
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return response;
        const QList<QByteArray> lines = received.left(headEnd).split('\n');
        response.status = lines.first().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            response.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        }
        response.body = received.mid(headEnd + 4);
        return response;
    }

    Response _request(const QByteArray &method, const QByteArray &path, const QByteArray &extraHeaders = {},
                      const QByteArray &body = {})
    {
        QByteArray raw = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
        if (!body.isEmpty() || method == "POST")
            raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return _exchange(raw + "\r\n" + body);
    }

    QByteArray _serverLog()
    {
        QFile log(_path(QStringLiteral("server.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    QList<QJsonObject> _registrations()
    {
        QList<QJsonObject> records;
        QFile file(_path(QStringLiteral("tokens.jsonl")));
        if (!file.open(QIODevice::ReadOnly))
            return records;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                records.append(QJsonDocument::fromJson(line).object());
        }
        return records;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _manifest = R"({"packs":{"shared_assets":{"version":1,"url":"shared_assets-1.zip",)"
                    R"("sha256":"00","entry":"shared_assets/index.html"}}})";
        _archive = patternBytes(3 * 1024 * 1024 + 17); // several blocks and an odd tail
        _clip = patternBytes(1000);
        writeFile(_path(QStringLiteral("root/manifest.json")), _manifest);
        writeFile(_path(QStringLiteral("root/shared_assets-1.zip")), _archive);
        QDir().mkpath(_path(QStringLiteral("root/empty-folder")));
        writeFile(_path(QStringLiteral("media/clip.mp4")), _clip);
        writeFile(_path(QStringLiteral("media/thumb.jpg")), "jpeg");
        writeFile(_path(QStringLiteral("outside/secret.txt")), secretMarker);
        // A sibling whose name starts with the root's must not pass for the root.
        writeFile(_path(QStringLiteral("root-old/secret.txt")), secretMarker);
        QVERIFY(QFile::link(_path(QStringLiteral("outside")), _path(QStringLiteral("root/folder-out"))));
        QVERIFY(QFile::link(_path(QStringLiteral("outside/secret.txt")),
                            _path(QStringLiteral("root/file-out.txt"))));
        QVERIFY(QFile::link(_path(QStringLiteral("root-old")), _path(QStringLiteral("root/sibling"))));
        QVERIFY(QFile::link(_path(QStringLiteral("root/manifest.json")),
                            _path(QStringLiteral("root/inner.json"))));

        _server.setProgram(QStringLiteral(BRIMBLE_CONTENT_SERVER_PROGRAM));
        _server.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--root"),
                              _path(QStringLiteral("root")), QStringLiteral("--media"),
                              _path(QStringLiteral("media")), QStringLiteral("--tokens"),
                              _path(QStringLiteral("tokens.jsonl")), QStringLiteral("--app-version"),
                              QStringLiteral("3")});
        _server.setStandardErrorFile(_path(QStringLiteral("server.log")));
        _server.start();
        QVERIFY(_server.waitForStarted(ioTimeoutMs));
        QByteArray out;
        while (!out.contains('\n') && _server.waitForReadyRead(ioTimeoutMs))
            out += _server.readAllStandardOutput();
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^Listening on http://127\\.0\\.0\\.1:(\\d+)$"))
                .match(QString::fromUtf8(out).trimmed());
        QVERIFY2(match.hasMatch(), out.constData());
        _port = static_cast<quint16>(match.captured(1).toUInt());
        QVERIFY(_port != 0);
    }

    void cleanupTestCase()
    {
        _server.terminate();
        _server.waitForFinished(ioTimeoutMs);
    }

    void servesFilesWithTheirLength()
    {
        Response manifest = _request("GET", upload + "manifest.json");
        QCOMPARE(manifest.status, 200);
        QCOMPARE(manifest.body, _manifest);
        QCOMPARE(manifest.headers.value("content-length"), QByteArray::number(_manifest.size()));
        QCOMPARE(manifest.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));

        const Response head = _request("HEAD", upload + "manifest.json");
        QCOMPARE(head.status, 200);
        QCOMPARE(head.headers.value("content-length"), QByteArray::number(_manifest.size()));
        QVERIFY(head.body.isEmpty());

        // A file of many blocks arrives whole and in order.
        const Response archive = _request("GET", upload + "shared_assets-1.zip");
        QCOMPARE(archive.status, 200);
        QCOMPARE(archive.headers.value("content-type"), QByteArray("application/zip"));
        QCOMPARE(archive.body.size(), _archive.size());
        QVERIFY(archive.body == _archive);

        const Response thumb = _request("GET", media + "thumb.jpg");
        QCOMPARE(thumb.status, 200);
        QCOMPARE(thumb.headers.value("content-type"), QByteArray("image/jpeg"));
    }

    void answersByteRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::newRow("closed") << QByteArray("bytes=100-199") << 206 << 100 << 199;
        QTest::newRow("open end") << QByteArray("bytes=990-") << 206 << 990 << 999;
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 206 << 990 << 999;
        QTest::newRow("suffix longer than file") << QByteArray("bytes=-5000") << 206 << 0 << 999;
        QTest::newRow("end past the file") << QByteArray("bytes=500-5000") << 206 << 500 << 999;
        QTest::newRow("first byte only") << QByteArray("bytes=0-0") << 206 << 0 << 0;
        QTest::newRow("start past the file") << QByteArray("bytes=1000-") << 416 << -1 << -1;
        QTest::newRow("several ranges: whole file") << QByteArray("bytes=0-1,5-6") << 200 << 0 << 999;
    }

    void answersByteRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(int, first);
        QFETCH(int, last);
        const Response response = _request("GET", media + "clip.mp4", "Range: " + range + "\r\n");
        QCOMPARE(response.status, status);
        if (status == 416) {
            QCOMPARE(response.headers.value("content-range"), QByteArray("bytes */1000"));
            return;
        }
        QCOMPARE(response.headers.value("content-type"), QByteArray("video/mp4"));
        QCOMPARE(response.headers.value("accept-ranges"), QByteArray("bytes"));
        QCOMPARE(response.body, _clip.mid(first, last - first + 1));
        QCOMPARE(response.headers.value("content-length"), QByteArray::number(last - first + 1));
        if (status == 206)
            QCOMPARE(response.headers.value("content-range"),
                     "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + "/1000");
        else
            QVERIFY(!response.headers.contains("content-range"));
    }

    // A Range header that cannot be read is refused (HTTP would let the server send the
    // whole file, but the HTTP library refuses it before the server sees the request).
    void refusesUnreadableRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("other unit") << QByteArray("items=0-1");
        QTest::newRow("reversed") << QByteArray("bytes=9-3");
    }

    void refusesUnreadableRanges()
    {
        QFETCH(QByteArray, range);
        const Response response = _request("GET", media + "clip.mp4", "Range: " + range + "\r\n");
        QCOMPARE(response.status, 416);
        QVERIFY(response.body.isEmpty());
    }

    void neverServesOutsideTheRoot_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("dot dot") << upload + "../../../outside/secret.txt" << 400;
        QTest::newRow("dot dot after a folder") << upload + "empty-folder/../../outside/secret.txt" << 400;
        QTest::newRow("encoded dots") << upload + "%2e%2e/outside/secret.txt" << 400;
        QTest::newRow("encoded dots and slash") << upload + "%2E%2E%2Foutside%2Fsecret.txt" << 400;
        QTest::newRow("encoded backslash") << upload + "..%5Coutside%5Csecret.txt" << 400;
        QTest::newRow("encoded NUL") << upload + "manifest.json%00.png" << 400;
        QTest::newRow("media into uploads") << media + "%2e%2e/upload/manifest.json" << 400;
        QTest::newRow("dots as %u escapes") << upload + "%u002e%u002e/outside/secret.txt" << 404;
        QTest::newRow("double-encoded dots") << upload + "%252e%252e/outside/secret.txt" << 404;
        QTest::newRow("link to a folder outside") << upload + "folder-out/secret.txt" << 404;
        QTest::newRow("link to a file outside") << upload + "file-out.txt" << 404;
        QTest::newRow("link to a sibling folder") << upload + "sibling/secret.txt" << 404;
        QTest::newRow("absolute path")
            << upload + "/" + _path(QStringLiteral("outside/secret.txt")).toUtf8() << 404;
        QTest::newRow("a folder") << upload + "empty-folder" << 404;
        QTest::newRow("the root itself") << upload << 404;
        QTest::newRow("missing file") << upload + "nothing-here.zip" << 404;
        QTest::newRow("link that stays inside") << upload + "inner.json" << 200;
    }

    void neverServesOutsideTheRoot()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        const Response response = _request("GET", path);
        QCOMPARE(response.status, status);
        QVERIFY(!response.body.contains(secretMarker));
    }

    void refusesWrongMethodsAndMalformedRequests_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("status");
        QTest::newRow("POST to a file")
            << "POST " + upload + "manifest.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
            << 405;
        QTest::newRow("GET of the version check")
            << QByteArray("GET /resource/brimbleeduction/api/check_update.php HTTP/1.1\r\nHost: x\r\n\r\n")
            << 405;
        QTest::newRow("unknown path") << QByteArray("GET /index.php HTTP/1.1\r\nHost: x\r\n\r\n") << 404;
        QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << 400;
        QTest::newRow("HTTP/2 text") << "GET " + upload + "manifest.json HTTP/2.0\r\n\r\n" << 400;
        QTest::newRow("body too large")
            << QByteArray("POST /resource/brimbleeduction/api/save_fcm_token.php HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 999999999\r\n\r\n")
            << 413;
        QTest::newRow("head too large") << "GET /" + QByteArray(20000, 'a') + " HTTP/1.1\r\n\r\n" << 431;
    }

    void refusesWrongMethodsAndMalformedRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        QCOMPARE(_exchange(raw).status, status);
    }

    void answersTheVersionCheck()
    {
        const Response response =
            _request("POST", "/resource/brimbleeduction/api/check_update.php",
                     "Content-Type: application/x-www-form-urlencoded\r\n", "version=1");
        QCOMPARE(response.status, 200);
        QCOMPARE(response.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
        const QJsonObject expected{{QStringLiteral("version"), 3}};
        QCOMPARE(QJsonDocument::fromJson(response.body).object(), expected);
    }

    void recordsTokenRegistrationsWithoutLoggingTheToken()
    {
        const QString token = QStringLiteral("fQ3xZ:APA91bHk-9_Vr2LmNoPqRsTuVwXyZ0123456789abcdefGHIJKL");
        const QByteArray body = formEncode({{"fcm_token", QStringLiteral("  ") + token + QStringLiteral(" ")},
                                            {"device_name", QStringLiteral("Class PC + ကွန်ပျူတာ")},
                                            {"platform", QStringLiteral("linux")},
                                            {"phone_no", QStringLiteral("device_fQ3xZAPA91bHk9Vr2LmNo")},
                                            {"user_name", QString()}});
        const QByteArray form =
            "Content-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n";
        const Response response =
            _request("POST", "/resource/brimbleeduction/api/save_fcm_token.php", form, body);
        QCOMPARE(response.status, 200);
        const QJsonObject ok{{QStringLiteral("status"), QStringLiteral("ok")}};
        QCOMPARE(QJsonDocument::fromJson(response.body).object(), ok);

        // A form without a token is refused and records nothing.
        const Response refused = _request("POST", "/resource/brimbleeduction/api/save_fcm_token.php", form,
                                          "device_name=x&platform=linux");
        QCOMPARE(refused.status, 400);

        // "+" in a form body is a space; the record keeps every field.
        const Response second =
            _request("POST", "/resource/brimbleeduction/api/save_fcm_token.php", form,
                     "fcm_token=second+token+value&device_name=b&platform=linux&phone_no=&"
                     "user_name=");
        QCOMPARE(second.status, 200);

        const QList<QJsonObject> records = _registrations();
        QCOMPARE(records.size(), 2);
        const QJsonObject &first = records.first();
        QCOMPARE(first.value(QStringLiteral("fcm_token")).toString(), token);
        QCOMPARE(first.value(QStringLiteral("device_name")).toString(), QStringLiteral("Class PC + ကွန်ပျူတာ"));
        QCOMPARE(first.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
        QCOMPARE(first.value(QStringLiteral("phone_no")).toString(),
                 QStringLiteral("device_fQ3xZAPA91bHk9Vr2LmNo"));
        QVERIFY(first.contains(QStringLiteral("user_name")));
        QCOMPARE(first.value(QStringLiteral("user_name")).toString(), QString());
        QCOMPARE(records.last().value(QStringLiteral("fcm_token")).toString(),
                 QStringLiteral("second token value"));

        QCOMPARE(QFile::permissions(_path(QStringLiteral("tokens.jsonl"))) &
                     (QFile::ReadOther | QFile::ReadGroup),
                 QFileDevice::Permissions());
        const QByteArray log = _serverLog();
        QVERIFY(log.contains("save_fcm_token.php 200"));
        QVERIFY(!log.contains(token.toUtf8()));
        QVERIFY(!log.contains(token.left(20).toUtf8()));
    }

    void answersAClientThatHalfClosesAfterItsRequest()
    {
        // Some clients end their sending side as soon as the request is out.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), _port);
        QVERIFY(socket.waitForConnected(ioTimeoutMs));
        socket.write("GET " + upload + "shared_assets-1.zip HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(socket.waitForBytesWritten(ioTimeoutMs));
        QCOMPARE(::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR), 0);
        QByteArray received;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(ioTimeoutMs))
            received += socket.readAll();
        received += socket.readAll();
        QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(received.endsWith(_archive));
    }

    void slowAndBrokenClientsDoNotHoldOthers()
    {
        // One client sends half a request and waits; another stops reading a large file.
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), _port);
        QVERIFY(slow.waitForConnected(ioTimeoutMs));
        slow.write("GET " + upload + "manifest.json HTTP/1.1\r\nHo");
        QVERIFY(slow.waitForBytesWritten(ioTimeoutMs));

        QTcpSocket stalled;
        stalled.connectToHost(QStringLiteral("127.0.0.1"), _port);
        QVERIFY(stalled.waitForConnected(ioTimeoutMs));
        stalled.write("GET " + upload + "shared_assets-1.zip HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(stalled.waitForBytesWritten(ioTimeoutMs));
        QVERIFY(stalled.waitForReadyRead(ioTimeoutMs));

        // A client that drops out in the middle of a download.
        {
            QTcpSocket dropped;
            dropped.connectToHost(QStringLiteral("127.0.0.1"), _port);
            QVERIFY(dropped.waitForConnected(ioTimeoutMs));
            dropped.write("GET " + upload + "shared_assets-1.zip HTTP/1.1\r\nHost: x\r\n\r\n");
            QVERIFY(dropped.waitForReadyRead(ioTimeoutMs));
            dropped.abort();
        }

        const Response meanwhile = _request("GET", upload + "manifest.json");
        QCOMPARE(meanwhile.status, 200);
        QCOMPARE(meanwhile.body, _manifest);

        // The slow client still gets its answer once its request is complete.
        slow.write("st: x\r\n\r\n");
        QByteArray received;
        while (slow.state() == QAbstractSocket::ConnectedState && slow.waitForReadyRead(ioTimeoutMs))
            received += slow.readAll();
        received += slow.readAll();
        QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(received.endsWith(_manifest));
        QCOMPARE(_server.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestContentServer)
#include "tst_content_server.moc"
