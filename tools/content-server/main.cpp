#include "Announcement.h"
#include "ContentServer.h"
#include "NoticeHub.h"
#include "NoticeKey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace brimble::content_server;

namespace {

// Each stream holds a thread of its own (a small stack, outside the 640 that serve files
// and requests) and a socket.
constexpr int kDefaultNoticeStreams = 1000;
constexpr int kMaxNoticeStreams = 10000;
// Registered push tokens per client address (an IPv4 address or IPv6 /64): generous, as
// a school's machines may all reach the server through one address.
constexpr int kDefaultTokensPerAddress = 256;
constexpr int kMaxTokensPerAddress = 100000;
// After SIGTERM or SIGINT, requests in service have this long to finish before their
// connections are cut (a stalled download would otherwise hold the exit for a minute).
constexpr std::chrono::milliseconds kStopGrace{3000};
// Allocations from this size up get memory of their own, and the threads share this
// many malloc arenas (see main).
constexpr int kOwnMappingBytes = 64 * 1024;
constexpr int kMallocArenas = 4;

// Test builds read shorter notice times from the environment, so that tests need not
// wait for the real ones.
void applyTestHooks([[maybe_unused]] ServerOptions &options)
{
#ifdef BRIMBLE_TEST_HOOKS
    const auto milliseconds = [](const char *name, std::chrono::milliseconds &into) {
        bool ok = false;
        const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
        if (ok && value > 0)
            into = std::chrono::milliseconds(value);
    };
    milliseconds("BRIMBLE_TEST_NOTICE_HEARTBEAT_MS", options.noticeHeartbeat);
    milliseconds("BRIMBLE_TEST_NOTICE_LOG_INTERVAL_MS", options.noticeRefusalLogInterval);
#endif
}

// Every notice stream holds a socket, and systemd starts services with a soft limit of
// 1024 open files: the soft limit goes up to the hard one (the server waits on its
// sockets with poll, never select, which 1024 would bound).
void raiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Exit code 2 marks a start that failed, as opposed to the 1 returned when serving ends in
// failure. Since this doesn't return, callers go on as if the check had passed. Standard output
// stays free for the line that says the server is ready.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "brimble-content-server: %s\n", qPrintable(message));
    std::exit(2);
}

// The server's state folder, where its tokens file lives by default: systemd's
// $STATE_DIRECTORY (the first, when it names several), else the user's XDG state
// folder for the app.
QString stateFolder()
{
    // "/a:/b" gives "/a"; an unset variable gives an empty text, which leads on to the XDG folder.
    const QString systemd = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!systemd.isEmpty())
        return systemd;
    // A relative path is treated like an unset variable, since it would mean a different folder
    // depending on where the server is started.
    QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (xdg.isEmpty() || QDir::isRelativePath(xdg))
        xdg = QDir::homePath() + QStringLiteral("/.local/state");
    // The app's own folder name is added here because the XDG folder is shared by many programs;
    // the systemd one is used as it is.
    return xdg + QStringLiteral("/brimble-education");
}

// Returns the absolute path, so the result no longer depends on the current folder. A path that
// names a plain file fails with the same message as a missing one.
QString requireFolder(const QString &path, const char *what)
{
    const QFileInfo info(path);
    if (!info.isDir())
        fail(QStringLiteral("%1 folder \"%2\" does not exist").arg(QLatin1String(what), path));
    return info.absoluteFilePath();
}

// What --help says above the options.
QString description()
{
    return QStringLiteral("Serves sample Brimble content: the packs made by `brimble-packs build` under\n"
                          "%1, sample media under %2,\n"
                          "the version check (POST %3)\n"
                          "push token registration (POST %4)\n"
                          "and notices to the app as Server-Sent Events (GET %5?token=TOKEN).\n"
                          "Prints \"Listening on http://HOST:PORT\" on standard output once it is ready;\n"
                          "logs every request on standard error.\n"
                          "Keeps the registered push tokens in its tokens file (a line per registration,\n"
                          "compacted from time to time), by default tokens.jsonl in its state folder:\n"
                          "$STATE_DIRECTORY when set (as under systemd), else\n"
                          "$XDG_STATE_HOME/brimble-education, else ~/.local/state/brimble-education.\n"
                          "Stops on SIGTERM or SIGINT (exit 0), its files whole.\n"
                          "Signs every notice with its own Ed25519 key, made at the first start in\n"
                          "notice-key.pem beside the notices file; --print-notice-key prints its public key\n"
                          "for the machines' setting notice_keys.\n"
                          "For a school's network, the unit brimble-content-server.service runs it as a\n"
                          "system user; see brimble-content-server(1).")
        .arg(QLatin1String(packsPathPrefix.data(), packsPathPrefix.size()),
             QLatin1String(mediaPathPrefix.data(), mediaPathPrefix.size()),
             QLatin1String(checkUpdatePath.data(), checkUpdatePath.size()),
             QLatin1String(saveTokenPath.data(), saveTokenPath.size()),
             QLatin1String(noticesPath.data(), noticesPath.size()));
}

// The command line's options.
struct Options {
    const QCommandLineOption hostOption{QStringLiteral("host"),
                                        QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1")};
    const QCommandLineOption portOption{
        QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8787)."),
        QStringLiteral("port"), QStringLiteral("8787")};
    const QCommandLineOption rootOption{
        QStringLiteral("root"), QStringLiteral("Folder with manifest.json and the pack archives (required)."),
        QStringLiteral("dir")};
    const QCommandLineOption mediaOption{
        QStringLiteral("media"), QStringLiteral("Folder with sample videos and thumbnails (optional)."),
        QStringLiteral("dir")};
    const QCommandLineOption tokensOption{
        QStringLiteral("tokens"),
        QStringLiteral("File that keeps the registered push tokens, a line per registration (default "
                       "tokens.jsonl in the state folder, see above)."),
        QStringLiteral("file")};
    const QCommandLineOption versionCodeOption{
        QStringLiteral("app-version"), QStringLiteral("Version code the version check answers (default 1)."),
        QStringLiteral("N"), QStringLiteral("1")};
    const QCommandLineOption noticesOption{
        QStringLiteral("notices"),
        QStringLiteral("File that keeps the latest notices (default notices.json in the state folder)."),
        QStringLiteral("file")};
    const QCommandLineOption noticeKeyOption{
        QStringLiteral("notice-key"),
        QStringLiteral("File of the server's own Ed25519 key, with which it signs every notice (mode 0600; "
                       "made at the first start; default %1 beside the notices file).")
            .arg(QLatin1String(kNoticeKeyFileName)),
        QStringLiteral("file")};
    const QCommandLineOption printNoticeKeyOption{
        QStringLiteral("print-notice-key"),
        QStringLiteral(
            "Prints the public key of the notice key (base64: what the machines' setting "
            "notice_keys names) on standard output, making the key when there is none, and exits.")};
    const QCommandLineOption secretOption{
        QStringLiteral("admin-secret-file"),
        QStringLiteral("File (mode 0600) whose first line is the secret that allows sending notices (POST %1 "
                       "with \"Authorization: Bearer SECRET\"); without it sending is off.")
            .arg(QLatin1String(sendNoticePath.data(), sendNoticePath.size())),
        QStringLiteral("file")};
    const QCommandLineOption announceOption{
        QStringLiteral("announce"),
        QStringLiteral("Announce the server on the local network (DNS-SD \"_brimble-content._tcp\" through "
                       "avahi-daemon) so that the app finds it by itself: --announce, --announce NAME or "
                       "--announce=NAME (default name \"Brimble lessons on HOSTNAME\"; an empty NAME is the "
                       "default). The TXT record says path=/ and, when the manifest served is signed, its "
                       "serial. Without avahi-daemon it says so and serves anyway.")};
    const QCommandLineOption announceNameOption{QStringLiteral("announce-name"),
                                                QStringLiteral("The name to announce (implies --announce)."),
                                                QStringLiteral("name")};
    const QCommandLineOption streamsOption{
        QStringLiteral("notice-streams"),
        QStringLiteral("Devices that may listen for notices at once (default %1, at most %2).")
            .arg(kDefaultNoticeStreams)
            .arg(kMaxNoticeStreams),
        QStringLiteral("N"), QString::number(kDefaultNoticeStreams)};
    const QCommandLineOption streamsPerAddressOption{
        QStringLiteral("notice-streams-per-address"),
        QStringLiteral("Once every notice stream is taken, the share an address (an IPv4 address or IPv6 "
                       "/64) is sure of: one holding fewer than this, or than its fair part of "
                       "--notice-streams, takes the place of the oldest stream of the address holding the "
                       "most; one at its share is refused. While places are free, any address may take "
                       "them (default 4, at most --notice-streams)."),
        QStringLiteral("N"), QStringLiteral("4")};
    const QCommandLineOption tokensPerAddressOption{
        QStringLiteral("tokens-per-address"),
        QStringLiteral("Push tokens kept per client address; its oldest makes room for its next (default %1, "
                       "at most %2).")
            .arg(kDefaultTokensPerAddress)
            .arg(kMaxTokensPerAddress),
        QStringLiteral("N"), QString::number(kDefaultTokensPerAddress)};

    void addTo(QCommandLineParser &parser) const
    {
        parser.addOptions({hostOption, portOption, rootOption, mediaOption, tokensOption, versionCodeOption,
                           noticesOption, noticeKeyOption, printNoticeKeyOption, secretOption, streamsOption,
                           streamsPerAddressOption, tokensPerAddressOption, announceOption,
                           announceNameOption});
    }
};

QString noticesFileOf(const QCommandLineParser &parser, const Options &o)
{
    return QFileInfo(parser.isSet(o.noticesOption) ? parser.value(o.noticesOption)
                                                   : stateFolder() + QStringLiteral("/notices.json"))
        .absoluteFilePath();
}

// The notice key lives with the notices it signs.
QString noticeKeyFileOf(const QCommandLineParser &parser, const Options &o)
{
    if (parser.isSet(o.noticeKeyOption))
        return QFileInfo(parser.value(o.noticeKeyOption)).absoluteFilePath();
    return QFileInfo(noticesFileOf(parser, o)).absolutePath() + u'/' + QLatin1String(kNoticeKeyFileName);
}

std::shared_ptr<const NoticeSigner> noticeSigner(const QCommandLineParser &parser, const Options &o)
{
    try {
        return NoticeSigner::loadOrCreate(noticeKeyFileOf(parser, o));
    } catch (const std::exception &error) {
        fail(QString::fromUtf8(error.what()));
    }
}

// The server's options from the command line; fails with a message on a bad value.
ServerOptions serverOptions(const QCommandLineParser &parser, const Options &o)
{
    ServerOptions options;
    if (!parser.isSet(o.rootOption))
        fail(QStringLiteral("--root is required (see --help)"));
    options.packRoot = requireFolder(parser.value(o.rootOption), "root");
    if (parser.isSet(o.mediaOption))
        options.mediaRoot = requireFolder(parser.value(o.mediaOption), "media");
    if (parser.isSet(o.tokensOption)) {
        options.tokensFile = QFileInfo(parser.value(o.tokensOption)).absoluteFilePath();
    } else {
        options.tokensFile = QFileInfo(stateFolder() + QStringLiteral("/tokens.jsonl")).absoluteFilePath();
    }
    options.noticesFile = noticesFileOf(parser, o);
    if (parser.isSet(o.secretOption)) {
        try {
            options.adminSecret = readAdminSecretFile(parser.value(o.secretOption));
        } catch (const std::exception &error) {
            fail(QString::fromUtf8(error.what()));
        }
    }
    bool ok = false;
    options.maxNoticeStreams = parser.value(o.streamsOption).toInt(&ok);
    if (!ok || options.maxNoticeStreams < 1 || options.maxNoticeStreams > kMaxNoticeStreams)
        fail(QStringLiteral("--notice-streams must be a number from 1 to %1").arg(kMaxNoticeStreams));
    options.maxNoticeStreamsPerClient = parser.value(o.streamsPerAddressOption).toInt(&ok);
    if (!parser.isSet(o.streamsPerAddressOption))
        options.maxNoticeStreamsPerClient =
            std::min(options.maxNoticeStreamsPerClient, options.maxNoticeStreams);
    if (!ok || options.maxNoticeStreamsPerClient < 1 ||
        options.maxNoticeStreamsPerClient > options.maxNoticeStreams)
        fail(QStringLiteral("--notice-streams-per-address must be a number from 1 to %1 (--notice-streams)")
                 .arg(options.maxNoticeStreams));
    options.appVersion = parser.value(o.versionCodeOption).toLongLong(&ok);
    if (!ok)
        fail(QStringLiteral("--app-version must be a whole number"));
    options.noticeSigner = noticeSigner(parser, o);
    return options;
}

// The server's limits from the command line; fails with a message on a bad value.
ServerLimits serverLimits(const QCommandLineParser &parser, const Options &o)
{
    ServerLimits limits;
    bool ok = false;
    limits.maxTokensPerClient = parser.value(o.tokensPerAddressOption).toInt(&ok);
    if (!ok || limits.maxTokensPerClient < 1 || limits.maxTokensPerClient > kMaxTokensPerAddress)
        fail(QStringLiteral("--tokens-per-address must be a number from 1 to %1").arg(kMaxTokensPerAddress));
    return limits;
}

// The signals that stop the server: blocked in every thread (call before the first
// thread starts) and taken by StopOnSignal's thread alone, so that no write of a state
// file is cut short by them.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Stops the server on SIGTERM or SIGINT: no new connections, the requests in service
// have kStopGrace to finish (a second signal cuts that short), then their connections
// are cut; run() then returns, and the program ends with 0.
class StopOnSignal {
public:
    explicit StopOnSignal(ContentServer &server) : _server(server), _thread([this] { watch(); }) {}
    ~StopOnSignal()
    {
        _served = true;
        _thread.join();
    }

private:
    // The next stop signal, within `timeout`; 0 when none came.
    static int nextSignal(std::chrono::milliseconds timeout)
    {
        const sigset_t set = stopSignals();
        const timespec wait{time_t(timeout.count() / 1000), long(timeout.count() % 1000) * 1000000L};
        const int signal = sigtimedwait(&set, nullptr, &wait);
        return signal > 0 ? signal : 0;
    }

    void watch()
    {
        using namespace std::chrono_literals;
        constexpr std::chrono::milliseconds tick = 100ms;
        int signal = 0;
        while (!_served && signal == 0)
            signal = nextSignal(tick);
        if (_served)
            return;
        std::fprintf(stderr,
                     "brimble-content-server: %s: stopping; requests in service have %lld s to finish\n",
                     signal == SIGINT ? "SIGINT" : "SIGTERM",
                     static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(kStopGrace).count()));
        std::fflush(stderr);
        _server.stop();
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (!_served && std::chrono::steady_clock::now() < deadline && nextSignal(tick) == 0) {
        }
        if (_served)
            return;
        std::fprintf(stderr, "brimble-content-server: closing the connections still open\n");
        std::fflush(stderr);
        _server.closeConnections();
    }

    ContentServer &_server;
    std::atomic<bool> _served = false; // run() has returned
    std::thread _thread;
};

// The name to announce the server by; nullopt when it is not announced.
std::optional<QString> announcedName(const QCommandLineParser &parser, const Options &o)
{
    if (!parser.isSet(o.announceOption) && !parser.isSet(o.announceNameOption))
        return std::nullopt;
    // A name given by --announce-name wins; --announce alone leads to the default name. Either one
    // passes the check below.
    const QString name =
        parser.isSet(o.announceNameOption) ? parser.value(o.announceNameOption) : defaultAnnounceName();
    // The limit counts UTF-8 bytes, not characters: "Schüler" has 7 characters but 8 bytes.
    if (name.isEmpty() || name.toUtf8().size() > kMaxAnnouncedNameBytes)
        fail(QStringLiteral("the name to announce must have 1 to %1 bytes").arg(kMaxAnnouncedNameBytes));
    return name;
}

// Serves on a thread of its own while the event loop, which the announcement needs,
// runs on this one.
int serveWithEventLoop(QCoreApplication &app, ContentServer &server)
{
    // Needs no lock: the serving thread writes it, and this one reads it only after join(), which
    // makes the write visible.
    bool served = false;
    std::thread serving([&server, &served, &app] {
        served = server.run();
        // Queued, so that the exit runs inside the event loop. If run() ends before exec() has
        // begun, the call waits in the queue; a direct exit() at that moment would have no loop to
        // end, and exec() would then go on without a server.
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    app.exec();
    // The thread must be joined before its object goes away, or the program would be terminated.
    // It also uses this function's locals by reference, so the function may not return before
    // run() has.
    serving.join();
    return served ? 0 : 1;
}

// What the server serves, on standard error before it starts.
void reportServing(const ServerOptions &options, const QString &noticeKeyFile)
{
    std::fprintf(stderr,
                 "brimble-content-server: notices signed with the key in %s%s; its public key, for the "
                 "machines' notice_keys: %s\n",
                 qPrintable(noticeKeyFile), options.noticeSigner->created() ? " (made now)" : "",
                 qPrintable(options.noticeSigner->publicKeyText()));
    if (!QFileInfo::exists(options.packRoot + QStringLiteral("/manifest.json")))
        std::fprintf(stderr, "brimble-content-server: note: %s has no manifest.json\n",
                     qPrintable(options.packRoot));
    std::fprintf(stderr, "brimble-content-server: notices kept in %s; sending %s\n",
                 qPrintable(options.noticesFile),
                 options.adminSecret.isEmpty() ? "is off (no --admin-secret-file)"
                                               : "needs the administrator's secret");
    std::fprintf(stderr,
                 "brimble-content-server: packs from %s%s%s; tokens to %s; version check answers %lld\n",
                 qPrintable(options.packRoot), options.mediaRoot.isEmpty() ? "" : ", media from ",
                 qPrintable(options.mediaRoot), qPrintable(options.tokensFile),
                 static_cast<long long>(options.appVersion));
}

} // namespace

int main(int argc, char *argv[])
{
    const sigset_t stopSet = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
#ifdef __GLIBC__
    // Blocks of 64 KiB and more (a download's block, a request body) are mapped on their
    // own and given back when freed, instead of staying in the arena of the thread that
    // served them (a fixed threshold also keeps glibc from raising it under load); and
    // hundreds of connection threads share a few arenas rather than one each.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    mallopt(M_ARENA_MAX, kMallocArenas);
#endif
    raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brimble-content-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRIMBLE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();
    const Options o;
    o.addTo(parser);
    parser.process(announceArguments(QCoreApplication::arguments()));

    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument \"%1\" (see --help)")
                 .arg(parser.positionalArguments().first()));

    if (parser.isSet(o.printNoticeKeyOption)) {
        // Standard output holds the key alone, so that a script can take it as it is.
        std::printf("%s\n", qPrintable(noticeSigner(parser, o)->publicKeyText()));
        return 0;
    }

    ServerOptions options = serverOptions(parser, o);
    applyTestHooks(options);
    const ServerLimits limits = serverLimits(parser, o);
    const std::optional<QString> announceName = announcedName(parser, o);

    const QHostAddress host(parser.value(o.hostOption));
    if (host.isNull())
        fail(QStringLiteral("--host \"%1\" is not an IP address").arg(parser.value(o.hostOption)));
    bool ok = false;
    const uint port = parser.value(o.portOption).toUInt(&ok);
    if (!ok || port > 65535)
        fail(QStringLiteral("--port must be a number from 0 to 65535"));
    if (announceName && host.isLoopback())
        std::fprintf(
            stderr,
            "brimble-content-server: note: announced, but listening on %s only, which other machines "
            "cannot reach (--host 0.0.0.0 listens on every IPv4 network)\n",
            qPrintable(host.toString()));
    if (!host.isLoopback())
        std::fprintf(stderr,
                     "brimble-content-server: note: %s is not a loopback address; other machines can "
                     "reach this server\n",
                     qPrintable(host.toString()));

    ContentServer server(options, limits);
    if (!server.bind(host.toString(), static_cast<quint16>(port)))
        fail(QStringLiteral("cannot listen on %1:%2: %3")
                 .arg(host.toString())
                 .arg(port)
                 .arg(server.errorString()));

    reportServing(options, noticeKeyFileOf(parser, o));
    const QString shownHost =
        host.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host.toString() + u']' : host.toString();
    std::printf("Listening on http://%s:%u\n", qPrintable(shownHost), static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    const StopOnSignal stopOnSignal(server);
    if (!announceName)
        return server.run() ? 0 : 1;
    startAnnouncing(&app, *announceName, server.port(), options.packRoot);
    return serveWithEventLoop(app, server);
}
