#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "base/AppConfig.h"
#include "preferences/FilePreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>
#include <zip.h>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brimble;
using test::HttpReply;
using namespace std::chrono_literals;
using Tree = QMap<QString, QByteArray>;

namespace {

const QString kManifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
const QString kUploadFolder = QStringLiteral("/resource/brimbleeduction/assets/upload/");
// How adults are told when the stored manifest was saved.
const QString kDatePattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\S+");

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QString out;
    QString err;
};

// Starts brimble-packs; finish() waits for it without blocking this thread's event
// loop, which serves the test server it talks to.
std::unique_ptr<QProcess> startPacks(const QStringList &arguments,
                                     const QMap<QString, QString> &environment = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRIMBLE_CONTENT_SERVER"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(BRIMBLE_PACKS_PROGRAM), arguments);
    if (!process->waitForStarted())
        qFatal("cannot start brimble-packs");
    return process;
}

Run finish(QProcess &process)
{
    test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    return {process.exitCode(), process.exitStatus(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run runPacks(const QStringList &arguments, const QMap<QString, QString> &environment = {})
{
    return finish(*startPacks(arguments, environment));
}

// A server certificate made for this run (openssl), self-signed.
struct TestCertificate {
    QByteArray certificate;
    QByteArray key;
};

TestCertificate makeCertificate(const QString &folder, const QString &commonName, const QString &altNames)
{
    const QString key = folder + QStringLiteral("/key.pem");
    const QString certificate = folder + QStringLiteral("/certificate.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=" + commonName, "-addext",
                   "subjectAltName=" + altNames});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        qFatal("openssl cannot make a certificate: %s", openssl.readAllStandardError().constData());
    QFile keyFile(key);
    QFile certificateFile(certificate);
    if (!keyFile.open(QIODevice::ReadOnly) || !certificateFile.open(QIODevice::ReadOnly))
        qFatal("cannot read the certificate openssl made");
    return {certificateFile.readAll(), keyFile.readAll()};
}

// A TLS server on loopback with the given certificate; the handshake is all it serves.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate &made)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(made.certificate, QSsl::Pem));
        configuration.setPrivateKey(QSslKey(made.key, QSsl::Ec, QSsl::Pem));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(configuration);
        if (!_server.listen(QHostAddress::LocalHost))
            qFatal("cannot listen for TLS");
    }
    quint16 port() const { return _server.serverPort(); }

private:
    QSslServer _server;
};

// A loopback port where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        qFatal("cannot find a free port");
    return probe.serverPort();
}

// The warnings of brimble.packs while it lives: what the app tells an adult at a terminal.
class PackLog {
public:
    PackLog()
    {
        _lines = &_collected;
        _previous = qInstallMessageHandler(&PackLog::collect);
    }
    ~PackLog()
    {
        qInstallMessageHandler(_previous);
        _lines = nullptr;
    }
    const QStringList &lines() const { return _collected; }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (_lines && type == QtWarningMsg && qstrcmp(context.category, "brimble.packs") == 0)
            _lines->append(message);
    }
    static inline QStringList *_lines = nullptr;
    QtMessageHandler _previous = nullptr;
    QStringList _collected;
};

// Whether this process (and what it starts) sees only its own loopback network, so that
// a name lookup cannot leave the machine. Set up in main, before any thread exists.
bool gNetworkIsolated = false;

void isolateNetwork()
{
    const int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0 || ::unshare(CLONE_NEWNET) != 0) {
        if (original >= 0)
            ::close(original);
        return;
    }
    // A new network namespace has its loopback interface down.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = false;
    if (socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    }
    if (socket >= 0)
        ::close(socket);
    if (up)
        gNetworkIsolated = true;
    else
        ::setns(original, CLONE_NEWNET); // the tests still need a loopback
    ::close(original);
}

// Quotes an argument for sh.
QString shellQuoted(const QString &argument)
{
    QString quoted = argument;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// brimble-packs on a terminal (script(1) gives it one), as a person runs it.
Run runPacksOnTerminal(const QStringList &arguments, const QMap<QString, QString> &environment = {})
{
    QStringList command{shellQuoted(QStringLiteral(BRIMBLE_PACKS_PROGRAM))};
    for (const QString &argument : arguments)
        command.append(shellQuoted(argument));
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRIMBLE_CONTENT_SERVER"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
    process->start(QStringLiteral("script"),
                   {QStringLiteral("-qefc"), command.join(u' '), QStringLiteral("/dev/null")});
    if (!process->waitForStarted())
        qFatal("cannot start script");
    return finish(*process);
}

// Pack sources on disk, as content authors keep them.
struct Sources {
    QTemporaryDir dir;
    QString path = dir.path() + QStringLiteral("/source");

    void add(const QString &packId, const Tree &files)
    {
        for (auto it = files.begin(); it != files.end(); ++it) {
            const QString file = path + u'/' + packId + u'/' + it.key();
            if (it.value().startsWith("->")) {
                QDir().mkpath(QFileInfo(file).path());
                QFile::link(QString::fromUtf8(it.value().mid(2)), file);
            } else {
                test::writeFile(file, it.value());
            }
        }
    }
    void list(const QByteArray &packsJson)
    {
        test::writeFile(path + QStringLiteral("/packs.json"), packsJson);
    }
};

// Serves every file of a built output folder where the manifest lies on the server.
void serveFolder(test::TestHttpServer &server, const QString &folder)
{
    for (const QString &name : test::listNames(folder)) {
        QFile file(folder + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            server.route("GET", kUploadFolder + name, HttpReply::ok(file.readAll()));
    }
}

QString contentDirectory()
{
    return appSupportDirectory() + QStringLiteral("/brimble_content");
}

const Tree kShared = {{"index.html", "shared"}, {"bg.gif", "GIF89a\x01\x02"}, {"home.mp3", "ID3 sound"}};
const Tree kSongsV1 = {{"index.html", "songs one"}, {"old.txt", "only in one"}, {"sub/a.txt", "a"}};
const Tree kSongsV2 = {{"index.html", "songs two"}, {"new.txt", "only in two"}, {"sub/a.txt", "a2"}};

} // namespace

class TestBrimblePacks : public QObject {
    Q_OBJECT
private slots:
    void helpDocumentsEverything()
    {
        const Run run = runPacks({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        for (const char *topic :
             {"ensure PACK_ID...", "status", "build SOURCE_DIR OUT_DIR", "--server URL",
              "verify [PACK_ID...]", "repair [PACK_ID...]", "remove PACK_ID...", "mirror [PACK_ID...] DIR",
              "--force", "file:///", "--porcelain", "BRIMBLE_CONTENT_SERVER", "packs.json",
              "ready<TAB>PACK_ID", "stays in use", "waiting for another install"})
            QVERIFY2(run.out.contains(QString::fromLatin1(topic)), topic);
    }

    void usageErrorsExitWithTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no command") << QStringList();
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("ensure without packs") << QStringList{"ensure"};
        QTest::newRow("status with an argument") << QStringList{"status", "songs"};
        QTest::newRow("build without OUT_DIR") << QStringList{"build", "src"};
        QTest::newRow("unknown option") << QStringList{"--bogus", "status"};
        QTest::newRow("server not http") << QStringList{"--server", "ftp://127.0.0.1", "status"};
        QTest::newRow("mirror without DIR") << QStringList{"mirror"};
        QTest::newRow("remove without packs") << QStringList{"remove"};
        QTest::newRow("--force without remove") << QStringList{"--force", "verify"};
        QTest::newRow("plain http off this machine")
            << QStringList{"--server", "http://content.example.org", "status"};
    }

    void usageErrorsExitWithTwo()
    {
        QFETCH(QStringList, arguments);
        test::IsolatedHome home;
        const Run run = runPacks(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith(QStringLiteral("brimble-packs: ")), qPrintable(run.err));
    }

    void buildsPacksThatInstallLikeTheAppInstallsThem()
    {
        test::IsolatedHome home;
        Sources sources;
        sources.add(QStringLiteral("shared_assets"), kShared);
        sources.add(QStringLiteral("songs"),
                    {{"index.html", "songs"}, {"sub/b.txt", "b"}, {"link.txt", "->sub/b.txt"}});
        sources.list(R"({"packs": {"shared_assets": {"version": 1, "entry": "shared_assets/index.html"},
                                   "songs": {"version": 3, "dependencies": ["shared_assets"]}}})");
        const QString out = sources.dir.path() + QStringLiteral("/out");
        const Run build = runPacks({QStringLiteral("build"), sources.path, out});
        QCOMPARE(build.exitCode, 0);
        QVERIFY(build.out.contains(QStringLiteral("built\tsongs\t3\tsongs-3.zip\t")));

        test::TestHttpServer server;
        serveFolder(server, out);
        const Run run = runPacks({QStringLiteral("--server"), server.baseAddress(), QStringLiteral("ensure"),
                                  QStringLiteral("songs")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString()); // every line ends with a line break
        QCOMPARE(lines.takeLast(),
                 QStringLiteral("ready\tsongs\t") + contentDirectory() + QStringLiteral("/songs/index.html"));
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{QStringLiteral("songs\t0.9600\t") + text(packtext::kVerifying),
                              QStringLiteral("songs\t0.9800\t") + text(packtext::kPreparing),
                              QStringLiteral("songs\t1.0000\t") + text(packtext::kReady)}));
        QVERIFY(lines.first().startsWith(QStringLiteral("shared_assets\t")));
        const QRegularExpression progressLine(
            QStringLiteral("^(shared_assets|songs)\t[01]\\.\\d{4}\t[^\t]+$"));
        const QString downloading = text(packtext::kDownloading) + QStringLiteral("\\n");
        int downloadLines = 0;
        for (const QString &line : lines) {
            QVERIFY2(progressLine.match(line).hasMatch(), qPrintable(line));
            if (line.contains(downloading)) {
                ++downloadLines;
                QVERIFY2(line.contains(QStringLiteral(" KB / ")), qPrintable(line));
            }
        }
        QVERIFY(downloadLines >= 2);

        // The app, on the same folders, finds the packs current.
        FilePreferencesStore store;
        AssetPackManager manager(store, appSupportDirectory(), server.url(kManifestPath));
        const AssetPackManifest manifest = test::run(manager.loadManifest());
        QVERIFY(
            test::run(manager.isCurrent(QStringLiteral("songs"), *manifest.find(QStringLiteral("songs")))));
        QVERIFY(test::run(manager.isCurrent(QStringLiteral("shared_assets"),
                                            *manifest.find(QStringLiteral("shared_assets")))));
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")),
                 (Tree{{"index.html", "songs"}, {"sub/b.txt", "b"}, {"link.txt", "-> sub/b.txt"}}));

        const Run status = runPacks({QStringLiteral("--porcelain"), QStringLiteral("status")},
                                    {{QStringLiteral("BRIMBLE_CONTENT_SERVER"), server.baseAddress()}});
        QCOMPARE(status.exitCode, 0);
        const QStringList statusLines = status.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(statusLines.size(), 3);
        QVERIFY2(statusLines[0].startsWith(QStringLiteral("shared_assets\t1\t1\tyes\t")),
                 qPrintable(status.out));
        QVERIFY2(statusLines[1].startsWith(QStringLiteral("songs\t3\t3\tyes\t")), qPrintable(status.out));
        const qint64 sharedSize = statusLines[0].section(u'\t', 4).toLongLong();
        const qint64 songsSize = statusLines[1].section(u'\t', 4).toLongLong();
        QVERIFY(sharedSize > 0 && songsSize > 0);
        QCOMPARE(statusLines[2], QStringLiteral("total\t\t\t\t%1").arg(sharedSize + songsSize));
    }

    // A publisher's key, a signed publication, and what a machine that trusts the key
    // makes of it and of an older or changed one.
    void signedPublication()
    {
        test::IsolatedHome home;
        QTemporaryDir work;
        const QString key = work.path() + QStringLiteral("/publisher.pem");
        const Run keygen = runPacks({QStringLiteral("--porcelain"), QStringLiteral("keygen"), key});
        QCOMPARE(keygen.exitCode, 0);
        QVERIFY(keygen.out.startsWith(QStringLiteral("public-key\t")));
        const QString publicKey = keygen.out.section(u'\t', 1).trimmed();
        QCOMPARE(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(key).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QFile keyFile(key);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray pem = keyFile.readAll();
        keyFile.close();
        QVERIFY(pem.contains("PRIVATE KEY"));
        const QByteArray secret = pem.split('\n').value(1);
        // Never overwritten, and the private key is never shown.
        const Run again = runPacks({QStringLiteral("keygen"), key});
        QCOMPARE(again.exitCode, 1);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QCOMPARE(keyFile.readAll(), pem);
        const Run shown = runPacks({QStringLiteral("--porcelain"), QStringLiteral("public-key"), key});
        QCOMPARE(shown.out, keygen.out);
        for (const Run &run : {keygen, again, shown})
            QVERIFY(!run.out.toLatin1().contains(secret) && !run.err.toLatin1().contains(secret));

        Sources sources;
        sources.add(QStringLiteral("shared_assets"), kShared);
        sources.list(R"({"packs": {"shared_assets": {"version": 1}}})");
        const auto publish = [&](qint64 serial) {
            const QString out = work.path() + QStringLiteral("/out-%1").arg(serial);
            const Run build =
                runPacks({QStringLiteral("build"), QStringLiteral("--sign"), key, QStringLiteral("--serial"),
                          QString::number(serial), sources.path, out});
            if (build.exitCode != 0)
                qWarning() << build.err;
            return out;
        };
        const QString out7 = publish(7);
        const QMap<QString, QString> trusting{{QStringLiteral("BRIMBLE_PUBLISHER_KEYS"), publicKey}};
        const Run verified =
            runPacks({QStringLiteral("--porcelain"), QStringLiteral("verify-manifest"), out7}, trusting);
        QCOMPARE(verified.exitCode, 0);
        QCOMPARE(verified.out, QStringLiteral("ok\t%1\t7\n").arg(publicKey.left(8)));

        test::TestHttpServer server;
        serveFolder(server, out7);
        const QStringList onServer = {QStringLiteral("--server"), server.baseAddress(),
                                      QStringLiteral("--porcelain")};
        QCOMPARE(runPacks(onServer + QStringList{QStringLiteral("ensure"), QStringLiteral("shared_assets")},
                          trusting)
                     .exitCode,
                 0);
        const QString signedLine = QStringLiteral("manifest\tsigned\t%1\t7\n").arg(publicKey.left(8));
        QVERIFY(
            runPacks(onServer + QStringList{QStringLiteral("status")}, trusting).out.startsWith(signedLine));

        // An older publication on the same road: refused and named; the stored one serves.
        serveFolder(server, publish(6));
        const Run rolledBack = runPacks(onServer + QStringList{QStringLiteral("status")}, trusting);
        QCOMPARE(rolledBack.exitCode, 0);
        QVERIFY(rolledBack.out.startsWith(signedLine));
        QVERIFY2(rolledBack.err.contains(QStringLiteral("serial 6 is older than the stored 7")),
                 qPrintable(rolledBack.err));

        // A manifest changed after signing does not verify.
        QFile manifest(out7 + QStringLiteral("/manifest.json"));
        QVERIFY(manifest.open(QIODevice::Append));
        manifest.write(" ");
        manifest.close();
        const Run changed = runPacks({QStringLiteral("verify-manifest"), out7}, trusting);
        QCOMPARE(changed.exitCode, 1);
        QVERIFY2(changed.err.contains(QStringLiteral("signature does not verify")), qPrintable(changed.err));
    }

    // The preferences file (stored manifest, installed versions) is damaged, and an older
    // signed publication is served: the cause is on stderr, the damaged file is kept
    // aside, and no pack goes back a version.
    void damagedPreferencesTakeNoPackBack_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("cause");
        QTest::newRow("cut in half") << QStringLiteral("half") << QStringLiteral("it is not JSON: ");
        QTest::newRow("garbage") << QStringLiteral("\x01\x02 not preferences \xff")
                                 << QStringLiteral("it is not JSON: ");
        QTest::newRow("a JSON array") << QStringLiteral("[{\"asset_pack_version_songs\": 2}]")
                                      << QStringLiteral("it holds a JSON array, not an object");
        QTest::newRow("an empty file") << QString() << QStringLiteral("it is empty");
    }
    void damagedPreferencesTakeNoPackBack()
    {
        QFETCH(QString, damage);
        QFETCH(QString, cause);
        test::IsolatedHome home;
        QTemporaryDir work;
        const QString key = work.path() + QStringLiteral("/publisher.pem");
        const Run keygen = runPacks({QStringLiteral("--porcelain"), QStringLiteral("keygen"), key});
        QCOMPARE(keygen.exitCode, 0);
        const QMap<QString, QString> trusting{
            {QStringLiteral("BRIMBLE_PUBLISHER_KEYS"), keygen.out.section(u'\t', 1).trimmed()}};
        Sources sources;
        const auto publish = [&](qint64 version, const Tree &files) {
            sources.add(QStringLiteral("songs"), files);
            sources.list(QStringLiteral("{\"packs\": {\"songs\": {\"version\": %1}}}").arg(version).toUtf8());
            const QString out = work.path() + QStringLiteral("/out-%1").arg(version);
            const Run build =
                runPacks({QStringLiteral("build"), QStringLiteral("--sign"), key, QStringLiteral("--serial"),
                          QString::number(version + 5), sources.path, out});
            if (build.exitCode != 0)
                qWarning() << build.err;
            return out;
        };
        const QString out1 = publish(1, kSongsV1); // serial 6
        const QString out2 = publish(2, kSongsV2); // serial 7
        test::TestHttpServer server;
        serveFolder(server, out2);
        const QStringList ensureSongs{QStringLiteral("--server"), server.baseAddress(),
                                      QStringLiteral("--porcelain"), QStringLiteral("ensure"),
                                      QStringLiteral("songs")};
        QCOMPARE(runPacks(ensureSongs, trusting).exitCode, 0);
        const QString songs = contentDirectory() + QStringLiteral("/songs/index.html");
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")).value("index.html"),
                 "songs two");

        const QString preferences = appConfigDirectory() + QStringLiteral("/preferences.json");
        QFile file(preferences);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();
        QVERIFY(whole.contains("asset_pack_version_songs"));
        const QByteArray damaged = damage == u"half" ? whole.left(whole.size() / 2) : damage.toLatin1();
        test::writeFile(preferences, damaged);

        // The older publication, validly signed, on the same road.
        serveFolder(server, out1);
        const Run older = runPacks(ensureSongs, trusting);
        QCOMPARE(older.exitCode, 1);
        const QRegularExpression said(
            QStringLiteral(
                "brimble\\.preferences: The preferences file %1 is damaged \\(%2.*\\); it is kept as "
                "(%1\\.damaged-\\d{8}-\\d{6}), and the preferences start again empty\n")
                .arg(QRegularExpression::escape(preferences), QRegularExpression::escape(cause)));
        const QRegularExpressionMatch match = said.match(older.err);
        QVERIFY2(match.hasMatch(), qPrintable(older.err));
        QVERIFY2(older.err.contains(
                     QStringLiteral("serial 6 is older than 7, the newest this machine has accepted")),
                 qPrintable(older.err));
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")).value("index.html"),
                 "songs two");
        const QString kept = match.captured(1);
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), damaged);
        keptFile.close();

        // Once the publisher's newest is served again, the pack is ready in that version;
        // the kept file stays as it was.
        serveFolder(server, out2);
        const Run again = runPacks(ensureSongs, trusting);
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.out.endsWith(QStringLiteral("ready\tsongs\t%1\n").arg(songs)), qPrintable(again.out));
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")).value("index.html"),
                 "songs two");
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), damaged);
    }

    // The manifest is fetched but the preferences are locked by another program for too
    // long: that is said, not that the server could not be reached.
    void aHeldPreferencesLockIsNamed()
    {
        test::IsolatedHome home;
        test::TestHttpServer server;
        const auto serve = [&](qint64 version) {
            const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV1);
            server.route("GET", kManifestPath,
                         HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                              version,
                                                              QStringLiteral("songs.zip"),
                                                              test::sha256Hex(archive),
                                                              0,
                                                              QStringLiteral("songs/index.html"),
                                                              {}}})));
            server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(archive));
        };
        serve(1);
        QCOMPARE(runPacks({"--server", server.baseAddress(), "ensure", "songs"}).exitCode, 0);
        serve(2);
        const QString preferences = appConfigDirectory() + QStringLiteral("/preferences.json");
        const int held =
            ::open(QFile::encodeName(preferences + QStringLiteral(".lock")).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);
        const Run status = runPacks({"--server", server.baseAddress(), "--porcelain", "status"});
        ::close(held);
        QCOMPARE(status.exitCode, 0);
        const QRegularExpression note(
            QStringLiteral(
                "^brimble-packs: the manifest could not be stored on this machine \\(the preferences "
                "file %1 could not be written: another program \\(the app or brimble-packs\\) has "
                "held its lock %1\\.lock for more than 5 s\\); showing the stored manifest from ")
                .arg(QRegularExpression::escape(preferences)) +
            kDatePattern + QStringLiteral("\n$"));
        QVERIFY2(note.match(status.err).hasMatch(), qPrintable(status.err));
        QVERIFY2(status.out.startsWith(QStringLiteral("songs\t1\t1\tyes\t")), qPrintable(status.out));
    }

    void buildIsDeterministic()
    {
        Sources sources;
        sources.add(QStringLiteral("shared_assets"), kShared);
        sources.add(QStringLiteral("songs"), {{"index.html", QByteArray(5000, 's')},
                                              {"z/last.txt", "z"},
                                              {"A.txt", "upper"},
                                              {"clip.mp4", QByteArray(5000, 'v')},
                                              {"a.txt", "a"}});
        sources.list(
            R"({"packs": {"songs": {"version": 7, "entry": "songs/index.html", "dependencies": ["shared_assets"]},
                                   "shared_assets": {"version": 2}}})");
        const QString first = sources.dir.path() + QStringLiteral("/first");
        const QString second = sources.dir.path() + QStringLiteral("/second");
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, first}).exitCode, 0);
        // Other times on the files: the archives must not change.
        for (const QString &name : {QStringLiteral("songs/a.txt"), QStringLiteral("shared_assets/bg.gif")}) {
            QFile file(sources.path + u'/' + name);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addYears(-3),
                                     QFileDevice::FileModificationTime));
        }
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, second}).exitCode, 0);
        QCOMPARE(test::listNames(first),
                 (QStringList{"manifest.json", "shared_assets-2.zip", "songs-7.zip"}));
        QCOMPARE(test::readTree(first), test::readTree(second));

        QFile manifestFile(first + QStringLiteral("/manifest.json"));
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        const auto manifest = nlohmann::ordered_json::parse(manifestFile.readAll().toStdString());
        QVERIFY(manifest["packs"].begin().key() == "songs"); // the order of packs.json
        const auto &songs = manifest["packs"]["songs"];
        const QByteArray archive = test::readTree(first).value(QStringLiteral("songs-7.zip"));
        QVERIFY(songs["url"] == "songs-7.zip");
        QVERIFY(songs["sha256"] == test::sha256Hex(archive).toStdString());
        QVERIFY(songs["size"] == archive.size());
        QVERIFY(songs["version"] == 7);
        QVERIFY(songs["entry"] == "songs/index.html");
        QVERIFY(songs["dependencies"] == nlohmann::ordered_json::array({"shared_assets"}));
        QVERIFY(manifest["packs"]["shared_assets"]["entry"] == "shared_assets/index.html");

        // Sorted names inside the pack's folder; media stored, the rest compressed.
        int error = 0;
        zip_t *zip = zip_open(QFile::encodeName(first + QStringLiteral("/songs-7.zip")).constData(),
                              ZIP_RDONLY, &error);
        QVERIFY(zip);
        QStringList names;
        QList<int> methods;
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
            zip_stat_t stat;
            zip_stat_index(zip, zip_uint64_t(i), 0, &stat);
            names.append(QString::fromUtf8(stat.name));
            methods.append(stat.comp_method);
        }
        zip_discard(zip);
        QCOMPARE(names, (QStringList{"songs/A.txt", "songs/a.txt", "songs/clip.mp4", "songs/index.html",
                                     "songs/z/last.txt"}));
        QCOMPARE(methods[2], ZIP_CM_STORE);
        QCOMPARE(methods[3], ZIP_CM_DEFLATE);
    }

    void buildRejectsBadSources_data()
    {
        QTest::addColumn<QByteArray>("packsJson");
        QTest::addColumn<QString>("clue");
        QTest::newRow("no packs.json") << QByteArray() << "packs.json";
        QTest::newRow("not JSON") << QByteArray("{") << "not valid JSON";
        QTest::newRow("version missing") << QByteArray(R"({"packs":{"songs":{}}})") << "version";
        QTest::newRow("version negative") << QByteArray(R"({"packs":{"songs":{"version":-1}}})") << "version";
        QTest::newRow("entry not in the pack")
            << QByteArray(R"({"packs":{"songs":{"version":1,"entry":"x.html"}}})") << "entry";
        QTest::newRow("entry file missing")
            << QByteArray(R"({"packs":{"songs":{"version":1,"entry":"songs/missing.html"}}})") << "entry";
        QTest::newRow("folder missing")
            << QByteArray(R"({"packs":{"stories":{"version":1}}})") << "no folder";
        QTest::newRow("unknown dependency")
            << QByteArray(R"({"packs":{"songs":{"version":1,"dependencies":["ghost"]}}})") << "ghost";
        QTest::newRow("dependency cycle")
            << QByteArray(R"({"packs":{"songs":{"version":1,"dependencies":["songs"]}}})") << "circle";
        QTest::newRow("pack id that is no folder name")
            << QByteArray(R"({"packs":{"../songs":{"version":1}}})") << "pack id";
        QTest::newRow("link leading out of the pack")
            << QByteArray(R"({"packs":{"linked":{"version":1}}})") << "leads out";
    }

    void buildRejectsBadSources()
    {
        QFETCH(QByteArray, packsJson);
        QFETCH(QString, clue);
        Sources sources;
        sources.add(QStringLiteral("songs"), {{"index.html", "s"}});
        sources.add(QStringLiteral("linked"), {{"index.html", "l"}, {"escape", "->../songs/index.html"}});
        if (!packsJson.isEmpty())
            sources.list(packsJson);
        const Run run =
            runPacks({QStringLiteral("build"), sources.path, sources.dir.path() + QStringLiteral("/out")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(clue), qPrintable(run.err));
    }

    void failuresExitWithTheirMessage_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown pack") << "unknown"
                                      << "Unknown asset pack: nope\n";
        QTest::newRow("digest mismatch") << "digest"
                                         << text(packtext::kDigestMismatch) +
                                                QStringLiteral("\nbrimble-packs: the archive of songs from ");
        QTest::newRow("manifest unavailable")
            << "no manifest"
            << text(packtext::kCheckConnection) +
                   QStringLiteral("\nbrimble-packs: the manifest could not be fetched: HTTP 404 at ");
        QTest::newRow("connection refused") << "refused"
                                            << "brimble-packs: ";
    }

    void failuresExitWithTheirMessage()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV1);
        test::PackRecord record{QStringLiteral("songs"),
                                1,
                                QStringLiteral("songs.zip"),
                                test::sha256Hex(archive),
                                0,
                                QStringLiteral("songs/index.html"),
                                {}};
        if (situation == "digest")
            record.sha256 = test::sha256Hex("other");
        if (situation == "refused")
            record.url = QStringLiteral("http://127.0.0.1:1/songs.zip");
        if (situation != "no manifest")
            server.route("GET", kManifestPath, HttpReply::json(test::manifestJson({record})));
        server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(archive));
        const Run run = runPacks({QStringLiteral("--server"), server.baseAddress(), QStringLiteral("ensure"),
                                  situation == "unknown" ? QStringLiteral("nope") : QStringLiteral("songs")});
        QCOMPARE(run.exitCode, 1);
        if (error.endsWith(u'\n'))
            QCOMPARE(run.err, error);
        else
            QVERIFY2(run.err.startsWith(error) && run.err.size() > error.size() + 5, qPrintable(run.err));
        QVERIFY(!run.out.contains(QStringLiteral("ready\t")));
    }

    // An install stopped abruptly at each of its steps (as by a power cut or a killed
    // app): the installed tree is always whole, and the next ensure repairs the rest.
    void interruptions_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QStringList>("leftovers");
        QTest::addColumn<bool>("downloadsAgain");
        QTest::addColumn<QStringList>("leftoversAfter");
        // Until its digest is checked, a part file keeps the record that lets it continue.
        const QStringList receiving{"songs-2-staging", "songs-2.zip.part", "songs-2.zip.part.json"};
        const QStringList work{"songs-2-staging", "songs-2.zip.part"};
        for (const char *step : {"receiving", "downloaded"})
            QTest::newRow(step) << step << kSongsV1 << qint64(1) << receiving << true << QStringList();
        for (const char *step : {"verified", "extracted", "unpacked"})
            QTest::newRow(step) << step << kSongsV1 << qint64(1) << work << true << QStringList();
        QTest::newRow("old-moved") << "old-moved" << Tree() << qint64(1)
                                   << QStringList{"songs-2-staging", "songs-2.zip.part", "songs-old"} << true
                                   << QStringList();
        QTest::newRow("swapped") << "swapped" << kSongsV2 << qint64(1) << work << true << QStringList();
        QTest::newRow("recorded") << "recorded" << kSongsV2 << qint64(2) << work << false << QStringList();
    }

    void interruptions()
    {
#ifndef BRIMBLE_TEST_HOOKS
        QSKIP("built without test hooks (BRIMBLE_TEST_HOOKS=OFF)");
#endif
        QFETCH(QString, step);
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray first = test::packArchive(QStringLiteral("songs"), kSongsV1);
        const QByteArray second = test::packArchive(QStringLiteral("songs"), kSongsV2);
        const auto serve = [&](qint64 version, const QByteArray &archive) {
            const QString name = QStringLiteral("songs-%1.zip").arg(version);
            server.route("GET", kManifestPath,
                         HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                              version,
                                                              name,
                                                              test::sha256Hex(archive),
                                                              0,
                                                              QStringLiteral("songs/index.html"),
                                                              {}}})));
            HttpReply reply = HttpReply::ok(archive);
            reply.pieceSize = archive.size() / 4 + 1; // so that a step exists while receiving
            reply.pieceDelay = 20ms;
            server.route("GET", kUploadFolder + name, reply);
        };
        const QString downloads = contentDirectory() + QStringLiteral("/.downloads");
        const QString archivePath = kUploadFolder + QStringLiteral("songs-2.zip");
        FilePreferencesStore store;
        {
            serve(1, first);
            AssetPackManager manager(store, appSupportDirectory(), server.url(kManifestPath));
            test::run(manager.ensurePack(QStringLiteral("songs"), {}));
        }

        serve(2, second);
        const Run run = runPacks({QStringLiteral("--server"), server.baseAddress(), QStringLiteral("ensure"),
                                  QStringLiteral("songs")},
                                 {{QStringLiteral("BRIMBLE_TEST_KILL_AT"), step}});
        QCOMPARE(run.exitStatus, QProcess::CrashExit);
        QTEST(test::readTree(contentDirectory() + QStringLiteral("/songs")), "tree");
        QTEST(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))).value_or(-1), "version");
        QTEST(test::listNames(downloads), "leftovers");

        // The next run.
        const int requestsBefore = server.count("GET", archivePath);
        AssetPackManager manager(store, appSupportDirectory(), server.url(kManifestPath));
        test::run(manager.ensurePack(QStringLiteral("songs"), {}));
        QTEST(server.count("GET", archivePath) > requestsBefore, "downloadsAgain");
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")), kSongsV2);
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))),
                 std::optional<qint64>(2));
        QTEST(test::listNames(downloads), "leftoversAfter");
    }

    // A classroom without network: mirror where there is internet, then install from the
    // folder with the server gone, by either spelling of its address.
    void mirrorThenEnsureFromTheFolder_data()
    {
        QTest::addColumn<bool>("asFileUrl");
        QTest::newRow("plain path") << false;
        QTest::newRow("file URL") << true;
    }

    void mirrorThenEnsureFromTheFolder()
    {
        QFETCH(bool, asFileUrl);
        test::IsolatedHome home;
        Sources sources;
        sources.add(QStringLiteral("shared_assets"), kShared);
        sources.add(QStringLiteral("songs"), kSongsV1);
        sources.add(QStringLiteral("stories"), {{"index.html", "stories"}});
        sources.list(R"({"packs": {"shared_assets": {"version": 1},
                                   "songs": {"version": 1, "dependencies": ["shared_assets"]},
                                   "stories": {"version": 4}}})");
        const QString built = sources.dir.path() + QStringLiteral("/built");
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, built}).exitCode, 0);
        const QString mirror = sources.dir.path() + QStringLiteral("/stick/brimble");
        const QString upload = mirror + QStringLiteral("/resource/brimbleeduction/assets/upload");
        {
            test::TestHttpServer server;
            serveFolder(server, built);
            const Run run = runPacks({QStringLiteral("--server"), server.baseAddress(),
                                      QStringLiteral("mirror"), QStringLiteral("songs"), mirror});
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.endsWith(QStringLiteral("mirrored\tshared_assets\t1\tfetched\n"
                                                     "mirrored\tsongs\t1\tfetched\n")),
                     qPrintable(run.out + run.err));
            QCOMPARE(test::listNames(upload), (QStringList{".mirror-state.json", "manifest.json",
                                                           "shared_assets-1.zip", "songs-1.zip"}));

            // Again: nothing to fetch; with all packs, only the new one.
            server.clearRequests();
            const Run again = runPacks(
                {QStringLiteral("--server"), server.baseAddress(), QStringLiteral("mirror"), mirror});
            QCOMPARE(again.exitCode, 0);
            QVERIFY(again.out.contains(QStringLiteral("mirrored\tsongs\t1\tunchanged\n")));
            QVERIFY(again.out.contains(QStringLiteral("mirrored\tstories\t4\tfetched\n")));
            QCOMPARE(server.requests().size(),
                     4); // the manifest, its signature, the media index, the archive
        }
        QFile manifestFile(upload + QStringLiteral("/manifest.json"));
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        const auto manifest = nlohmann::ordered_json::parse(manifestFile.readAll().toStdString());
        QVERIFY(manifest["packs"]["songs"]["url"] == "songs-1.zip");

        // The server is gone: everything comes from the folder.
        const QString address = asFileUrl ? QUrl::fromLocalFile(mirror).toString() : mirror;
        const Run run = runPacks(
            {QStringLiteral("--server"), address, QStringLiteral("ensure"), QStringLiteral("songs")});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.endsWith(QStringLiteral("ready\tsongs\t") + contentDirectory() +
                                  QStringLiteral("/songs/index.html\n")),
                 qPrintable(run.out + run.err));
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/shared_assets")), kShared);
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")), kSongsV1);

        // A damaged archive on the stick is refused like a damaged download.
        test::writeFile(upload + QStringLiteral("/stories-4.zip"), "damaged");
        const Run damaged = runPacks(
            {QStringLiteral("--server"), address, QStringLiteral("ensure"), QStringLiteral("stories")});
        QCOMPARE(damaged.exitCode, 1);
        QVERIFY2(damaged.err.startsWith(text(packtext::kDigestMismatch) +
                                        QStringLiteral("\nbrimble-packs: the archive of stories from ")),
                 qPrintable(damaged.err));
        QVERIFY(!QFileInfo::exists(contentDirectory() + QStringLiteral("/stories")));

        // A folder that is no mirror is a wrong address; one that is not there is a server
        // that cannot be reached (the stored manifest serves).
        const Run notMirror = runPacks(
            {QStringLiteral("--server"), sources.path, QStringLiteral("ensure"), QStringLiteral("songs")});
        QCOMPARE(notMirror.exitCode, 2);
        QVERIFY2(notMirror.err.contains(QStringLiteral("holds no manifest")), qPrintable(notMirror.err));
        const QString nowhere = sources.dir.path() + QStringLiteral("/nowhere");
        const Run missing = runPacks(
            {QStringLiteral("--server"), nowhere, QStringLiteral("ensure"), QStringLiteral("songs")});
        QCOMPARE(missing.exitCode, 0);
        const QRegularExpression storedNote(
            (QStringLiteral("^brimble-packs: the content server could not be "
                            "reached \\(folder missing: %1\\); using the stored "
                            "manifest from ") +
             kDatePattern + QStringLiteral("\n$"))
                .arg(QRegularExpression::escape(nowhere)));
        QVERIFY2(storedNote.match(missing.err).hasMatch(), qPrintable(missing.err));
    }

    // A folder used as the content server (a stick from anywhere) gives archives and the
    // manifest from inside itself only, and what is not a file in their place is refused
    // at once instead of blocking a read for good.
    void folderServerReadsOnlyItsOwnFiles_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("archive is a FIFO") << "archive fifo" << 1 << "named pipe";
        QTest::newRow("archive links out")
            << "archive link out" << 1 << "a link leads out of the content folder";
        QTest::newRow("manifest links out") << "manifest link out" << 1 << text(packtext::kCheckConnection);
        QTest::newRow("manifest is a FIFO") << "manifest fifo" << 2 << "holds no manifest";
        QTest::newRow("archive links inside") << "archive link inside" << 0 << "";
    }

    void folderServerReadsOnlyItsOwnFiles()
    {
        QFETCH(QString, planted);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        test::IsolatedHome home;
        Sources sources;
        sources.add(QStringLiteral("songs"), kSongsV1);
        sources.list(R"({"packs": {"songs": {"version": 1}}})");
        const QString stick = sources.dir.path() + QStringLiteral("/stick");
        const QString upload = stick + kUploadFolder;
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, upload}).exitCode, 0);
        const QString elsewhere = sources.dir.path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const auto moveAndLink = [&](const QString &name, const QString &folder) {
            QVERIFY(QFile::rename(upload + name, folder + u'/' + name));
            QVERIFY(QFile::link(folder + u'/' + name, upload + name));
        };
        if (planted == "archive fifo" || planted == "manifest fifo") {
            const QString name = upload + (planted == "archive fifo" ? QStringLiteral("songs-1.zip")
                                                                     : QStringLiteral("manifest.json"));
            QVERIFY(QFile::remove(name));
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0644), 0);
        } else if (planted == "archive link out") {
            moveAndLink(QStringLiteral("songs-1.zip"), elsewhere);
        } else if (planted == "manifest link out") {
            moveAndLink(QStringLiteral("manifest.json"), elsewhere);
        } else {
            QVERIFY(QDir().mkpath(upload + QStringLiteral("store")));
            QVERIFY(QFile::rename(upload + QStringLiteral("songs-1.zip"),
                                  upload + QStringLiteral("store/songs-1.zip")));
            QVERIFY(QFile::link(QStringLiteral("store/songs-1.zip"), upload + QStringLiteral("songs-1.zip")));
        }
        const Run run =
            runPacks({QStringLiteral("--server"), stick, QStringLiteral("ensure"), QStringLiteral("songs")});
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(error), qPrintable(run.err));
        QCOMPARE(QFileInfo::exists(contentDirectory() + QStringLiteral("/songs/index.html")), exitCode == 0);
    }

    // An index file that is not a file (a FIFO) is no index: verify, repair and remove end
    // at once and say so.
    void fifoIndexEndsAtOnce()
    {
        test::IsolatedHome home;
        Sources sources;
        sources.add(QStringLiteral("songs"), kSongsV1);
        sources.list(R"({"packs": {"songs": {"version": 1}}})");
        const QString stick = sources.dir.path() + QStringLiteral("/stick");
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, stick + kUploadFolder}).exitCode, 0);
        const QMap<QString, QString> env{{QStringLiteral("BRIMBLE_CONTENT_SERVER"), stick}};
        QCOMPARE(runPacks({QStringLiteral("ensure"), QStringLiteral("songs")}, env).exitCode, 0);
        const QString index = appSupportDirectory() + QStringLiteral("/brimble_index/songs.json");
        QVERIFY(QFile::remove(index));
        QCOMPARE(::mkfifo(QFile::encodeName(index).constData(), 0644), 0);

        const Run verify = runPacks({QStringLiteral("verify"), QStringLiteral("songs")}, env);
        QCOMPARE(verify.exitCode, 1);
        QCOMPARE(verify.out, QStringLiteral("songs\tno-index\n"));
        const Run repair = runPacks({QStringLiteral("repair"), QStringLiteral("songs")}, env);
        QCOMPARE(repair.exitCode, 0);
        QVERIFY(QFileInfo(index).isFile());
        QCOMPARE(runPacks({QStringLiteral("verify"), QStringLiteral("songs")}, env).out,
                 QStringLiteral("songs\tok\n"));
        QVERIFY(QFile::remove(index));
        QCOMPARE(::mkfifo(QFile::encodeName(index).constData(), 0644), 0);
        const Run removed = runPacks({QStringLiteral("remove"), QStringLiteral("songs")}, env);
        QCOMPARE(removed.exitCode, 0);
        QVERIFY(!QFileInfo::exists(index));

        // Repairing what is not installed is not a success.
        const Run notInstalled = runPacks({QStringLiteral("repair"), QStringLiteral("songs")}, env);
        QCOMPARE(notInstalled.exitCode, 1);
        QVERIFY2(notInstalled.err.contains(QStringLiteral("not installed")), qPrintable(notInstalled.err));
    }

    // Ids with control characters cannot forge lines of the tab-separated output.
    void controlCharactersInIdsAreRefused()
    {
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV1);
        test::PackRecord record{QStringLiteral("songs"),
                                1,
                                QStringLiteral("songs.zip"),
                                test::sha256Hex(archive),
                                0,
                                QStringLiteral("songs/index.html"),
                                {}};
        test::PackRecord forged = record;
        forged.id = QStringLiteral("x\t1\t1\tyes\t0\nfake");
        forged.entry = forged.id + QStringLiteral("/index.html");
        server.route("GET", kManifestPath, HttpReply::json(test::manifestJson({record, forged})));
        const Run status =
            runPacks({QStringLiteral("--server"), server.baseAddress(), QStringLiteral("status")});
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, QStringLiteral("songs\t1\t-\tno\t0\ntotal\t\t\t\t0\n"));
        QVERIFY2(status.err.contains(QStringLiteral("x%091%091%09yes%090%0Afake")), qPrintable(status.err));
        QVERIFY(!AssetPackManager::isUsablePackId(QStringLiteral("a\nb")));
        QVERIFY(!AssetPackManager::isUsablePackId(QStringLiteral("a\x7f")));
        QVERIFY(AssetPackManager::isUsablePackId(QStringLiteral("ကြောင်")));
    }

    void verifyRepairAndRemove()
    {
        test::IsolatedHome home;
        Sources sources;
        sources.add(QStringLiteral("shared_assets"), kShared);
        sources.add(QStringLiteral("songs"), kSongsV1);
        sources.list(R"({"packs": {"shared_assets": {"version": 1},
                                   "songs": {"version": 1, "dependencies": ["shared_assets"]}}})");
        const QString built = sources.dir.path() + QStringLiteral("/built");
        QCOMPARE(runPacks({QStringLiteral("build"), sources.path, built}).exitCode, 0);
        test::TestHttpServer server;
        serveFolder(server, built);
        const QMap<QString, QString> env{{QStringLiteral("BRIMBLE_CONTENT_SERVER"), server.baseAddress()}};
        QCOMPARE(runPacks({QStringLiteral("ensure"), QStringLiteral("songs")}, env).exitCode, 0);

        const QString songs = contentDirectory() + QStringLiteral("/songs/");
        test::writeFile(songs + QStringLiteral("index.html"), "defaced");
        QVERIFY(QFile::remove(songs + QStringLiteral("sub/a.txt")));
        const Run verify = runPacks({QStringLiteral("verify")}, env);
        QCOMPARE(verify.exitCode, 1);
        QCOMPARE(verify.out, QStringLiteral("shared_assets\tok\n"
                                            "songs\tmissing\tsongs/sub/a.txt\n"
                                            "songs\tchanged\tsongs/index.html\n"
                                            "songs\tdamaged\n"));
        const Run repair = runPacks({QStringLiteral("repair")}, env);
        QCOMPARE(repair.exitCode, 0);
        QVERIFY2(
            repair.out.endsWith(QStringLiteral("repaired\tsongs\t") + songs + QStringLiteral("index.html\n")),
            qPrintable(repair.out + repair.err));
        QCOMPARE(test::readTree(songs), kSongsV1);
        QCOMPARE(runPacks({QStringLiteral("verify"), QStringLiteral("songs")}, env).out,
                 QStringLiteral("songs\tok\n"));

        // remove: not what others depend on, unless forced or removed together.
        const Run refused = runPacks({QStringLiteral("remove"), QStringLiteral("shared_assets")}, env);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("songs")), qPrintable(refused.err));
        QVERIFY(QFileInfo::exists(contentDirectory() + QStringLiteral("/shared_assets/index.html")));
        const Run removed = runPacks({QStringLiteral("remove"), QStringLiteral("songs")}, env);
        QCOMPARE(removed.exitCode, 0);
        QCOMPARE(removed.out, QStringLiteral("removed\tsongs\n"));
        QCOMPARE(runPacks({QStringLiteral("remove"), QStringLiteral("songs")}, env).exitCode, 1);
        QCOMPARE(runPacks({QStringLiteral("ensure"), QStringLiteral("songs")}, env).exitCode, 0);
        const Run forced = runPacks(
            {QStringLiteral("--force"), QStringLiteral("remove"), QStringLiteral("shared_assets")}, env);
        QCOMPARE(forced.exitCode, 0);
        QCOMPARE(test::listNames(contentDirectory()), (QStringList{".downloads", ".lock", "songs"}));
        const Run status = runPacks({QStringLiteral("status")}, env);
        QVERIFY2(status.out.startsWith(QStringLiteral("shared_assets\t1\t-\tno\t0\nsongs\t1\t1\t")),
                 qPrintable(status.out));
    }

    // A newer version that cannot be had: the installed one stays in use, its ready line
    // is printed, and the failure still shows in the message and the exit status.
    void failedUpdateKeepsTheInstalledVersion()
    {
        test::IsolatedHome home;
        test::TestHttpServer server;
        const auto serve = [&](qint64 version, const QByteArray &archive) {
            server.route("GET", kManifestPath,
                         HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                              version,
                                                              QStringLiteral("songs-%1.zip").arg(version),
                                                              test::sha256Hex(archive),
                                                              0,
                                                              QStringLiteral("songs/index.html"),
                                                              {}}})));
            server.route("GET", kUploadFolder + QStringLiteral("songs-1.zip"), HttpReply::ok(archive));
        };
        serve(1, test::packArchive(QStringLiteral("songs"), kSongsV1));
        const QString ready =
            QStringLiteral("ready\tsongs\t") + contentDirectory() + QStringLiteral("/songs/index.html\n");
        const QString kept = QStringLiteral("brimble-packs: songs: the installed version 1 stays in use\n");
        QCOMPARE(runPacks({"--server", server.baseAddress(), "ensure", "songs"}).exitCode, 0);

        serve(2, test::packArchive(QStringLiteral("songs"), kSongsV2)); // songs-2.zip is not there: 404
        const Run refused = runPacks({"--server", server.baseAddress(), "ensure", "songs"});
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.err,
                 text(packtext::kDownloadRefused) + QStringLiteral("\nbrimble-packs: HTTP 404 at ") +
                     server.url(kUploadFolder + QStringLiteral("songs-2.zip")).toString() + u'\n' + kept);
        QVERIFY2(refused.out.endsWith(ready), qPrintable(refused.out));

        // Offline, with the newer manifest stored.
        const Run offline = runPacks({"--server", "http://127.0.0.1:1", "ensure", "songs"});
        QCOMPARE(offline.exitCode, 1);
        QVERIFY2(offline.err.startsWith(QStringLiteral("brimble-packs: ")) && offline.err.endsWith(kept),
                 qPrintable(offline.err));
        QVERIFY2(offline.out.endsWith(ready), qPrintable(offline.out));
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")), kSongsV1);
    }

    // Two installers at once: the second waits for the first, then finds the pack current.
    void twoProcessesTakeTurns()
    {
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV2);
        server.route("GET", kManifestPath,
                     HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                          2,
                                                          QStringLiteral("songs.zip"),
                                                          test::sha256Hex(archive),
                                                          0,
                                                          QStringLiteral("songs/index.html"),
                                                          {}}})));
        HttpReply reply = HttpReply::ok(archive);
        reply.pieceSize = archive.size() / 16 + 1;
        reply.pieceDelay = 250ms; // about 4 s: the second one starts meanwhile
        server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), reply);
        const QStringList arguments{QStringLiteral("--server"), server.baseAddress(),
                                    QStringLiteral("ensure"), QStringLiteral("songs")};

        const std::unique_ptr<QProcess> first = startPacks(arguments);
        QVERIFY(
            test::waitUntil([&] { return server.count("GET", kUploadFolder + "songs.zip") == 1; }, 30000));
        const std::unique_ptr<QProcess> second = startPacks(arguments);
        const Run firstRun = finish(*first);
        const Run secondRun = finish(*second);

        const QString ready =
            QStringLiteral("ready\tsongs\t") + contentDirectory() + QStringLiteral("/songs/index.html\n");
        for (const Run &run : {firstRun, secondRun}) {
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.endsWith(ready), qPrintable(run.out));
        }
        QCOMPARE(secondRun.err,
                 QStringLiteral("brimble-packs: songs: waiting for another install to finish\n"));
        QCOMPARE(server.count("GET", kUploadFolder + "songs.zip"), 1);
        QCOMPARE(test::readTree(contentDirectory() + QStringLiteral("/songs")), kSongsV2);
        QCOMPARE(test::listNames(contentDirectory()), (QStringList{".downloads", ".lock", "songs"}));
        QCOMPARE(test::listNames(contentDirectory() + QStringLiteral("/.downloads")), QStringList());
        FilePreferencesStore store;
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))),
                 std::optional<qint64>(2));
    }

    // Each cause of a failure has its own English line for adults: from brimble-packs
    // under the app's own message, and in the app's log (brimble.packs). Loopback only.
    void failureCausesAreNamed_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("appText");
        for (const char *situation :
             {"refused port", "unknown host name", "self-signed certificate", "certificate for another name",
              "manifest 404", "manifest 500", "missing folder", "time-out", "password in the address"})
            QTest::newRow(situation) << situation << text(packtext::kCheckConnection);
        for (const char *situation : {"archive 404", "archive missing from the folder"})
            QTest::newRow(situation) << situation << text(packtext::kDownloadRefused);
    }

    void failureCausesAreNamed()
    {
        QFETCH(QString, situation);
        QFETCH(QString, appText);
        if (situation == "unknown host name" && !gNetworkIsolated)
            QSKIP("without a network namespace of its own the name lookup would leave the machine");
        test::IsolatedHome home;
        QTemporaryDir scratch;
        test::TestHttpServer server;
        std::unique_ptr<TlsServer> tls;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV1);
        const test::PackRecord songs{QStringLiteral("songs"),
                                     1,
                                     QStringLiteral("songs.zip"),
                                     test::sha256Hex(archive),
                                     0,
                                     QStringLiteral("songs/index.html"),
                                     {}};
        const auto escaped = [](const QString &literal) { return QRegularExpression::escape(literal); };
        QString base = server.baseAddress();
        QString cause; // a regular expression
        if (situation == "refused port") {
            const quint16 port = closedPort();
            base = QStringLiteral("http://127.0.0.1:%1").arg(port);
            cause = QStringLiteral("connection refused at 127\\.0\\.0\\.1:%1").arg(port);
        } else if (situation == "unknown host name") {
            base = QStringLiteral("https://brimble-content.invalid");
            cause = QStringLiteral("host name not found: brimble-content\\.invalid");
        } else if (situation == "self-signed certificate") {
            tls = std::make_unique<TlsServer>(makeCertificate(
                scratch.path(), QStringLiteral("Brimble test server"), QStringLiteral("IP:127.0.0.1")));
            base = QStringLiteral("https://127.0.0.1:%1").arg(tls->port());
            cause =
                QStringLiteral("TLS certificate of 127\\.0\\.0\\.1:%1 not trusted: self-signed \\(issued by "
                               "\"Brimble test server\"\\)")
                    .arg(tls->port());
        } else if (situation == "certificate for another name") {
            tls = std::make_unique<TlsServer>(makeCertificate(scratch.path(), QStringLiteral("wrong.example"),
                                                              QStringLiteral("DNS:wrong.example")));
            base = QStringLiteral("https://127.0.0.1:%1").arg(tls->port());
            cause = QStringLiteral(
                "TLS certificate not valid for 127\\.0\\.0\\.1: it is for wrong\\.example \\(issued "
                "by \"wrong\\.example\", self-signed and not trusted\\)");
        } else if (situation == "manifest 404" || situation == "manifest 500") {
            const int status = situation.endsWith(QStringLiteral("404")) ? 404 : 500;
            server.route("GET", kManifestPath, HttpReply::withStatus(status));
            cause = QStringLiteral("HTTP %1 at ").arg(status) + escaped(base + kManifestPath);
        } else if (situation == "password in the address") {
            server.route("GET", kManifestPath, HttpReply::withStatus(404));
            base = QStringLiteral("http://teacher:secret@127.0.0.1:%1").arg(server.port());
            cause =
                QStringLiteral("HTTP 404 at ") +
                escaped(QStringLiteral("http://teacher:***@127.0.0.1:%1").arg(server.port()) + kManifestPath);
        } else if (situation == "missing folder") {
            base = scratch.path() + QStringLiteral("/stick-not-plugged-in");
            cause = QStringLiteral("folder missing: ") + escaped(base);
        } else if (situation == "time-out") {
            HttpReply silent = HttpReply::json("{}");
            silent.held = true;
            server.route("GET", kManifestPath, silent);
            cause = QStringLiteral("time-out after \\d+ s: no complete response from ") +
                    escaped(base + kManifestPath);
        } else if (situation == "archive 404") {
            server.route("GET", kManifestPath, HttpReply::json(test::manifestJson({songs})));
            cause =
                QStringLiteral("HTTP 404 at ") + escaped(base + kUploadFolder + QStringLiteral("songs.zip"));
        } else if (situation == "archive missing from the folder") {
            base = scratch.path() + QStringLiteral("/stick");
            test::writeFile(base + kManifestPath, test::manifestJson({songs}));
            cause = QStringLiteral("the archive file ") +
                    escaped(base + kUploadFolder + QStringLiteral("songs.zip")) +
                    QStringLiteral(" is missing");
        }
        if (appText == text(packtext::kCheckConnection))
            cause = QStringLiteral("the manifest could not be fetched: ") + cause;

        // brimble-packs: the app's text, then the cause.
        const Run run =
            runPacks({QStringLiteral("--server"), base, QStringLiteral("ensure"), QStringLiteral("songs")});
        QCOMPARE(run.exitCode, 1);
        const QRegularExpression printed(u'^' + escaped(appText) + QStringLiteral("\nbrimble-packs: ") +
                                         cause + QStringLiteral("\n$"));
        QVERIFY2(printed.match(run.err).hasMatch(), qPrintable(run.err));
        QVERIFY(!run.err.contains(QStringLiteral("secret")));

        // The app: the same text for the child, the same cause in its log.
        FilePreferencesStore store;
        const QUrl manifestUrl =
            base.startsWith(u'/') ? QUrl::fromLocalFile(base + kManifestPath) : QUrl(base + kManifestPath);
        AssetPackManager manager(store, appSupportDirectory(), manifestUrl, 2s, 2s);
        PackLog log;
        QString shown;
        try {
            test::run(manager.ensurePack(QStringLiteral("songs"), {}));
        } catch (const AssetPackException &e) {
            shown = e.message;
        }
        QCOMPARE(shown, appText);
        QCOMPARE(log.lines().size(), 1);
        const QRegularExpression logged(QStringLiteral("^The pack songs could not be made ready: ") + cause +
                                        u'$');
        QVERIFY2(logged.match(log.lines().first()).hasMatch(), qPrintable(log.lines().first()));
    }

    // Offline, status and verify say that the stored manifest serves, and from when,
    // instead of calling packs current; the app says it in its log.
    void theStoredManifestIsNamedOffline()
    {
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray first = test::packArchive(QStringLiteral("songs"), kSongsV1);
        server.route("GET", kManifestPath,
                     HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                          1,
                                                          QStringLiteral("songs-1.zip"),
                                                          test::sha256Hex(first),
                                                          0,
                                                          QStringLiteral("songs/index.html"),
                                                          {}}})));
        server.route("GET", kUploadFolder + QStringLiteral("songs-1.zip"), HttpReply::ok(first));
        QCOMPARE(runPacks({"--server", server.baseAddress(), "ensure", "songs"}).exitCode, 0);
        // A newer version is announced (and stored) but cannot be had.
        const QByteArray second = test::packArchive(QStringLiteral("songs"), kSongsV2);
        server.route("GET", kManifestPath,
                     HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                          2,
                                                          QStringLiteral("songs-2.zip"),
                                                          test::sha256Hex(second),
                                                          0,
                                                          QStringLiteral("songs/index.html"),
                                                          {}}})));
        QCOMPARE(runPacks({"--server", server.baseAddress(), "ensure", "songs"}).exitCode, 1);

        const quint16 port = closedPort();
        const QString offline = QStringLiteral("http://127.0.0.1:%1").arg(port);
        const QString unreachable =
            QStringLiteral(
                "the content server could not be reached \\(connection refused at 127\\.0\\.0\\.1:%1\\)")
                .arg(port);

        // --porcelain: the same lines as ever, the note on stderr.
        const Run porcelain = runPacks({"--server", offline, "--porcelain", "status"});
        QCOMPARE(porcelain.exitCode, 0);
        QVERIFY2(porcelain.out.startsWith(QStringLiteral("songs\t2\t1\tno\t")), qPrintable(porcelain.out));
        const QRegularExpression note(QStringLiteral("^brimble-packs: ") + unreachable +
                                      QStringLiteral("; showing the stored manifest from ") + kDatePattern +
                                      QStringLiteral("\n$"));
        QVERIFY2(note.match(porcelain.err).hasMatch(), qPrintable(porcelain.err));

        // On a terminal.
        const QString status = runPacksOnTerminal({"--server", offline, "status"}).out.remove(u'\r');
        const QRegularExpression heading(
            u'^' + unreachable.left(1).toUpper() + unreachable.mid(1) +
            QStringLiteral("\\.\nShowing the stored manifest from ") + kDatePattern +
            QStringLiteral(": whether a newer version exists is unknown\\.\n\nPACK +"
                           "MANIFEST +INSTALLED +MATCHES STORED +SIZE\nsongs +2 +1 +no "));
        QVERIFY2(heading.match(status).hasMatch(), qPrintable(status));
        QVERIFY(!status.contains(QStringLiteral("CURRENT")));
        const QString verify = runPacksOnTerminal({"verify"}).out.remove(u'\r');
        const QRegularExpression told(
            QStringLiteral("^songs: ok\n\n.*the content server was not asked.*\nThe stored "
                           "manifest from ") +
            kDatePattern +
            QStringLiteral(" names other versions of: songs \\(version 2; 1 installed\\)\\.\n$"));
        QVERIFY2(told.match(verify).hasMatch(), qPrintable(verify));

        // The app.
        FilePreferencesStore store;
        AssetPackManager manager(store, appSupportDirectory(), QUrl(offline + kManifestPath));
        PackLog log;
        QCOMPARE(test::run(manager.loadManifest()).find(QStringLiteral("songs"))->version, 2);
        QCOMPARE(log.lines().size(), 1);
        const QRegularExpression logged(
            QStringLiteral("^The manifest could not be fetched \\(connection refused at "
                           "127\\.0\\.0\\.1:%1\\); using the stored manifest from ")
                .arg(port) +
            kDatePattern +
            QStringLiteral("; media from the content server http://127\\.0\\.0\\.1:%1/$").arg(port));
        QVERIFY2(logged.match(log.lines().first()).hasMatch(), qPrintable(log.lines().first()));
        const AssetPackManager::ManifestOrigin &origin = manager.manifestOrigin();
        QVERIFY(origin.storedCopy);
        QVERIFY(origin.savedAt && origin.savedAt->secsTo(QDateTime::currentDateTimeUtc()) < 600);
    }

    // A person at a terminal reads progress in English, or in Burmese where the locale is
    // Burmese; --porcelain keeps the app's texts.
    void progressSpeaksThePersonsLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<bool>("burmese");
        QTest::newRow("English") << "en_GB.UTF-8"
                                 << "" << false;
        QTest::newRow("Burmese") << "my_MM.UTF-8"
                                 << "" << true;
        QTest::newRow("LC_ALL decides") << "my_MM.UTF-8"
                                        << "C.UTF-8" << false;
    }

    void progressSpeaksThePersonsLanguage()
    {
        QFETCH(QString, lang);
        QFETCH(QString, lcAll);
        QFETCH(bool, burmese);
        test::IsolatedHome home;
        test::TestHttpServer server;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongsV1);
        server.route("GET", kManifestPath,
                     HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                          1,
                                                          QStringLiteral("songs.zip"),
                                                          test::sha256Hex(archive),
                                                          0,
                                                          QStringLiteral("songs/index.html"),
                                                          {}}})));
        server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(archive));
        const Run run = runPacksOnTerminal({"--server", server.baseAddress(), "ensure", "songs"},
                                           {{"LANG", lang}, {"LC_ALL", lcAll}, {"LC_MESSAGES", ""}});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.contains(text(packtext::kReady)), burmese);
        QCOMPARE(run.out.contains(text(packtext::kVerifying)), burmese);
        QCOMPARE(run.out.contains(QStringLiteral("100% ready")), !burmese);
        QCOMPARE(run.out.contains(QStringLiteral("checking the digest")), !burmese);
    }

    // What adults are shown of addresses and of the rule for them: passwords masked, and
    // each refusal says what the settings in effect allow.
    void addressesShownToAdults_data()
    {
        QTest::addColumn<QString>("allowPlainHttp");
        QTest::addColumn<QString>("allowed");
        QTest::newRow("allow_plain_http off")
            << "false"
            << "only https, or http on this machine, is allowed (allow_plain_http is off)";
        QTest::newRow("allow_plain_http on")
            << "true"
            << "only https, http on this machine, or http from the content server's own host 127.0.0.1 "
               "(allow_plain_http), is allowed";
    }

    void addressesShownToAdults()
    {
        QFETCH(QString, allowPlainHttp);
        QFETCH(QString, allowed);
        test::IsolatedHome home;
        test::TestHttpServer server;
        // An archive on another host: refused before any connection is made.
        server.route(
            "GET", kManifestPath,
            HttpReply::json(test::manifestJson({{QStringLiteral("songs"),
                                                 1,
                                                 QStringLiteral("http://teacher:secret@192.0.2.7/songs.zip"),
                                                 test::sha256Hex("x"),
                                                 0,
                                                 QStringLiteral("songs/index.html"),
                                                 {}}})));
        const QMap<QString, QString> env{{QStringLiteral("BRIMBLE_ALLOW_PLAIN_HTTP"), allowPlainHttp}};
        const Run run = runPacks({"--server", server.baseAddress(), "ensure", "songs"}, env);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, QStringLiteral("brimble-packs: Refusing to download the pack songs from "
                                         "http://teacher:***@192.0.2.7/songs.zip: ") +
                              allowed + u'\n');
        QCOMPARE(server.requests().size(), 1); // the manifest

        const Run settings =
            runPacks({"--server", "https://teacher:secret@content.example.org", "settings"}, env);
        QVERIFY2(settings.out.startsWith(
                     QStringLiteral("content_server\thttps://teacher:***@content.example.org\tcommand line")),
                 qPrintable(settings.out));
        const Run refused = runPacks({"--server", "ftp://teacher:secret@127.0.0.1", "status"}, env);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(QStringLiteral("\"ftp://teacher:***@127.0.0.1\" is not allowed: ") +
                                      allowed),
                 qPrintable(refused.err));
    }
};

// Before anything starts a thread: every thread and program of the test then shares a
// network of its own, so that nothing leaves the machine.
int main(int argc, char *argv[])
{
    isolateNetwork();
    QCoreApplication app(argc, argv);
    TestBrimblePacks test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_brimble_packs.moc"
