// brimble-packs: installs content packs from the command line exactly as the app does
// (same content directory, same preferences), shows what is installed, and builds
// packs and their manifest for content authors.

#include "Commands.h"
#include "RequiredPackFiles.h"
#include "Terminal.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "discovery/AvahiServerDiscovery.h"
#include "preferences/FilePreferencesStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <limits>
#include <memory>

#include <unistd.h>

#ifndef BRIMBLE_VERSION
#error "the build defines the program's version"
#endif

using namespace brimble;
using namespace brimble::packscli;

namespace {

// What a command needs besides its arguments.
enum class Needs {
    Nothing,        // builds, keys, settings: no installed packs
    InstalledPacks, // the pack system, without asking the content server first
    ContentServer   // the pack system and a content server that may be used
};

constexpr qsizetype kAnyCount = std::numeric_limits<qsizetype>::max();

// One command of brimble-packs: its name, how many arguments it takes (after the name)
// and the usage error for another count, what it needs, and what runs it.
struct Command {
    const char *name;
    qsizetype minArguments;
    qsizetype maxArguments;
    const char *wrongCount;
    Needs needs;
    QCoro::Task<int> (*run)(Invocation);
};

const Command kCommands[] = {
    {"ensure", 1, kAnyCount, "ensure needs at least one PACK_ID", Needs::ContentServer, runEnsure},
    {"status", 0, 0, "status takes no arguments", Needs::ContentServer, runStatus},
    {"verify", 0, kAnyCount, "", Needs::InstalledPacks, runVerify},
    {"repair", 0, kAnyCount, "", Needs::ContentServer, runRepair},
    {"remove", 1, kAnyCount, "remove needs at least one PACK_ID", Needs::InstalledPacks, runRemove},
    {"mirror", 1, kAnyCount, "mirror needs a DIR", Needs::ContentServer, runMirror},
    {"build", 2, 2, "build takes SOURCE_DIR and OUT_DIR", Needs::Nothing, runBuild},
    {"keygen", 1, 1, "keygen takes PRIVATE_KEY_FILE", Needs::Nothing, runKeygen},
    {"public-key", 1, 1, "public-key takes PRIVATE_KEY_FILE", Needs::Nothing, runPublicKey},
    {"sign", 2, 2, "sign takes PRIVATE_KEY_FILE and MANIFEST", Needs::Nothing, runSign},
    {"verify-manifest", 1, 1, "verify-manifest takes DIR_OR_URL", Needs::Nothing, runVerifyManifest},
    {"settings", 0, 0, "settings takes no arguments", Needs::Nothing, runSettings},
    {"discover", 0, 0, "discover takes no arguments", Needs::Nothing, runDiscover},
};

const Command *findCommand(const QString &name)
{
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// "ensure, status, ... or settings"
QString commandNames()
{
    QStringList names;
    for (const Command &command : kCommands)
        names.append(QString::fromLatin1(command.name));
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

// The help text, kept in one file from which the manual page is made too.
QString helpText()
{
    QFile file(QStringLiteral(":/brimble-packs/help.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

struct Options {
    QCommandLineOption server{QStringLiteral("server"), QStringLiteral("Content server."),
                              QStringLiteral("URL")};
    QCommandLineOption sign{QStringLiteral("sign"), QStringLiteral("Private key file."),
                            QStringLiteral("FILE")};
    QCommandLineOption serial{QStringLiteral("serial"), QStringLiteral("Manifest serial."),
                              QStringLiteral("N")};
    QCommandLineOption porcelain{QStringLiteral("porcelain"), QStringLiteral("Progress as lines.")};
    QCommandLineOption force{QStringLiteral("force"), QStringLiteral("Remove packs that others depend on.")};
    QCommandLineOption quick{QStringLiteral("quick"),
                             QStringLiteral("mirror: trust unchanged sizes and times.")};
    QCommandLineOption noMedia{QStringLiteral("no-media"), QStringLiteral("mirror: packs alone.")};
    QCommandLineOption media{QStringLiteral("media"), QStringLiteral("build: media index."),
                             QStringLiteral("MEDIA_DIR")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Help.")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Version.")};

    void addTo(QCommandLineParser &parser) const
    {
        for (const QCommandLineOption *option :
             {&server, &sign, &serial, &porcelain, &force, &quick, &noMedia, &media, &help, &version})
            parser.addOption(*option);
    }
};

// Options that belong to one command: refused with any other.
void checkOptionsBelong(const QCommandLineParser &parser, const Options &options, const QString &command)
{
    if (parser.isSet(options.media) && command != QStringLiteral("build"))
        usageError(QStringLiteral("--media belongs to build"));
    if ((parser.isSet(options.quick) || parser.isSet(options.noMedia)) && command != QStringLiteral("mirror"))
        usageError(QStringLiteral("--quick and --no-media belong to mirror"));
    if (parser.isSet(options.serial) && command != QStringLiteral("sign") &&
        !(command == QStringLiteral("build") && parser.isSet(options.sign)))
        usageError(QStringLiteral("--serial belongs to sign and build --sign"));
    if (parser.isSet(options.sign) && command != QStringLiteral("build"))
        usageError(QStringLiteral("--sign belongs to build"));
}

// The serial of a signed manifest: --serial N, or the current Unix time, which grows
// with every publication.
qint64 serialOf(const QCommandLineParser &parser, const Options &options)
{
    if (!parser.isSet(options.serial))
        return QDateTime::currentSecsSinceEpoch();
    bool ok = false;
    const qint64 serial = parser.value(options.serial).toLongLong(&ok);
    if (!ok || serial < 0)
        usageError(QStringLiteral("--serial takes a whole number of 0 or more"));
    return serial;
}

// The command's name among the arguments, options with values skipped (and --media
// taken for a switch, as ensure takes it).
QString commandOf(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--server" || argument == u"--sign" || argument == u"--serial") {
            ++i;
            continue;
        }
        if (!argument.startsWith(u'-'))
            return argument;
    }
    return {};
}

const Command &checkCommand(const QCommandLineParser &parser, const Options &options,
                            const QStringList &arguments, bool ensureMedia)
{
    const QString name = arguments.first();
    const Command *command = findCommand(name);
    if (!command)
        usageError(QStringLiteral("unknown command \"%1\"").arg(name));
    const qsizetype count = arguments.size() - 1;
    // ensure --media alone keeps the media and installs no pack.
    if ((count < command->minArguments && !(ensureMedia && count == 0)) || count > command->maxArguments)
        usageError(QString::fromLatin1(command->wrongCount));
    if (name == QStringLiteral("build") && parser.isSet(options.media) &&
        parser.value(options.media).isEmpty())
        usageError(QStringLiteral("--media needs a MEDIA_DIR"));
    if (parser.isSet(options.force) && name != QStringLiteral("remove"))
        usageError(QStringLiteral("--force belongs to remove"));
    return *command;
}

// The content server in effect must be one that may be used: an allowed address, or a
// folder made by mirror.
void checkContentServer(const QUrl &manifestUrl)
{
    if (manifestUrl.isLocalFile()) {
        // A folder that is not a mirror is a wrong address. One that is missing (a stick
        // not plugged in) is reported like a server that cannot be reached, so that the
        // stored manifest still serves.
        const QString folder = QFileInfo(manifestUrl.toLocalFile().chopped(
                                             QString::fromLatin1(AssetPackManager::kManifestPath).size()))
                                   .absoluteFilePath();
        if (QFileInfo(folder).isDir() && !QFileInfo(manifestUrl.toLocalFile()).isFile())
            usageError(QStringLiteral("the content folder \"%1\" holds no manifest (%2); make one with "
                                      "brimble-packs mirror")
                           .arg(addressForDisplay(contentServerBase()), manifestUrl.toLocalFile()));
        return;
    }
    const QUrl server(contentServerBase());
    if (server.host().isEmpty() || !isAllowedPackAddress(server))
        usageError(QStringLiteral("the content server \"%1\" is not allowed: %2; a folder (a path or a "
                                  "file:// address) serves too%3")
                       .arg(addressForDisplay(contentServerBase()), allowedServersText(),
                            settingFlag(kAllowPlainHttpSetting, false)
                                ? QString()
                                : QStringLiteral("; allow_plain_http = true accepts http from a school's "
                                                 "own server, and so does publisher_keys for signed "
                                                 "content")));
}

// The pack system of this run: the app's folders and preferences, and the content
// server in effect.
struct PackSystem {
    FilePreferencesStore store;
    // Content servers on the local network, unless discover_servers turns them off;
    // declared before the manager, which uses it until its end.
    std::shared_ptr<ServerDiscovery> discovery;
    std::unique_ptr<AssetPackManager> manager;

    explicit PackSystem(const QUrl &manifestUrl)
        : discovery(settingFlag(kDiscoverServersSetting, true) ? std::make_shared<AvahiServerDiscovery>()
                                                               : nullptr),
          manager(std::make_unique<AssetPackManager>(store, appSupportDirectory(), manifestUrl))
    {
        manager->setServerDiscovery(discovery.get());
        // Installed by the app's rule of which files its screens need.
        manager->installed().setRequiredFiles(requiredPackFiles());
        // Failures are reported by the commands, with their causes; the pack system's
        // log lines would say the same twice.
        manager->setLogsFailures(false);
    }
};

} // namespace

// Qt 6.4 reports the cancellation of an aborted transfer twice and warns about it on
// stderr; the warning means nothing to the user, whose messages share that stream.
static QtMessageHandler qtMessageHandler = nullptr;

static void dropQtNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("QNetworkReplyImplPrivate::error: Internal problem")))
        return;
    qtMessageHandler(type, context, message);
}

int main(int argc, char *argv[])
{
    qtMessageHandler = qInstallMessageHandler(dropQtNoise);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brimble-packs"));

    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    // "ensure --media" takes no folder (build --media MEDIA_DIR does).
    const QStringList given = app.arguments();
    const bool ensureMedia =
        commandOf(given) == QStringLiteral("ensure") && given.contains(QStringLiteral("--media"));
    QStringList parsed = given;
    if (ensureMedia)
        parsed.removeAll(QStringLiteral("--media"));
    if (!parser.parse(parsed))
        usageError(parser.errorText());
    if (parser.isSet(options.help)) {
        writeOut(helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        writeOut(QStringLiteral("brimble-packs %1\n").arg(QLatin1String(BRIMBLE_VERSION)));
        return 0;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        usageError(QStringLiteral("a command is missing (%1)").arg(commandNames()));
    checkOptionsBelong(parser, options, arguments.first());
    const qint64 serial = serialOf(parser, options);
    const Command &command = checkCommand(parser, options, arguments, ensureMedia);

    Invocation invocation;
    invocation.arguments = arguments.mid(1);
    invocation.porcelain = parser.isSet(options.porcelain) || !::isatty(STDOUT_FILENO);
    invocation.force = parser.isSet(options.force);
    invocation.quick = parser.isSet(options.quick);
    invocation.media = !parser.isSet(options.noMedia);
    invocation.mediaDir = parser.value(options.media);
    invocation.ensureMedia = ensureMedia;
    invocation.signKey = parser.value(options.sign);
    invocation.serial = serial;

    // --server stands in for the setting content_server (and its environment variable)
    // in this process: the allowed hosts and the settings listing follow it too.
    if (parser.isSet(options.server))
        setCommandLineSetting(kContentServerSetting, parser.value(options.server));
    const QUrl manifestUrl = contentServerUrl(QString::fromLatin1(AssetPackManager::kManifestPath));
    if (command.needs == Needs::ContentServer)
        checkContentServer(manifestUrl);
    std::unique_ptr<PackSystem> packs;
    if (command.needs != Needs::Nothing) {
        packs = std::make_unique<PackSystem>(manifestUrl);
        invocation.manager = packs->manager.get();
    }

    // Started once the event loop runs, so that its exit() is never called too early.
    QTimer::singleShot(0, &app, [&command, invocation] {
        spawn([](const Command *run, Invocation given) -> QCoro::Task<> {
            const int exitCode = co_await run->run(std::move(given));
            QCoreApplication::exit(exitCode);
        }(&command, invocation));
    });
    return app.exec();
}
