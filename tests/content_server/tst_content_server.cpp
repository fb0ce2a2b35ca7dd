// Runs the sample content server program on a free loopback port and talks raw
// HTTP to it, so that paths reach the server exactly as written (no client-side
// clean-up of ".."). Crowds of clients come from other loopback addresses
// (127.0.0.2 and up), each a client of its own to the server.
#include "TestSupport.h"
#include "asset_pack_manager/PackDownload.h"
#include "base/Http.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

constexpr int ioTimeoutMs = 10000;
// Waits for conditions that depend on the server's work; generous for a loaded machine.
constexpr int conditionTimeoutMs = 30000;
// The server's defaults that the tests show at work.
constexpr int requestsPerAddress = 16;
constexpr int registrationAllowance = 10;
constexpr qint64 tokensFileLimit = 4 * 1024 * 1024;
// Replaced lines up to this much stay in the tokens file (while the registrations are
// smaller) before it is compacted.
constexpr qint64 compactionFloor = 256 * 1024;
const QByteArray saveToken = "/resource/brimbleeduction/api/save_fcm_token.php";
const QByteArray formHeaders = "Content-Type: application/x-www-form-urlencoded\r\n";
// Ends in a slash, as does media, so tests append relative names directly; a row that adds another
// slash on purpose sends a double one.
const QByteArray upload = "/resource/brimbleeduction/assets/upload/";
const QByteArray media = "/resource/brimbleeduction/assets/media/";
// Written only into files that lie outside the served folders, so finding it in a response body
// proves a leak whatever the status says.
const QByteArray secretMarker = "TOP-SECRET-OUTSIDE-THE-ROOT";

// A status of 0 means that no complete response head came back: the bind or connect failed, or the
// connection ended before the blank line. Tests that compare the status therefore catch these
// failures too. A header that is repeated keeps its last value.
struct Response {
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

// Creates missing parent folders and replaces an existing file. The checks inside return from this
// helper only: a failure is recorded against the running test, but the caller goes on to its next
// line.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    // The file is closed, and so flushed, when the helper returns, which lets the server or
    // another reader see the bytes from then on.
    QCOMPARE(file.write(bytes), bytes.size());
}

// Makes contents in which a misplaced block shows. With i * 7 alone the bytes would repeat every
// 256; i / 251 shifts them, so byte 0 is 0 and byte 256 is (1792 + 1) & 0xff = 1. The whole
// pattern repeats after 251 * 256 = 64256 bytes, which is no multiple of a usual block size: byte
// 65536 is 5, not 0.
QByteArray patternBytes(qsizetype size)
{
    // Left unset because the loop below writes each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Percent-encodes the values as UTF-8 but writes the names as they stand, so names must need no
// escaping. A space becomes %20 and a plus sign %2B, which keeps a real plus apart from the "+"
// that means a space in a form. A null string gives "name=" with nothing after it.
QByteArray formEncode(const QList<QPair<QByteArray, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        // Works as a test for the first field because each field adds at least its "=".
        if (!body.isEmpty())
            body += '&';
        body += name + '=' + value.toUtf8().toPercentEncoding();
    }
    return body;
}

// Sends the bytes as they are (from the given loopback address, when there is one) and
// reads until the server closes the connection.
Response exchange(quint16 port, const QByteArray &raw, const QHostAddress &from = {})
{
    Response response;
    QTcpSocket socket;
    // The bind has to come before the connect to decide the client's address. No port is named, so
    // the system picks a free one and many requests can come from the same address.
    if (!from.isNull() && !socket.bind(from))
        return response;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(ioTimeoutMs))
        return response;
    // Only queues the bytes; the waiting in the loop below sends them.
    socket.write(raw);
    QByteArray received;
    // Ends when the server closes or when nothing comes for ioTimeoutMs. The tests count on the
    // server closing after its answer: a connection left open would cost each request the full 10
    // s.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(ioTimeoutMs))
        received += socket.readAll();
    // Picks up what arrived together with the close, after the loop's condition had already turned
    // false.
    received += socket.readAll();
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return response;
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    // "HTTP/1.1 206 Partial Content" split at spaces has "206" at index 1. With no second word,
    // value(1) is empty and the status becomes 0.
    response.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Only the first colon separates name and value, so a date such as "Thu, 01 Jan 2015
        // 00:00:00 GMT" stays whole in the value.
        const qsizetype colon = line.indexOf(':');
        response.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    // Skips the four bytes of the blank line. The body is what really arrived and is not cut or
    // checked against Content-Length, so tests can compare the two independently.
    response.body = received.mid(headEnd + 4);
    return response;
}

Response request(quint16 port, const QByteArray &method, const QByteArray &path,
                 const QByteArray &extraHeaders = {}, const QByteArray &body = {},
                 const QHostAddress &from = {})
{
    // The extra headers are pasted in as they are: each must carry its own "\r\n", or it would run
    // into the next line of the head.
    QByteArray raw = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // A POST states its length even when it is 0, so that the server need not guess whether a body
    // follows.
    if (!body.isEmpty() || method == "POST")
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return exchange(port, raw + "\r\n" + body, from);
}

QList<QByteArray> fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// The registrations a tokens file holds, oldest first, as a reader of the file finds
// them: the latest line of each token, unless a later {"removed_token"} line ended it.
QList<QJsonObject> readRegistrations(const QString &path)
{
    std::map<int, QJsonObject> byLine;
    QHash<QString, int> lineOfToken;
    int number = 0;
    for (const QByteArray &line : fileLines(path)) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString token = object.value(QStringLiteral("fcm_token")).toString();
        const QString removed = object.value(QStringLiteral("removed_token")).toString();
        if (const auto earlier = lineOfToken.constFind(token.isEmpty() ? removed : token);
            earlier != lineOfToken.constEnd())
            byLine.erase(earlier.value());
        if (!token.isEmpty()) {
            byLine.emplace(++number, object);
            lineOfToken.insert(token, number);
        } else {
            lineOfToken.remove(removed);
        }
    }
    QList<QJsonObject> registrations;
    for (const auto &[line, registration] : byLine)
        registrations.append(registration);
    return registrations;
}

QSet<QString> registeredTokens(const QString &path)
{
    QSet<QString> tokens;
    for (const QJsonObject &registration : readRegistrations(path))
        tokens.insert(registration.value(QStringLiteral("fcm_token")).toString());
    return tokens;
}

// A registration line as the server writes it.
QByteArray registrationLine(const QString &token, const QString &client, const QString &padding = {})
{
    QJsonObject registration{{QStringLiteral("fcm_token"), token},
                             {QStringLiteral("device_name"), QStringLiteral("Room 4 ") + padding},
                             {QStringLiteral("platform"), QStringLiteral("linux")}};
    if (!client.isEmpty())
        registration.insert(QStringLiteral("client_address"), client);
    return QJsonDocument(registration).toJson(QJsonDocument::Compact) + '\n';
}

// The token of largestRegistrationBody(name).
QString largestToken(const QString &name)
{
    return (name + u'-' + QString(1024, QChar(1))).left(1024);
}

// The largest registration a client can make: every character is one that the file
// keeps escaped (\u0001).
QByteArray largestRegistrationBody(const QString &name)
{
    const QString fat(256, QChar(1));
    return formEncode({{"fcm_token", largestToken(name)},
                       {"device_name", fat},
                       {"platform", fat},
                       {"phone_no", fat},
                       {"user_name", fat}});
}

// The content server program, started on a free loopback port.
class ServerProcess {
public:
    // Asks the server to end and gives it up to 10 s; QProcess kills what is still running when it
    // is destroyed itself. This also covers a test that returns early on a failed check.
    ~ServerProcess()
    {
        process.terminate();
        process.waitForFinished(ioTimeoutMs);
    }

    // Starts it with the arguments (and --port 0), its log going to logPath, and waits
    // for the address it prints.
    bool start(QStringList arguments, const QString &logPath,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               const QString &workingDirectory = {})
    {
        _logPath = logPath;
        process.setProgram(QStringLiteral(BRIMBLE_CONTENT_SERVER_PROGRAM));
        // The server's notice key goes beside the log, not into the state folder of
        // whoever runs the tests.
        if (!arguments.contains(QStringLiteral("--notices")))
            arguments << QStringLiteral("--notice-key")
                      << QFileInfo(logPath).absolutePath() + QStringLiteral("/notice-key.pem");
        process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
        process.setStandardErrorFile(logPath);
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start();
        if (!process.waitForStarted(ioTimeoutMs))
            return false;
        QByteArray out;
        while (!out.contains('\n') && process.waitForReadyRead(ioTimeoutMs))
            out += process.readAllStandardOutput();
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^Listening on http://127\\.0\\.0\\.1:(\\d+)$"))
                .match(QString::fromUtf8(out).trimmed());
        if (!match.hasMatch()) {
            qWarning("the server did not start: %s %s", out.constData(), log().constData());
            return false;
        }
        port = quint16(match.captured(1).toUInt());
        return port != 0;
    }

    // Reads the whole file anew on each call, as another process keeps writing to it. A line may
    // land there shortly after the answer it belongs to, so tests that wait for one poll this.
    QByteArray log() const
    {
        QFile file(_logPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Sends `signal` and waits for the program to end: its exit code, or -1 when it did
    // not end by itself.
    int stop(int signal)
    {
        ::kill(pid_t(process.processId()), signal);
        if (!process.waitForFinished(conditionTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    // How far the server has read the file at `path` (its open descriptor's offset), or
    // -1 while it has none open.
    qint64 readOffset(const QString &path) const
    {
        const QString folder = QStringLiteral("/proc/%1/fd").arg(process.processId());
        const QString wanted = QFileInfo(path).canonicalFilePath();
        for (const QString &name :
             QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFileInfo(folder + u'/' + name).symLinkTarget() != wanted)
                continue;
            QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(process.processId()).arg(name));
            if (!info.open(QIODevice::ReadOnly))
                continue;
            const QRegularExpressionMatch pos = QRegularExpression(QStringLiteral("pos:\\s+(\\d+)"))
                                                    .match(QString::fromLatin1(info.readAll()));
            if (pos.hasMatch())
                return pos.captured(1).toLongLong();
        }
        return -1;
    }

    // The connections the server holds open (its sockets but the listening one).
    int openConnections() const
    {
        // Counts through Linux's /proc, where each open descriptor is a link. Those of sockets
        // point to "socket:[number]", which names no real file, and QDir lists such dangling links
        // only with the System filter.
        const QString folder = QStringLiteral("/proc/%1/fd").arg(process.processId());
        int sockets = 0;
        for (const QString &name : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            // readlink() adds no terminator; the zeroed buffer and the one byte held back from it
            // make sure there is one.
            char target[64] = {};
            const QByteArray path = QFile::encodeName(folder + u'/' + name);
            // A descriptor can be closed between the listing and this call. The call then fails
            // and the descriptor is simply not counted.
            if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
                QByteArray(target).startsWith("socket:"))
                ++sockets;
        }
        // Takes off the listening socket. If the process is gone, nothing is listed and the result
        // is -1, which no test takes for an idle server.
        return sockets - 1;
    }

    QProcess process;
    // 0 until start() has read the printed address.
    quint16 port = 0;

private:
    QString _logPath;
};

// Connections that a test opens and leaves idle, closed when it ends.
class Crowd {
public:
    // Closes connections on each way out of a test, failed checks included, so they do not stay
    // behind in the shared server and take up its threads.
    ~Crowd()
    {
        for (const int fd : _fds)
            ::close(fd);
    }

    // Connects from `from` (a loopback address) and sends `firstBytes`.
    bool join(const QByteArray &from, quint16 port, const QByteArray &firstBytes)
    {
        // SOCK_CLOEXEC keeps the descriptor out of programs started later; a server process that
        // inherited it would hold the connection open after the crowd has closed it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // Noted before the steps that can fail, so the destructor closes the descriptor in those
        // cases too. A failed join therefore still counts in size().
        _fds.append(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        // inet_pton() returns 1 only for a well-formed address, hence the comparison with 1 and
        // not with 0. The local port stays 0 for the system to choose. A finished connect means
        // that the system completed the handshake, not that the server has accepted, so callers
        // who need that wait for it separately.
        if (::inet_pton(AF_INET, from.constData(), &local.sin_addr) != 1 ||
            ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
            return false;
        // A send that takes only part of the bytes counts as a failure, since the tests depend on
        // exactly where the request is cut. MSG_NOSIGNAL turns a connection already closed by the
        // server into an error instead of a signal that would end the test program.
        return firstBytes.isEmpty() || ::send(fd, firstBytes.constData(), size_t(firstBytes.size()),
                                              MSG_NOSIGNAL) == firstBytes.size();
    }

    // How many the server has answered or closed.
    int closedByServer() const
    {
        // Looks at each connection without reading from it, so one that counts now counts again in
        // the next call. Data and an end of stream are not told apart: the share test uses this to
        // see that answers have begun, the idle tests to see that clients were dropped.
        int closed = 0;
        for (const int fd : _fds) {
            // POLLRDHUP reports that the other side has closed; errors and hang-ups are reported
            // by poll() without being asked for. The time-out of 0 makes this a look and not a
            // wait.
            pollfd ready{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&ready, 1, 0) > 0)
                ++closed;
        }
        return closed;
    }

    int size() const { return int(_fds.size()); }

    // What the server sent on the first connection, once it has closed it.
    QByteArray firstAnswer() const
    {
        // Needs at least one joined connection. MSG_DONTWAIT makes it return what is buffered at
        // the moment, so it must come after closedByServer() has reported the connection; the
        // bytes are consumed and a second call does not see them.
        QByteArray answer;
        char buffer[1024];
        ssize_t count = 0;
        while ((count = ::recv(_fds.first(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            answer.append(buffer, count);
        return answer;
    }

private:
    QList<int> _fds;
};

} // namespace

class TestContentServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    // Declared after _dir and so destroyed before it: the server ends before its files are
    // deleted.
    ServerProcess _server;
    quint16 _port = 0;
    // The bytes written to the served files, kept to compare with what comes back.
    QByteArray _manifest;
    QByteArray _archive;
    QByteArray _clip;

    QString _path(const QString &relative) const { return _dir.filePath(relative); }

    Response _exchange(const QByteArray &raw) { return exchange(_port, raw); }

    Response _request(const QByteArray &method, const QByteArray &path, const QByteArray &extraHeaders = {},
                      const QByteArray &body = {})
    {
        return request(_port, method, path, extraHeaders, body);
    }

    QByteArray _serverLog()
    {
        QFile log(_path(QStringLiteral("server.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    QList<QJsonObject> _registrations() { return readRegistrations(_path(QStringLiteral("tokens.jsonl"))); }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Only the transfer of these bytes is tested, so the hash in them need not fit the
        // archive.
        _manifest = R"({"packs":{"shared_assets":{"version":1,"url":"shared_assets-1.zip",)"
                    R"("sha256":"00","entry":"shared_assets/index.html"}}})";
        // 3145745 bytes, so the last block is a partial one whatever the usual block size is.
        _archive = patternBytes(3 * 1024 * 1024 + 17); // several blocks and an odd tail
        // The range tests build on this length: positions run from 0 to 999.
        _clip = patternBytes(1000);
        writeFile(_path(QStringLiteral("root/manifest.json")), _manifest);
        writeFile(_path(QStringLiteral("root/shared_assets-1.zip")), _archive);
        QDir().mkpath(_path(QStringLiteral("root/empty-folder")));
        writeFile(_path(QStringLiteral("media/clip.mp4")), _clip);
        writeFile(_path(QStringLiteral("media/thumb.jpg")), "jpeg");
        writeFile(_path(QStringLiteral("outside/secret.txt")), secretMarker);
        // A sibling whose name starts with the root's must not pass for the root.
        writeFile(_path(QStringLiteral("root-old/secret.txt")), secretMarker);
        // Links that lead out of the root, as a folder, a file and a sibling folder. The server
        // must judge them by where they end, since their own paths lie inside the root.
        QVERIFY(QFile::link(_path(QStringLiteral("outside")), _path(QStringLiteral("root/folder-out"))));
        QVERIFY(QFile::link(_path(QStringLiteral("outside/secret.txt")),
                            _path(QStringLiteral("root/file-out.txt"))));
        QVERIFY(QFile::link(_path(QStringLiteral("root-old")), _path(QStringLiteral("root/sibling"))));
        // The counterpart: a link whose target is within the root has to be served, so refusing
        // links altogether would fail too.
        QVERIFY(QFile::link(_path(QStringLiteral("root/manifest.json")),
                            _path(QStringLiteral("root/inner.json"))));

        // Files older than a second: their dates are strong validators.
        const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (const char *name : {"root/shared_assets-1.zip", "media/clip.mp4"}) {
            QFile file(_path(QString::fromLatin1(name)));
            // ReadWrite and not WriteOnly, which would empty the file; setting the time needs it
            // open.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
        }

        // Version 3 is what answersTheVersionCheck() expects back.
        QVERIFY(_server.start({QStringLiteral("--root"), _path(QStringLiteral("root")),
                               QStringLiteral("--media"), _path(QStringLiteral("media")),
                               QStringLiteral("--tokens"), _path(QStringLiteral("tokens.jsonl")),
                               QStringLiteral("--app-version"), QStringLiteral("3")},
                              _path(QStringLiteral("server.log"))));
        _port = _server.port;
    }

    void servesFilesWithTheirLength()
    {
        Response manifest = _request("GET", upload + "manifest.json");
        QCOMPARE(manifest.status, 200);
        QCOMPARE(manifest.body, _manifest);
        QCOMPARE(manifest.headers.value("content-length"), QByteArray::number(_manifest.size()));
        QCOMPARE(manifest.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));

        // The answer to HEAD must state the file's length and yet carry no body.
        const Response head = _request("HEAD", upload + "manifest.json");
        QCOMPARE(head.status, 200);
        QCOMPARE(head.headers.value("content-length"), QByteArray::number(_manifest.size()));
        QVERIFY(head.body.isEmpty());

        // A file of many blocks arrives whole and in order.
        const Response archive = _request("GET", upload + "shared_assets-1.zip");
        QCOMPARE(archive.status, 200);
        QCOMPARE(archive.headers.value("content-type"), QByteArray("application/zip"));
        // The size is compared first, so a download cut short is reported with both numbers before
        // the contents are looked at.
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
        // First and last are positions that both belong to the range, as in HTTP. The row answered
        // with 416 has no range and carries -1 for both, which the test does not use.
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::newRow("closed") << QByteArray("bytes=100-199") << 206 << 100 << 199;
        QTest::newRow("open end") << QByteArray("bytes=990-") << 206 << 990 << 999;
        // The last 10 of 1000 bytes: 1000 - 10 = 990 up to 999.
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 206 << 990 << 999;
        // Asking for more than there is gives the file from its start, still as a partial answer.
        QTest::newRow("suffix longer than file") << QByteArray("bytes=-5000") << 206 << 0 << 999;
        QTest::newRow("end past the file") << QByteArray("bytes=500-5000") << 206 << 500 << 999;
        QTest::newRow("first byte only") << QByteArray("bytes=0-0") << 206 << 0 << 0;
        // The nearest start that fails: 1000 is the length and so one past the last position.
        QTest::newRow("start past the file") << QByteArray("bytes=1000-") << 416 << -1 << -1;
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
            // The form for a refused range: no positions, only the length, from which a client can
            // form a valid request.
            QCOMPARE(response.headers.value("content-range"), QByteArray("bytes */1000"));
            return;
        }
        QCOMPARE(response.headers.value("content-type"), QByteArray("video/mp4"));
        QCOMPARE(response.headers.value("accept-ranges"), QByteArray("bytes"));
        // Both ends are included, hence the + 1: 100 to 199 is mid(100, 100), and 0 to 0 is a
        // single byte.
        QCOMPARE(response.body, _clip.mid(first, last - first + 1));
        QCOMPARE(response.headers.value("content-length"), QByteArray::number(last - first + 1));
        if (status == 206)
            QCOMPARE(response.headers.value("content-range"),
                     "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + "/1000");
        else
            QVERIFY(!response.headers.contains("content-range"));
    }

    // Several ranges in one request are refused (the HTTP library's multipart answer
    // misstates the file's length): the client asks again for one.
    void refusesSeveralRanges()
    {
        // The first pair lies fully inside the file; in the second, one end runs past it. Both
        // must be refused alike, with the true length stated.
        for (const QByteArray &ranges : {QByteArray("bytes=0-1,5-6"), QByteArray("bytes=0-1,990-5000")}) {
            const Response response = _request("GET", media + "clip.mp4", "Range: " + ranges + "\r\n");
            QCOMPARE(response.status, 416);
            QCOMPARE(response.headers.value("content-range"), QByteArray("bytes */1000"));
        }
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
        // Two kinds of refusal are told apart. 400 is for paths that, decoded once, hold a step
        // upwards, a backslash or a NUL; 404 is for paths that read as ordinary names but lead to
        // no file that may be served.
        QTest::addColumn<int>("status");
        QTest::newRow("dot dot") << upload + "../../../outside/secret.txt" << 400;
        QTest::newRow("dot dot after a folder") << upload + "empty-folder/../../outside/secret.txt" << 400;
        QTest::newRow("encoded dots") << upload + "%2e%2e/outside/secret.txt" << 400;
        QTest::newRow("encoded dots and slash") << upload + "%2E%2E%2Foutside%2Fsecret.txt" << 400;
        QTest::newRow("encoded backslash") << upload + "..%5Coutside%5Csecret.txt" << 400;
        // Code that hands the name on as a C string would stop at the NUL and open manifest.json,
        // while a check of the ending would see ".png".
        QTest::newRow("encoded NUL") << upload + "manifest.json%00.png" << 400;
        QTest::newRow("media into uploads") << media + "%2e%2e/upload/manifest.json" << 400;
        QTest::newRow("dots as %u escapes") << upload + "%u002e%u002e/outside/secret.txt" << 404;
        // Decoded once, %252e is the text "%2e" and names nothing. A server that decoded twice
        // would turn it into a dot and climb out.
        QTest::newRow("double-encoded dots") << upload + "%252e%252e/outside/secret.txt" << 404;
        QTest::newRow("link to a folder outside") << upload + "folder-out/secret.txt" << 404;
        QTest::newRow("link to a file outside") << upload + "file-out.txt" << 404;
        QTest::newRow("link to a sibling folder") << upload + "sibling/secret.txt" << 404;
        // After the prefix the rest starts with a slash. Joined carelessly, an absolute path
        // replaces the root, and this one names a file that exists.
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
        // Checked besides the status, so that an error page quoting the file would fail as well.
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
        QTest::newRow("request line too long") << "GET /" + QByteArray(20000, 'a') + " HTTP/1.1\r\n\r\n"
                                               << 414;
        QTest::newRow("header field too long")
            << "GET " + upload + "manifest.json HTTP/1.1\r\nX-Long: " + QByteArray(10000, 'a') + "\r\n\r\n"
            << 400;
        QTest::newRow("a range on an unknown path")
            << QByteArray("GET /index.php HTTP/1.1\r\nHost: x\r\nRange: bytes=3-5\r\n\r\n") << 404;
    }

    void refusesWrongMethodsAndMalformedRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        // The bytes go out untouched. A server that merely closed the connection would show up as
        // status 0.
        QCOMPARE(_exchange(raw).status, status);
    }

    // The head as a whole is bounded (100 header fields, 16 KiB), and refused with 431
    // and a text that names the bound, without the rest of it being read into memory.
    void boundsTheRequestHead_data()
    {
        QTest::addColumn<int>("fields");
        QTest::addColumn<int>("fieldBytes"); // the value's length
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer"); // a part of the answer's text
        QTest::newRow("50 fields") << 50 << 10 << 200 << QByteArray();
        QTest::newRow("100 fields") << 100 << 10 << 200 << QByteArray();
        QTest::newRow("101 fields") << 101 << 10 << 431 << QByteArray("more than 100 header fields");
        QTest::newRow("3,000 fields") << 3000 << 10 << 431 << QByteArray("more than 100 header fields");
        QTest::newRow("a 15 KiB head") << 6 << 3000 << 200 << QByteArray();
        QTest::newRow("a 20 KiB head") << 6 << 4000 << 431 << QByteArray("larger than 16 KiB");
        QTest::newRow("a 1 MiB head") << 500 << 2000 << 431 << QByteArray("larger than 16 KiB");
    }

    void boundsTheRequestHead()
    {
        QFETCH(int, fields);
        QFETCH(int, fieldBytes);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QByteArray head = "GET " + upload + "manifest.json HTTP/1.1\r\nHost: x\r\n";
        for (int i = 1; i < fields; ++i)
            head += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(fieldBytes, 'v') + "\r\n";
        const qsizetype logBefore = _serverLog().size();
        const Response response = _exchange(head + "\r\n");
        QCOMPARE(response.status, status);
        if (status == 200) {
            QCOMPARE(response.body, _manifest);
            return;
        }
        QVERIFY2(response.body.contains(answer), response.body.constData());
        QCOMPARE(response.headers.value("connection"), QByteArray("close"));
        QTRY_VERIFY_WITH_TIMEOUT(_serverLog().mid(logBefore).contains("manifest.json 431 "),
                                 conditionTimeoutMs);
        // The server goes on serving.
        QCOMPARE(_request("GET", upload + "manifest.json").status, 200);
    }

    void answersTheVersionCheck()
    {
        const Response response =
            _request("POST", "/resource/brimbleeduction/api/check_update.php",
                     "Content-Type: application/x-www-form-urlencoded\r\n", "version=1");
        QCOMPARE(response.status, 200);
        QCOMPARE(response.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
        const QJsonObject expected{{QStringLiteral("version"), 3}};
        // Compares the whole object, so a further field or a version sent as a string fails.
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
        // The key its client's share is counted under.
        QCOMPARE(first.value(QStringLiteral("client_address")).toString(), QStringLiteral("127.0.0.1"));

        QCOMPARE(QFile::permissions(_path(QStringLiteral("tokens.jsonl"))) &
                     (QFile::ReadOther | QFile::ReadGroup),
                 QFileDevice::Permissions());
        const QByteArray log = _serverLog();
        QVERIFY(log.contains("save_fcm_token.php 200"));
        QVERIFY(!log.contains(token.toUtf8()));
        QVERIFY(!log.contains(token.left(20).toUtf8()));
    }

    void slowAndBrokenClientsDoNotHoldOthers()
    {
        // One client sends half a request and waits; another stops reading a large file.
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), _port);
        QVERIFY(slow.waitForConnected(ioTimeoutMs));
        // Cut in the middle of the "Host" header's name, so the server has a request it cannot
        // answer yet. The rest follows further down.
        slow.write("GET " + upload + "manifest.json HTTP/1.1\r\nHo");
        QVERIFY(slow.waitForBytesWritten(ioTimeoutMs));

        QTcpSocket stalled;
        stalled.connectToHost(QStringLiteral("127.0.0.1"), _port);
        QVERIFY(stalled.waitForConnected(ioTimeoutMs));
        stalled.write("GET " + upload + "shared_assets-1.zip HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(stalled.waitForBytesWritten(ioTimeoutMs));
        // The first bytes show that the download is under way. From here on nothing reads this
        // socket, as the waits below work on other sockets and no event loop runs in between.
        QVERIFY(stalled.waitForReadyRead(ioTimeoutMs));

        // A client that drops out in the middle of a download.
        {
            QTcpSocket dropped;
            dropped.connectToHost(QStringLiteral("127.0.0.1"), _port);
            QVERIFY(dropped.waitForConnected(ioTimeoutMs));
            dropped.write("GET " + upload + "shared_assets-1.zip HTTP/1.1\r\nHost: x\r\n\r\n");
            QVERIFY(dropped.waitForReadyRead(ioTimeoutMs));
            // Drops the connection at once with data still coming, so the server finds it gone
            // while it is writing.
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
        // The dropped client must not have ended the server, as an unhandled write to a closed
        // connection can.
        QCOMPARE(_server.process.state(), QProcess::Running);
    }

    // Idle clients hold a pool thread each until their read time-out (5 s) ends them: a
    // crowd of them (one machine's, many machines', silent or sending half a head)
    // smaller than the pool cannot keep a client that sends its request from being
    // answered at once, while the crowd still waits.
    void idleCrowdsDoNotKeepARealRequestOut_data()
    {
        QTest::addColumn<int>("idle");
        QTest::addColumn<bool>("manyAddresses");
        QTest::addColumn<QByteArray>("firstBytes");
        QTest::newRow("200 silent, one address") << 200 << false << QByteArray();
        QTest::newRow("200 silent, 200 addresses") << 200 << true << QByteArray();
        QTest::newRow("200 half heads, 200 addresses")
            << 200 << true << "GET " + upload + "manifest.json HTTP/1.1\r\nHo";
        QTest::newRow("600 silent, 600 addresses") << 600 << true << QByteArray();
    }

    void idleCrowdsDoNotKeepARealRequestOut()
    {
        QFETCH(int, idle);
        QFETCH(bool, manyAddresses);
        QFETCH(QByteArray, firstBytes);
        // Waits until connections left by earlier tests and rows are gone; otherwise they would be
        // counted as members of this crowd and the wait below would end too soon.
        QTRY_COMPARE_WITH_TIMEOUT(_server.openConnections(), 0, conditionTimeoutMs);

        Crowd crowd;
        for (int i = 0; i < idle; ++i) {
            const QByteArray from = manyAddresses ? "127.0." + QByteArray::number(1 + i / 250) + '.' +
                                                        QByteArray::number(2 + i % 250)
                                                  : QByteArray("127.0.0.1");
            QVERIFY2(crowd.join(from, _port, firstBytes), std::strerror(errno));
        }
        // The server has taken every one of them.
        QTRY_VERIFY_WITH_TIMEOUT(_server.openConnections() + crowd.closedByServer() >= idle,
                                 conditionTimeoutMs);

        const Response response = _request("GET", upload + "manifest.json");
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, _manifest);
        // Answered while the crowd still waits.
        QVERIFY(crowd.closedByServer() < idle);
    }

    // A request that stops arriving is dropped once nothing more comes for 5 s, however
    // long a download may take: cut in its request line, without an answer; cut in its
    // header fields, with 400.
    void aStalledRequestIsDropped_data()
    {
        QTest::addColumn<QByteArray>("firstBytes");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("request line") << "GET " + upload + "manifest.json HT" << QByteArray();
        QTest::newRow("header fields")
            << "GET " + upload + "manifest.json HTTP/1.1\r\nHo" << QByteArray("HTTP/1.1 400 Bad Request\r\n");
    }

    void aStalledRequestIsDropped()
    {
        QFETCH(QByteArray, firstBytes);
        QFETCH(QByteArray, answer);
        Crowd crowd;
        QVERIFY(crowd.join("127.0.0.1", _port, firstBytes));
        // The server drops the client after about 5 s; the wait is far longer only to allow for a
        // loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(crowd.closedByServer(), 1, conditionTimeoutMs);
        QVERIFY(crowd.firstAnswer().startsWith(answer));
    }

    // One client (here 127.0.0.9) has at most 16 requests in service at once: past
    // that it is answered 503, while other clients are served.
    void aClientHasItsShareOfTheServer()
    {
        const QString big = _path(QStringLiteral("root/big.bin"));
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Extending by resize writes no data, so on most file systems this takes neither time
            // nor space.
            QVERIFY(file.resize(qint64(256) * 1024 * 1024)); // more than the sockets' buffers hold
        }
        // As nothing is read, the buffers between the two sides fill up and the 16 answers stay
        // unfinished, which keeps their requests in service for the checks below.
        Crowd readers; // ask for the big file and read nothing
        const QByteArray get = "GET " + upload + "big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = 0; i < requestsPerAddress; ++i)
            QVERIFY2(readers.join("127.0.0.9", _port, get), std::strerror(errno));
        // Each is in service once its answer has begun.
        QTRY_COMPARE_WITH_TIMEOUT(readers.closedByServer(), requestsPerAddress, conditionTimeoutMs);

        // The seventeenth at once from this address. It asks for a small file, so the refusal is
        // due to the client's share and not to what it wants.
        const Response refused = request(_port, "GET", upload + "manifest.json", {}, {},
                                         QHostAddress(QStringLiteral("127.0.0.9")));
        QCOMPARE(refused.status, 503);
        QVERIFY(refused.headers.value("retry-after").toInt() > 0);
        // Sent while the 16 are still stuck, so it shows that the limit belongs to the address and
        // not to the server.
        const Response other = request(_port, "GET", upload + "manifest.json", {}, {},
                                       QHostAddress(QStringLiteral("127.0.0.10")));
        QCOMPARE(other.status, 200);
        // The server may still have it open; on Linux the name goes at once and the data with the
        // last descriptor.
        QVERIFY(QFile::remove(big));
    }

    // Packs and media carry validators, and a Range with If-Range is served only while
    // the validator still names the file.
    void answersIfRangeOnTheFilesValidators_data()
    {
        QTest::addColumn<bool>("pack");
        QTest::addColumn<QByteArray>("ifRange"); // ETAG and DATE: the ones the server sent
        QTest::addColumn<int>("status");
        // Both served folders go through the same five cases, as packs and media must behave
        // alike.
        for (const bool pack : {true, false}) {
            const QByteArray kind = pack ? "pack: " : "media: ";
            QTest::newRow(kind + "its entity tag") << pack << QByteArray("ETAG") << 206;
            QTest::newRow(kind + "its date") << pack << QByteArray("DATE") << 206;
            QTest::newRow(kind + "another entity tag") << pack << QByteArray("\"1-2-3\"") << 200;
            // Even the right tag does not count once marked weak: If-Range asks for a strong
            // match, since pieces are to be joined byte for byte.
            QTest::newRow(kind + "its entity tag, weak") << pack << QByteArray("W/ETAG") << 200;
            QTest::newRow(kind + "another date")
                << pack << QByteArray("Thu, 01 Jan 2015 00:00:00 GMT") << 200;
        }
    }

    void answersIfRangeOnTheFilesValidators()
    {
        QFETCH(bool, pack);
        QFETCH(QByteArray, ifRange);
        QFETCH(int, status);
        const QByteArray path = pack ? upload + "shared_assets-1.zip" : media + "clip.mp4";
        const QByteArray whole = pack ? _archive : _clip;
        // Asked first for the validators the server really uses, so the test need not know how
        // they are formed beyond the patterns below.
        const Response head = _request("HEAD", path);
        const QByteArray etag = head.headers.value("etag");
        const QByteArray date = head.headers.value("last-modified");
        QVERIFY2(QRegularExpression(QStringLiteral("^\"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\"$"))
                     .match(QString::fromLatin1(etag))
                     .hasMatch(),
                 etag.constData());
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT$"))
                     .match(QString::fromLatin1(date))
                     .hasMatch(),
                 date.constData());

        // Puts the real values in place of the markers: W/ETAG becomes W/ followed by the quoted
        // tag. Rows without a marker go out as they are.
        const QByteArray value = QByteArray(ifRange).replace("ETAG", etag).replace("DATE", date);
        const Response response = _request("GET", path, "Range: bytes=10-\r\nIf-Range: " + value + "\r\n");
        QCOMPARE(response.status, status);
        QCOMPARE(response.headers.value("etag"), etag);
        QCOMPARE(response.headers.value("last-modified"), date);
        // On a match the body starts at byte 10. Otherwise the Range is ignored and the file comes
        // from byte 0, which a client would spoil by appending.
        QVERIFY(response.body == whole.mid(status == 206 ? 10 : 0));
    }

    // The app's own downloader, cut off after its first block, continues from where it
    // stopped; a file uploaded anew in between (same bytes, new validator) comes whole.
    void anInterruptedDownloadContinues_data()
    {
        QTest::addColumn<bool>("uploadedAgain");
        QTest::addColumn<QByteArray>("answer"); // how the server answered the second attempt
        QTest::newRow("the same file: the rest") << false << QByteArray("206");
        QTest::newRow("uploaded again: all of it") << true << QByteArray("200");
    }

    void anInterruptedDownloadContinues()
    {
        QFETCH(bool, uploadedAgain);
        QFETCH(QByteArray, answer);
        const QString served = _path(QStringLiteral("root/resume.zip"));
        writeFile(served, _archive);
        // New for each row, so the first attempt finds no partial file from the row before.
        QTemporaryDir work;
        brimble::HttpClient client;
        brimble::PackDownloader downloader(client, 10s);
        brimble::DownloadRequest download;
        download.url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port) + QString::fromLatin1(upload) +
                            QStringLiteral("resume.zip"));
        download.partPath = work.filePath(QStringLiteral("resume.zip.part"));
        download.sha256 =
            QString::fromLatin1(QCryptographicHash::hash(_archive, QCryptographicHash::Sha256).toHex());
        download.what = QStringLiteral("the test archive");

        // The log also holds the previous row's requests for the same name; only what follows this
        // position belongs to this one.
        const qsizetype logAtStart = _serverLog().size();
        // A type of its own, so an error raised by the downloader cannot be mistaken for the cut
        // made here.
        struct Cut : std::runtime_error {
            using std::runtime_error::runtime_error;
        };
        QVERIFY_THROWS_EXCEPTION(
            Cut, brimble::test::run(downloader.download(download, [](qint64 received, qint64) {
                // A report of 0 bytes is let pass, as stopping there would leave nothing to
                // continue from.
                if (received > 0)
                    throw Cut("cut off");
            })));
        // What is on disk after the cut. It must be more than nothing and less than the whole, or
        // the second attempt would not show a continuation.
        const qint64 kept = QFileInfo(download.partPath).size();
        QVERIFY2(kept > 0 && kept < _archive.size(), qPrintable(QString::number(kept)));
        // Written under another name and then moved into place, as an upload would be.
        // QFile::rename() does not replace an existing file, hence the removal first.
        if (uploadedAgain) {
            writeFile(served + QStringLiteral(".new"), _archive);
            QVERIFY(QFile::remove(served));
            QVERIFY(QFile::rename(served + QStringLiteral(".new"), served));
        }

        // The server has seen the first attempt end.
        QTRY_VERIFY_WITH_TIMEOUT(_serverLog().mid(logAtStart).contains("resume.zip"), conditionTimeoutMs);
        // Taken only after the first attempt's line is in the log; otherwise that line could
        // arrive later and be counted as a second request.
        const qsizetype logBefore = _serverLog().size();
        const brimble::DownloadResult result = brimble::test::run(downloader.download(download, {}));
        QVERIFY(result.matches);
        // Shows that the downloader itself noticed which answer it got: it starts again from 0 for
        // the new file and does not append to the old part.
        QCOMPARE(result.resumedFrom, uploadedAgain ? 0 : kept);
        QFile part(download.partPath);
        QVERIFY(part.open(QIODevice::ReadOnly));
        QVERIFY(part.readAll() == _archive);
        // One request, answered as the table says.
        const QByteArray line = "GET " + upload + "resume.zip " + answer + ' ';
        QTRY_VERIFY_WITH_TIMEOUT(_serverLog().mid(logBefore).contains(line), conditionTimeoutMs);
        // One line means that the downloader did not need a further try, for example a range first
        // and then the whole file.
        QCOMPARE(_serverLog().mid(logBefore).count("resume.zip"), 1);
    }

    // A token is registered once however often it comes, fields past their limits are
    // refused, and one address gets a small allowance of registrations; a line break in
    // a token stays inside its log line.
    void tokenRegistrationsStayBounded_data()
    {
        QTest::addColumn<QString>("token"); // "#" stands for the attempt's number
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("refusal"); // the status of attempts that are not recorded
        QTest::addColumn<int>("records"); // lines in the file afterwards; -1: one per recorded attempt
        const QString token = QStringLiteral("fQ3xZ:APA91bHk-9_Vr2LmNoPqRsTuVwXyZ");
        const QString device = QStringLiteral("Class PC");
        // Repeats within the allowance are accepted with 200 but leave a single line.
        QTest::newRow("the same token, 40 times") << token << device << 40 << 429 << 1;
        QTest::newRow("a new token each time, 40 times") << token + u'#' << device << 40 << 429 << -1;
        QTest::newRow("token too long") << QString(1025, u'x') << device << 1 << 400 << 0;
        QTest::newRow("device name too long") << token << QString(257, u'd') << 1 << 400 << 0;
        // The single attempt is accepted, so the 429 is not expected to occur here; it only marks
        // the row as one whose first registrations succeed.
        QTest::newRow("line break in the visible part")
            << QStringLiteral("ab\r\nINJECTED ") + token << device << 1 << 429 << 1;
    }

    void tokenRegistrationsStayBounded()
    {
        QFETCH(QString, token);
        QFETCH(QString, deviceName);
        QFETCH(int, attempts);
        QFETCH(int, refusal);
        QFETCH(int, records);
        QTemporaryDir dir;
        const QString tokens = dir.filePath(QStringLiteral("tokens.jsonl"));
        // A server for each row, as a new one has its full allowance and an empty tokens file. It
        // is destroyed before the folder declared above it.
        ServerProcess server;
        QVERIFY(server.start(
            {QStringLiteral("--root"), _path(QStringLiteral("root")), QStringLiteral("--tokens"), tokens},
            dir.filePath(QStringLiteral("server.log"))));

        QList<int> statuses;
        for (int i = 0; i < attempts; ++i) {
            const QByteArray body =
                formEncode({{"fcm_token", QString(token).replace(u'#', QString::number(i))},
                            {"device_name", deviceName},
                            {"platform", QStringLiteral("linux")}});
            const Response response = request(server.port, "POST", saveToken, formHeaders, body);
            statuses.append(response.status);
            if (response.status == 429)
                QVERIFY(response.headers.value("retry-after").toInt() > 0);
        }
        // The first attempts, 10 at most, must succeed in the rows that later meet the limit. In
        // the others the field is refused from the start.
        for (int i = 0; i < qMin(attempts, registrationAllowance); ++i)
            QCOMPARE(statuses[i], refusal == 429 ? 200 : refusal);
        // Leaves no room for a third status: each attempt was either recorded or refused as the
        // row says.
        QCOMPARE(statuses.count(200) + statuses.count(refusal), attempts);
        // The allowance comes back slowly (one more every 6 s).
        if (attempts > registrationAllowance)
            QVERIFY(statuses.count(429) >= (attempts - registrationAllowance) / 2);

        const QList<QJsonObject> recorded = readRegistrations(tokens);
        QCOMPARE(recorded.size(), records < 0 ? statuses.count(200) : records);
        QSet<QString> distinct;
        for (const QJsonObject &record : recorded)
            distinct.insert(record.value(QStringLiteral("fcm_token")).toString());
        // No token stands in the file twice.
        QCOMPARE(distinct.size(), recorded.size());
        if (token.contains(u'\n'))
            QVERIFY(server.log().contains("registered push token ab%0D%0AIN…(")); // escaped
        // Every log line is one of the server's own.
        QTRY_VERIFY_WITH_TIMEOUT(server.log().count("save_fcm_token.php") >= attempts, conditionTimeoutMs);
        // An unescaped line break would leave a line starting with "INJECTED", which has neither
        // the time nor the program's name in front and fails the pattern.
        for (const QByteArray &line : server.log().split('\n')) {
            QVERIFY2(
                line.isEmpty() ||
                    QRegularExpression(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d |brimble-content-server: )"))
                        .match(QString::fromUtf8(line))
                        .hasMatch(),
                line.constData());
        }
    }

    // A tokens file left by an older version (a line per registration, a broken line,
    // more than the size limit, no client addresses) is brought into shape at the start:
    // one line per token, the newest kept.
    void anOldTokensFileIsBroughtIntoShape()
    {
        QTemporaryDir dir;
        const QString tokens = dir.filePath(QStringLiteral("tokens.jsonl"));
        QByteArray old;
        const QString padding(200, u'p');
        constexpr int oldTokens = 20000; // about 4.8 MB
        for (int i = 0; i < oldTokens; ++i) {
            old += QJsonDocument(QJsonObject{{QStringLiteral("fcm_token"), QStringLiteral("old-%1").arg(i)},
                                             {QStringLiteral("device_name"), padding}})
                       .toJson(QJsonDocument::Compact) +
                   '\n';
            if (i % 50 == 0)
                old += QJsonDocument(QJsonObject{{QStringLiteral("fcm_token"), QStringLiteral("repeated")},
                                                 {QStringLiteral("device_name"), QString::number(i)}})
                           .toJson(QJsonDocument::Compact) +
                       '\n';
            if (i == 7)
                old += "{not a registration\n";
        }
        QVERIFY(old.size() > tokensFileLimit);
        writeFile(tokens, old);

        ServerProcess server;
        QVERIFY(server.start(
            {QStringLiteral("--root"), _path(QStringLiteral("root")), QStringLiteral("--tokens"), tokens},
            dir.filePath(QStringLiteral("server.log"))));
        QVERIFY(QFileInfo(tokens).size() <= tokensFileLimit);
        QVERIFY(server.log().contains("tokens file"));
        QHash<QString, int> seen;
        QString repeatedDevice;
        for (const QByteArray &line : fileLines(tokens)) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            const QString token = record.value(QStringLiteral("fcm_token")).toString();
            ++seen[token];
            if (token == u"repeated")
                repeatedDevice = record.value(QStringLiteral("device_name")).toString();
        }
        QCOMPARE(seen.value(QStringLiteral("repeated")), 1);
        QCOMPARE(repeatedDevice, QString::number((oldTokens - 1) / 50 * 50)); // its latest registration
        QCOMPARE(seen.value(QStringLiteral("old-%1").arg(oldTokens - 1)), 1);
        QVERIFY(!seen.contains(QStringLiteral("old-0"))); // the oldest made room
        for (const int count : std::as_const(seen))
            QCOMPARE(count, 1);

        // A new registration goes on from there; the old registrations, of no known
        // client, make room for it.
        const qsizetype before = seen.size();
        const Response response =
            request(server.port, "POST", saveToken, formHeaders, "fcm_token=newest-token");
        QCOMPARE(response.status, 200);
        const QSet<QString> registered = registeredTokens(tokens);
        QVERIFY(registered.contains(QStringLiteral("newest-token")));
        QVERIFY(registered.contains(QStringLiteral("repeated")));
        QVERIFY(registered.size() <= before);
    }

    // The tokens file is a journal: a registration appends its line (the file is not
    // written anew), compaction writes it anew with every registered token, a record cut
    // short at its end is left out, and a flood from some addresses pushes out their own
    // registrations, not the school's machine. Read again at a restart, the file holds
    // what the server held, within its limits.
    void theTokensFileIsAJournal_data()
    {
        QTest::addColumn<QByteArray>("before");      // the tokens file at the start
        QTest::addColumn<QStringList>("arguments");  // more of the server's
        QTest::addColumn<int>("floodAddresses");     // each sends its allowance of
        QTest::addColumn<int>("floodRegistrations"); // the largest registrations
        QTest::addColumn<QString>("last");           // a registration from 127.0.0.1 after them
        QTest::addColumn<QStringList>("registered"); // afterwards
        QTest::addColumn<QStringList>("gone");
        QTest::addColumn<bool>("appended"); // the file was only added to

        QByteArray many;
        QStringList manyTokens;
        for (int i = 0; i < 2000; ++i) {
            many +=
                registrationLine(QStringLiteral("t-%1").arg(i), QStringLiteral("127.0.1.%1").arg(i % 200));
            manyTokens << QStringLiteral("t-%1").arg(i);
        }
        QTest::newRow("a registration appends") << many << QStringList() << 0 << 0 << QStringLiteral("newest")
                                                << (manyTokens << "newest") << QStringList() << true;

        // 100 tokens, their earlier lines (replaced) nearly past the compaction floor, and
        // one large line that the last registration replaces.
        QByteArray replaced;
        QStringList hundred;
        for (int i = 0; i < 100; ++i) {
            replaced += registrationLine(QStringLiteral("t-%1").arg(i), QStringLiteral("127.0.1.1"));
            hundred << QStringLiteral("t-%1").arg(i);
        }
        const QString padding(1000, u'p');
        while (replaced.size() < compactionFloor - 15000)
            replaced += registrationLine(QStringLiteral("t-%1").arg(replaced.size() % 100),
                                         QStringLiteral("127.0.1.1"), padding);
        for (int i = 0; i < 100; ++i)
            replaced += registrationLine(QStringLiteral("t-%1").arg(i), QStringLiteral("127.0.1.1"));
        replaced +=
            registrationLine(QStringLiteral("large"), QStringLiteral("127.0.0.1"), QString(40000, u'l'));
        QTest::newRow("compaction keeps every token")
            << replaced << QStringList() << 0 << 0 << QStringLiteral("large") << (hundred << "large")
            << QStringList() << false;

        QByteArray torn;
        QStringList ten;
        for (int i = 0; i < 10; ++i) {
            torn += registrationLine(QStringLiteral("t-%1").arg(i), QStringLiteral("127.0.1.1"));
            ten << QStringLiteral("t-%1").arg(i);
        }
        const QByteArray cut = registrationLine(QStringLiteral("torn"), QStringLiteral("127.0.1.2"));
        torn += cut.left(cut.size() / 2);
        QTest::newRow("a record cut short at the end is left out")
            << torn << QStringList() << 0 << 0 << QStringLiteral("newest") << (ten << "newest")
            << QStringList{QStringLiteral("torn")} << false;

        const QByteArray school =
            registrationLine(QStringLiteral("school-machine"), QStringLiteral("127.0.0.7"));
        QStringList newestOfTheFlood;
        QStringList oldestOfTheFlood;
        for (int i = 0; i < registrationAllowance; ++i)
            (i < 5 ? oldestOfTheFlood : newestOfTheFlood)
                << largestToken(QStringLiteral("flood-0-%1").arg(i));
        QTest::newRow("one address keeps to its share")
            << school << QStringList{QStringLiteral("--tokens-per-address"), QStringLiteral("5")} << 1
            << registrationAllowance << QStringLiteral("newest")
            << (newestOfTheFlood << "school-machine"
                                 << "newest")
            << oldestOfTheFlood << true;
        // 34 addresses of 10 of the largest registrations each fill the file: they make
        // room among themselves.
        QTest::newRow("34 addresses fill the file")
            << school << QStringList() << 34 << registrationAllowance << QStringLiteral("newest")
            << QStringList{QStringLiteral("school-machine"), QStringLiteral("newest")} << QStringList()
            << true;
    }

    void theTokensFileIsAJournal()
    {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, arguments);
        QFETCH(int, floodAddresses);
        QFETCH(int, floodRegistrations);
        QFETCH(QString, last);
        QFETCH(QStringList, registered);
        QFETCH(QStringList, gone);
        QFETCH(bool, appended);
        QTemporaryDir dir;
        const QString tokens = dir.filePath(QStringLiteral("tokens.jsonl"));
        writeFile(tokens, before);
        const QStringList serverArguments =
            QStringList{QStringLiteral("--root"), _path(QStringLiteral("root")), QStringLiteral("--tokens"),
                        tokens} +
            arguments;
        ServerProcess server;
        QVERIFY(server.start(serverArguments, dir.filePath(QStringLiteral("server.log"))));
        struct stat atStart {};
        QCOMPARE(::stat(QFile::encodeName(tokens).constData(), &atStart), 0);
        QByteArray startBytes;
        {
            QFile file(tokens);
            QVERIFY(file.open(QIODevice::ReadOnly));
            startBytes = file.readAll();
        }

        for (int a = 0; a < floodAddresses; ++a) {
            const QHostAddress from(QStringLiteral("127.0.5.%1").arg(a + 1));
            for (int r = 0; r < floodRegistrations; ++r) {
                const QByteArray body = largestRegistrationBody(QStringLiteral("flood-%1-%2").arg(a).arg(r));
                QCOMPARE(request(server.port, "POST", saveToken, formHeaders, body, from).status, 200);
            }
        }
        const QByteArray lastBody = "fcm_token=" + last.toUtf8() + "&device_name=Room+4&platform=linux";
        QCOMPARE(request(server.port, "POST", saveToken, formHeaders, lastBody).status, 200);

        const QSet<QString> found = registeredTokens(tokens);
        for (const QString &token : std::as_const(registered))
            QVERIFY2(found.contains(token), qPrintable(token));
        for (const QString &token : std::as_const(gone))
            QVERIFY2(!found.contains(token), qPrintable(token));
        // Every line is whole, and the file at most twice the registrations' bound.
        const QList<QByteArray> lines = fileLines(tokens);
        for (const QByteArray &line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.left(80).constData());
        QVERIFY(QFileInfo(tokens).size() <= 2 * tokensFileLimit);

        struct stat afterwards {};
        QCOMPARE(::stat(QFile::encodeName(tokens).constData(), &afterwards), 0);
        QFile file(tokens);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        if (appended) {
            QCOMPARE(afterwards.st_ino, atStart.st_ino);
            QVERIFY(bytes.startsWith(startBytes));
            if (floodAddresses == 0) // about one record more
                QVERIFY(bytes.size() - startBytes.size() < 200);
        } else {
            // Written anew: one line per registered token.
            QCOMPARE(lines.size(), found.size());
        }

        // Read again, the journal holds what the server held: nothing past the limits,
        // nothing unreadable.
        QCOMPARE(server.stop(SIGTERM), 0);
        ServerProcess again;
        QVERIFY(again.start(serverArguments, dir.filePath(QStringLiteral("again.log"))));
        QVERIFY2(!again.log().contains("lines hold"), again.log().constData());
        QCOMPARE(registeredTokens(tokens), found);
    }

    // A download whose client reads nothing has the server read no further into the file
    // than the socket takes: one block at a time, never the whole file or range.
    void aStalledDownloadReadsOnlyWhatItsSocketTakes()
    {
        // The most a connection's buffers can hold, on this machine.
        QFile wmem(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
        QVERIFY(wmem.open(QIODevice::ReadOnly));
        const qint64 socketBytes = wmem.readAll().simplified().split(' ').value(2).toLongLong();
        QVERIFY(socketBytes > 0);
        const qint64 bound = socketBytes + 1024 * 1024;
        const QString large = _path(QStringLiteral("root/stalled.bin"));
        {
            QFile file(large);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(std::max<qint64>(qint64(64) * 1024 * 1024, 4 * bound)));
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
        const int receiveBuffer = 4096;
        QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(_port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        const QByteArray get = "GET " + upload + "stalled.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        QCOMPARE(::send(fd, get.constData(), size_t(get.size()), MSG_NOSIGNAL), get.size());
        // The answer has begun: a server that reads whole files has read this one.
        pollfd ready{fd, POLLIN, 0};
        QCOMPARE(::poll(&ready, 1, conditionTimeoutMs), 1);
        QTRY_VERIFY_WITH_TIMEOUT(_server.readOffset(large) > 0, conditionTimeoutMs);
        const qint64 offset = _server.readOffset(large);
        QVERIFY2(offset <= bound,
                 qPrintable(QStringLiteral("%1 of %2").arg(offset).arg(QFileInfo(large).size())));
        QVERIFY(QFile::remove(large));
    }

    // Temporary files that replacements of the state files left (a server killed in the
    // middle of one) are removed at the start; other files beside them stay.
    void leftoverTemporaryFilesAreRemovedAtStart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        QTest::newRow("tokens, this version's") << QStringLiteral("tokens.jsonl.tmp-Ab12Cd") << true;
        QTest::newRow("notices, this version's") << QStringLiteral("notices.json.tmp-x9Y8z7") << true;
        QTest::newRow("tokens, an older version's") << QStringLiteral("tokens.jsonl.Q1w2E3") << true;
        QTest::newRow("notices, an older version's") << QStringLiteral("notices.json.abc1ef") << true;
        QTest::newRow("a backup someone made") << QStringLiteral("tokens.jsonl.backup") << false;
        QTest::newRow("another length") << QStringLiteral("tokens.jsonl.tmp-Ab12") << false;
        QTest::newRow("another file's") << QStringLiteral("other.txt.tmp-Ab12Cd") << false;
    }

    void leftoverTemporaryFilesAreRemovedAtStart()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("tokens.jsonl")),
                  registrationLine(QStringLiteral("kept"), QStringLiteral("127.0.0.1")));
        writeFile(dir.filePath(name), registrationLine(QStringLiteral("half"), QStringLiteral("127.0.0.1")));
        ServerProcess server;
        QVERIFY(server.start({QStringLiteral("--root"), _path(QStringLiteral("root")),
                              QStringLiteral("--tokens"), dir.filePath(QStringLiteral("tokens.jsonl")),
                              QStringLiteral("--notices"), dir.filePath(QStringLiteral("notices.json"))},
                             dir.filePath(QStringLiteral("server.log"))));
        QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed);
        QCOMPARE(server.log().contains("temporary file beside"), removed);
        QVERIFY(
            registeredTokens(dir.filePath(QStringLiteral("tokens.jsonl"))).contains(QStringLiteral("kept")));
    }

    // SIGTERM or SIGINT in the middle of registrations (each of the largest kind, the
    // file nearly due for compaction) and a stalled download: the server ends with 0,
    // leaves no temporary file, and its tokens file is whole, with every registration
    // it answered 200.
    void aStopSignalLeavesTheStateFilesWhole_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void aStopSignalLeavesTheStateFilesWhole()
    {
        QFETCH(int, signal);
        QTemporaryDir dir;
        const QString tokens = dir.filePath(QStringLiteral("tokens.jsonl"));
        // Nearly 4 MiB of registrations (of an older file: no client addresses), after
        // nearly as many replaced lines: a few more registrations make room and have the
        // file compacted.
        const QString padding(13000, u'p'); // larger than a new registration
        QByteArray registered;
        int earlier = 0;
        for (; registered.size() < tokensFileLimit - 30 * 1024; ++earlier)
            registered += registrationLine(QStringLiteral("t-%1").arg(earlier), QString(), padding);
        QByteArray replaced;
        for (int i = 0; replaced.size() < registered.size() - 14 * 1024; ++i)
            replaced += registrationLine(QStringLiteral("t-%1").arg(i), QString(), padding);
        writeFile(tokens, replaced + registered);
        ServerProcess server;
        QVERIFY(
            server.start({QStringLiteral("--root"), _path(QStringLiteral("root")), QStringLiteral("--tokens"),
                          tokens, QStringLiteral("--notices"), dir.filePath(QStringLiteral("notices.json"))},
                         dir.filePath(QStringLiteral("server.log"))));
        QVERIFY(!server.log().contains("lines hold"));
        const QString big = _path(QStringLiteral("root/stop-big.bin"));
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(qint64(256) * 1024 * 1024)); // more than the sockets' buffers hold
        }
        const auto removeBig = qScopeGuard([&big] { QFile::remove(big); });
        Crowd stalled; // a download that reads nothing
        QVERIFY(stalled.join("127.0.0.3", server.port, "GET " + upload + "stop-big.bin HTTP/1.1\r\n\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(stalled.closedByServer(), 1, conditionTimeoutMs); // its answer has begun

        // Registrations on 8 connections at once, each from an address of its own; the
        // signal comes once a few are answered.
        struct Registrar {
            std::unique_ptr<QTcpSocket> socket;
            QString token;
            QByteArray received;
        };
        std::vector<Registrar> registrars(8);
        QSet<QString> answered;
        int next = 0;
        const auto startOne = [&](Registrar &registrar) {
            const int number = next++;
            registrar.socket = std::make_unique<QTcpSocket>();
            registrar.received.clear();
            registrar.token = largestToken(QStringLiteral("stop-%1").arg(number));
            registrar.socket->bind(
                QHostAddress(QStringLiteral("127.0.%1.%2").arg(6 + number / 250).arg(1 + number % 250)));
            registrar.socket->connectToHost(QStringLiteral("127.0.0.1"), server.port);
            const QByteArray body = largestRegistrationBody(QStringLiteral("stop-%1").arg(number));
            registrar.socket->write("POST " + saveToken + " HTTP/1.1\r\nHost: x\r\n" + formHeaders +
                                    "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        for (Registrar &registrar : registrars)
            startOne(registrar);
        bool signalled = false;
        QElapsedTimer waiting;
        waiting.start();
        for (bool busy = true; busy && waiting.elapsed() < conditionTimeoutMs;) {
            busy = !signalled;
            for (Registrar &registrar : registrars) {
                if (!registrar.socket)
                    continue;
                registrar.socket->waitForReadyRead(5);
                registrar.received += registrar.socket->readAll();
                if (registrar.socket->state() != QAbstractSocket::UnconnectedState) {
                    busy = true;
                    continue;
                }
                if (registrar.received.startsWith("HTTP/1.1 200 "))
                    answered.insert(registrar.token);
                if (signalled)
                    registrar.socket.reset();
                else
                    startOne(registrar);
            }
            if (!signalled && answered.size() >= 3) {
                signalled = true;
                ::kill(pid_t(server.process.processId()), signal);
            }
        }
        QVERIFY(signalled);
        QVERIFY(server.process.waitForFinished(conditionTimeoutMs));
        QCOMPARE(server.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process.exitCode(), 0);

        const QStringList left =
            QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        QCOMPARE(left, (QStringList{QStringLiteral("notice-key.pem"), QStringLiteral("server.log"),
                                    QStringLiteral("tokens.jsonl")}));
        for (const QByteArray &line : fileLines(tokens))
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.left(80).constData());
        const QSet<QString> found = registeredTokens(tokens);
        for (const QString &token : std::as_const(answered))
            QVERIFY2(found.contains(token), qPrintable(token.left(10)));
        // The earlier ones are there, but for those that made room (one for each
        // registration, at most).
        QVERIFY(found.size() >= earlier);
        QVERIFY(server.log().contains(signal == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping"));
    }

    // Without --tokens, the tokens file lives in the server's state folder, never in
    // the folder it was started from.
    void keepsTokensInItsStateFolder_data()
    {
        QTest::addColumn<QStringList>("environment"); // DIR stands for the test's folder
        QTest::addColumn<QString>("expected");
        // Two rules in one row: the first folder of the colon-separated list is used, and it wins
        // over XDG_STATE_HOME, which is set as well.
        QTest::newRow("systemd's state directory")
            << QStringList{QStringLiteral("STATE_DIRECTORY=DIR/state:DIR/other"),
                           QStringLiteral("XDG_STATE_HOME=DIR/xdg")}
            << QStringLiteral("state/tokens.jsonl");
        QTest::newRow("XDG state home") << QStringList{QStringLiteral("XDG_STATE_HOME=DIR/xdg")}
                                        << QStringLiteral("xdg/brimble-education/tokens.jsonl");
        QTest::newRow("home") << QStringList{}
                              << QStringLiteral("home/.local/state/brimble-education/tokens.jsonl");
    }

    void keepsTokensInItsStateFolder()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("started-here"))));
        QProcessEnvironment settings = QProcessEnvironment::systemEnvironment();
        // Values from the machine that runs the tests would otherwise decide the outcome of the
        // rows that leave them out. HOME is replaced for the same reason, which also keeps the
        // real home folder untouched.
        settings.remove(QStringLiteral("STATE_DIRECTORY"));
        settings.remove(QStringLiteral("XDG_STATE_HOME"));
        settings.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        // Splits at the first "=" only and keeps any later one in the value. DIR is replaced
        // wherever it occurs, so both folders of a list get the test's path.
        for (const QString &setting : environment)
            settings.insert(setting.section(u'=', 0, 0),
                            setting.section(u'=', 1).replace(QStringLiteral("DIR"), dir.path()));
        ServerProcess server;
        QVERIFY(server.start({QStringLiteral("--root"), _path(QStringLiteral("root"))},
                             dir.filePath(QStringLiteral("server.log")), settings,
                             dir.filePath(QStringLiteral("started-here"))));
        QCOMPARE(
            request(server.port, "POST", saveToken, formHeaders, "fcm_token=a-token-for-the-state-folder")
                .status,
            200);
        // A file written anywhere else would read as an empty list here, so this checks the place
        // as well as the record.
        QCOMPARE(readRegistrations(dir.filePath(expected)).size(), 1);
        // The folder was made for it, private.
        QCOMPARE(QFileInfo(QFileInfo(dir.filePath(expected)).path()).permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
                 QFileDevice::Permissions());
        // The folder the server was started from must still be empty after a registration.
        QCOMPARE(QDir(dir.filePath(QStringLiteral("started-here")))
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }
};

// Supplies main() with an application object that needs no display, so the tests also run on a
// machine without one.
QTEST_GUILESS_MAIN(TestContentServer)
#include "tst_content_server.moc"
