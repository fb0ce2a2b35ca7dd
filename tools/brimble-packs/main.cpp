// brimble-packs: installs content packs from the command line exactly as the app does
// (same content directory, same preferences), shows what is installed, and builds
// packs and their manifest for content authors.

#include "MediaIndex.h"
#include "PackBuilder.h"
#include "PackMirror.h"
#include "PackSigning.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "platform/PlatformServices.h"
#include "preferences/FilePreferencesStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/ioctl.h>
#include <unistd.h>

using namespace brimble;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kBarWidth = 30;
constexpr qint64 kRedrawIntervalMs = 100;

const char kHelp[] = R"(Usage:
  brimble-packs [--server URL] [--porcelain] ensure PACK_ID...
  brimble-packs [--server URL] [--porcelain] status
  brimble-packs [--porcelain] verify [PACK_ID...]
  brimble-packs [--server URL] [--porcelain] repair [PACK_ID...]
  brimble-packs [--force] [--porcelain] remove PACK_ID...
  brimble-packs [--server URL] [--porcelain] [--quick] [--no-media] mirror [PACK_ID...] DIR
  brimble-packs build [--media MEDIA_DIR] [--sign PRIVATE_KEY_FILE [--serial N]] SOURCE_DIR OUT_DIR
  brimble-packs [--porcelain] keygen PRIVATE_KEY_FILE
  brimble-packs [--porcelain] public-key PRIVATE_KEY_FILE
  brimble-packs sign PRIVATE_KEY_FILE [--serial N] MANIFEST
  brimble-packs [--porcelain] verify-manifest DIR_OR_URL
  brimble-packs [--server URL] settings
  brimble-packs --help

Installs and inspects the content packs of Brimble Education, and builds them.

Commands:
  ensure PACK_ID...   Makes sure each pack, with every pack it depends on, is
                      installed in the version the content server's manifest names,
                      one pack after the other. Packs go where the app looks for
                      them ($XDG_DATA_HOME/brimble-education/brimble_content) and are
                      recorded in the app's preferences
                      ($XDG_CONFIG_HOME/brimble-education/preferences.json), so the app
                      finds them current. After each pack it prints
                        ready<TAB>PACK_ID<TAB>ENTRY_PATH
                      where ENTRY_PATH is the absolute path of the pack's entry file.
                      Installs take turns with the app's and other brimble-packs
                      runs: while another one is installing, this one says
                      "waiting for another install to finish" on stderr and waits
                      (at most 5 minutes). What earlier, interrupted installs left
                      in the content folder's .downloads is removed, except a part
                      file that the next download of its pack continues.
                      When a newer version of an installed pack cannot be had (no
                      network, a time-out, an HTTP error, a wrong digest, a refused
                      archive) and the installed tree is complete, that version stays
                      in use: the reason and a line
                        brimble-packs: PACK_ID: the installed version N stays in use
                      go to stderr, the ready line is still printed, and the exit
                      status is 1. The next ensure tries the update again.
                      When the content server cannot be reached, the manifest stored
                      by the last good fetch serves, and a line on stderr says so
                      with the cause and that manifest's date.
  status              Lists each pack of the manifest, and each installed pack the
                      manifest no longer lists: its version in the manifest ("-" when
                      none), the installed version ("-" when none), whether it is
                      current, and the space its files take on disk; then the total.
                      --porcelain: PACK<TAB>MANIFEST<TAB>INSTALLED<TAB>CURRENT<TAB>BYTES
                      per pack, and a last line total<TAB><TAB><TAB><TAB>BYTES.
                      When the content server cannot be reached, the manifest stored
                      by the last good fetch is used: status says so, with the cause
                      and the date of that manifest ("showing the stored manifest
                      from DATE"; on stderr with --porcelain), and names the column
                      MATCHES STORED instead of CURRENT.
                      With publisher_keys set, a first line says who signed the
                      manifest in use and its serial:
                        Manifest: signed by KEY, serial N
                      (--porcelain: manifest<TAB>signed<TAB>KEY<TAB>SERIAL), where KEY
                      is the first 8 characters of the public key; when the server's
                      manifest was refused, the reason goes to stderr.
  verify [PACK_ID...] Re-reads the files of the installed packs (all when none is
                      named) and compares them with the list of files, sizes and
                      SHA-256 digests recorded when each pack was installed. Prints per
                      pack "ok", or the files missing, changed or added, or "no file
                      index" (installed before such lists were kept), or "not
                      installed". Needs no network. --porcelain:
                        PACK<TAB>missing|changed|added<TAB>PATH   (each finding)
                        PACK<TAB>ok|damaged|no-index|not-installed
                      Without --porcelain it then says what the stored manifest,
                      and from when, names of other versions ("ok" speaks of the
                      files, not of newer versions). Exit status 1 when any pack is
                      not "ok".
  repair [PACK_ID...] Verifies like verify, then installs every damaged pack (and
                      every pack without a file index) again from the content server
                      or mirror, with the progress lines of ensure and then
                        repaired<TAB>PACK_ID<TAB>ENTRY_PATH
                      Exit status 1 when a pack could not be repaired.
  remove PACK_ID...   Removes installed packs: their files, their recorded versions
                      and their file lists. Refuses (exit status 1, nothing removed)
                      when another installed pack that is not removed too depends on
                      one of them, unless --force is given. Prints
                        removed<TAB>PACK_ID
  mirror [PACK_ID...] DIR
                      Copies the content server's manifest and the archives of the
                      named packs with everything they depend on (all packs when none
                      is named), and the media that pages play, into DIR, checking each
                      digest, in the server's own layout:
                      DIR/resource/brimbleeduction/assets/upload/ holds manifest.json
                      (only the copied packs, each "url" the archive's file name beside
                      it) and PACK_ID-VERSION.zip; a signed manifest is copied byte for
                      byte with its signature manifest.json.sig (all its packs listed),
                      and its archives lie beside it under the names of their addresses; DIR/resource/brimbleeduction/assets/
                      media/ holds the files that the server's media index (media.json,
                      see build --media) lists, and that index. Serve DIR as the root
                      of any static web server, or use it as the content server
                      directly (--server DIR, or file:///path/to/DIR). Running it again
                      reads every archive and media file back and fetches what is
                      missing, changed or damaged (bit rot on a stick), and continues a
                      copy that broke off; files that an earlier mirror wrote and that
                      the server no longer lists are deleted, nothing else. A server
                      without a media index: mirror says so on stderr and copies the
                      packs alone. One mirror at a time works on DIR (a second one
                      fails at once); links inside DIR's layout are refused. Prints
                        mirrored<TAB>PACK_ID<TAB>VERSION<TAB>fetched|unchanged
                        media<TAB>PATH<TAB>fetched|unchanged
                      --quick trusts files whose size and time are those recorded when
                      they were last read (faster, but damage goes unseen); --no-media
                      copies the packs alone and leaves the media folder as it is.
  build SOURCE_DIR OUT_DIR
                      Builds packs for the content server. SOURCE_DIR holds one folder
                      per pack id and a packs.json:
                        {"packs": {
                          "shared_assets": {"version": 1, "entry": "shared_assets/index.html"},
                          "songs": {"version": 3, "entry": "songs/index.html",
                                    "dependencies": ["shared_assets"]}}}
                      ("entry" defaults to PACK_ID/index.html, "dependencies" to none).
                      Writes OUT_DIR/PACK_ID-VERSION.zip for each pack (its files inside
                      a top-level folder named PACK_ID, sorted, with fixed timestamps;
                      mp4, mp3, gif, png, jpg and other compressed media stored as they
                      are) and OUT_DIR/manifest.json, whose "url" of each pack is the
                      archive's file name, next to the manifest. The same sources give
                      the same bytes. Serve OUT_DIR's files at
                      /resource/brimbleeduction/assets/upload/ on the content server.
                      --media MEDIA_DIR also writes MEDIA_DIR/media.json, the media
                      index that mirror copies the media by:
                        {"files": [{"path": "song-twinkle.mp4", "size": N,
                                    "sha256": "..."}, ...]}
                      (every file below MEDIA_DIR, paths relative to it, sorted; dot
                      files skipped; a link is refused) and prints
                        media-index<TAB>PATH<TAB>FILES
                      Serve MEDIA_DIR at /resource/brimbleeduction/assets/media/.
                      --sign PRIVATE_KEY_FILE also signs the manifest as sign does,
                      with --serial N or else the current Unix time as its serial.
  keygen PRIVATE_KEY_FILE
                      Makes a publisher's Ed25519 key: writes the private key in PEM
                      to PRIVATE_KEY_FILE, readable by its owner only (mode 0600),
                      refusing a path that exists, and prints the public key as one
                      line of base64 (--porcelain: public-key<TAB>BASE64). Give the
                      public key to the schools (publisher_keys); keep the private
                      key off the content server, with a backup in a safe place.
                      This program never prints it.
  public-key PRIVATE_KEY_FILE
                      Prints the public key of a private key file as keygen does.
  sign PRIVATE_KEY_FILE MANIFEST
                      Signs a manifest made by other tools: sets its top-level
                      "serial" (--serial N, or else the current Unix time; each
                      publication needs a higher one), rewrites MANIFEST atomically
                      and writes MANIFEST.sig, the base64 Ed25519 signature of its
                      exact bytes. Publish both together; any change to the
                      manifest afterwards needs a new signature. Prints
                        signed<TAB>MANIFEST<TAB>SERIAL<TAB>KEY
  verify-manifest DIR_OR_URL
                      Checks a manifest and its signature with the publisher_keys
                      in effect, installing nothing. DIR_OR_URL is a folder holding
                      manifest.json (a build's OUT_DIR), a folder made by mirror, a
                      content server's base address, or the address of a
                      manifest.json. Prints "ok: signed by KEY, serial N" (--porcelain:
                      ok<TAB>KEY<TAB>SERIAL), or the reason on stderr with exit status
                      1: "no signature", "signature does not verify", ...
  settings            Prints each setting in effect (see Settings below) as
                        KEY<TAB>VALUE<TAB>SOURCE
                      where SOURCE is "environment NAME", the settings file's path
                      or "default".

Options:
  --server URL        The content server's base address, for example
                      https://content.example.org. Plain http is accepted only on
                      this machine (localhost, 127.0.0.1, ::1), where the setting
                      allow_plain_http is on, or from any host when publisher_keys
                      is set (then the signature, not the road, is trusted). A
                      folder made by mirror serves too:
                      file:///media/usb/brimble or a plain absolute path; no network
                      is used then. Without it the setting content_server is used
                      (see Settings), and without that the address the program was
                      built with.
  --force             remove: removes packs that other installed packs depend on.
  --quick             mirror: trusts files whose size and time are unchanged.
  --no-media          mirror: copies the packs alone.
  --media MEDIA_DIR   build: writes the media index of MEDIA_DIR.
  --sign FILE         build: signs the manifest with this private key file.
  --serial N          build --sign, sign: the manifest's serial (an integer).
  --porcelain         Progress as lines instead of a progress bar (the default when
                      the output is not a terminal; the bar speaks English, or
                      Burmese where LC_ALL, LC_MESSAGES or LANG starts with "my"):
                        PACK_ID<TAB>FRACTION<TAB>MESSAGE
                      FRACTION from 0.0000 to 1.0000, each line break of the message
                      written as the two characters \n. Status lines are tab-separated.
  -h, --help          Shows this text.

Settings:
  The app and this program read the same settings. Each is taken from the first
  of: its environment variable; the user's file
  $XDG_CONFIG_HOME/brimble-education/settings.conf (~/.config/...); the machine's
  file brimble-education/settings.conf in $XDG_CONFIG_DIRS (/etc/xdg/...), which
  points every user of a machine at a school's server; the built-in default.
  A settings file holds "key = value" lines; '#' starts a comment:
    content_server = https://content.example.org
  content_server     BRIMBLE_CONTENT_SERVER     the content server's base address
  allow_plain_http   BRIMBLE_ALLOW_PLAIN_HTTP   true: accept plain http from the
                                                content server's own host (a school's
                                                server on its own network)
  fullscreen         BRIMBLE_FULLSCREEN         true: the app starts in full screen
  publisher_keys     BRIMBLE_PUBLISHER_KEYS     the publishers' public keys (base64,
                                                separated by commas): a manifest is used
                                                only when one of them signed it and its
                                                serial is not older than the stored
                                                one's; manifests and archives may then
                                                come over plain http from any host

Environment:
  BRIMBLE_PACKS_TIMINGS=1  prints the time of each install step on stderr:
                             timing<TAB>PACK_ID<TAB>STEP<TAB>SECONDS
                           (seconds since the pack's install began; steps receiving,
                           downloaded, verified, extracted, unpacked, old-moved,
                           swapped, recorded)

Downloads that break off (a lost connection, a power cut) are continued by the next
ensure, repair or mirror of the same archive.

Failures: stderr has the app's own message for it (the one children see), then a line
  brimble-packs: CAUSE
in English: "connection refused at HOST:PORT", "host name not found: HOST", "TLS
certificate not valid for HOST ..." or "... not trusted ..." with its issuer, "HTTP
404 at URL", "folder missing: PATH", "time-out after 20 s ...", and so on. Passwords in
addresses are shown as ***.

Exit status: 0 done; 1 a pack could not be installed, updated, built, verified,
repaired, removed or mirrored (the reason on stderr); 2 wrong usage.
)";

void writeOut(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeError(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Whether the person at the terminal reads Burmese: the locale of messages (LC_ALL, else
// LC_MESSAGES, else LANG) is Burmese.
bool readsBurmese()
{
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return value.startsWith("my");
    }
    return false;
}

// The pack system's progress texts are the app's, for children, in Burmese; a person at
// a terminal reads them in English unless the locale is Burmese.
QString progressTextFor(const QString &message, bool burmese)
{
    if (burmese)
        return message;
    const QString downloading = QString::fromUtf8(packtext::kDownloading);
    if (message.startsWith(downloading))
        return QStringLiteral("downloading") + message.mid(downloading.size());
    static const QList<QPair<const char *, const char *>> texts = {
        {packtext::kVerifying, "checking the digest"},
        {packtext::kPreparing, "unpacking"},
        {packtext::kReady, "ready"},
    };
    for (const auto &[part, english] : texts) {
        if (message == QString::fromUtf8(part))
            return QString::fromLatin1(english);
    }
    return message;
}

[[noreturn]] void usageError(const QString &message)
{
    writeError(QStringLiteral("brimble-packs: %1\nTry 'brimble-packs --help'.").arg(message));
    std::exit(kExitUsage);
}

// Shows progress either as one line per report or as a progress bar on a terminal.
class ProgressView {
public:
    explicit ProgressView(bool porcelain) : _porcelain(porcelain), _burmese(readsBurmese())
    {
        _sinceDraw.start();
    }

    void report(const QString &packId, double fraction, const QString &message)
    {
        if (_porcelain) {
            QString escaped = message;
            escaped.replace(u'\n', QStringLiteral("\\n"));
            writeOut(packId + u'\t' + QString::number(fraction, 'f', 4) + u'\t' + escaped + u'\n');
            return;
        }
        // Every block reports; redraw at a calm pace, but never skip a change of phase.
        const bool phaseChange = fraction >= 0.96 || packId != _lastPack;
        if (!phaseChange && _sinceDraw.elapsed() < kRedrawIntervalMs)
            return;
        _sinceDraw.restart();
        _lastPack = packId;
        const int filled = int(fraction * kBarWidth + 0.5);
        QString line = QStringLiteral("%1 [%2%3] %4% %5")
                           .arg(packId, QString(filled, u'#'), QString(kBarWidth - filled, u'-'))
                           .arg(int(fraction * 100 + 0.5), 3)
                           .arg(progressTextFor(message, _burmese).replace(u'\n', QStringLiteral("  ")));
        // A line wider than the terminal would wrap, and the next redraw would then
        // start in the wrong place.
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
            line.truncate(size.ws_col - 1);
        writeOut(QStringLiteral("\r\x1b[K") + line);
        _drawn = true;
        if (fraction >= 1.0) // each pack keeps its finished line
            finishLine();
    }

    void finishLine()
    {
        if (_drawn)
            writeOut(QStringLiteral("\n"));
        _drawn = false;
        _lastPack.clear();
    }

private:
    bool _porcelain;
    bool _burmese;
    bool _drawn = false;
    QString _lastPack;
    QElapsedTimer _sinceDraw;
};

// Measurement hooks, and in test builds test hooks, read from the environment. The clock
// restarts when each pack's ensure begins.
class InstallHooks {
public:
    void install(AssetPackManager &manager)
    {
#ifdef BRIMBLE_TEST_HOOKS
        const QString killAt = qEnvironmentVariable("BRIMBLE_TEST_KILL_AT");
#else
        const QString killAt; // shipped programs have no test hooks
#endif
        _timings = qEnvironmentVariable("BRIMBLE_PACKS_TIMINGS") == QStringLiteral("1");
        if (killAt.isEmpty() && !_timings)
            return;
        // BRIMBLE_TEST_KILL_AT=STEP[:PACK_ID] ends the process abruptly at that install
        // step, as a power cut or a killed app would. The step "old-moved" exists only
        // when the folders are renamed in turn, so asking for it turns the exchange off.
        _killStep = killAt.section(u':', 0, 0);
        _killPack = killAt.section(u':', 1);
        if (_killStep == QStringLiteral("old-moved"))
            manager.setAtomicExchange(false);
        manager.setInstallObserver(
            [this](const QString &packId, AssetPackManager::InstallStep step) { observe(packId, step); });
    }

    void packStarted()
    {
        _clock.start();
    }

    void packDone(const QString &packId)
    {
        if (_timings)
            printTiming(packId, QStringLiteral("ready"));
    }

private:
    void observe(const QString &packId, AssetPackManager::InstallStep step)
    {
        const QString name = QString::fromLatin1(AssetPackManager::stepName(step));
        if (_timings)
            printTiming(packId, name);
        if (name == _killStep && (_killPack.isEmpty() || _killPack == packId)) {
            std::fflush(stdout);
            ::kill(::getpid(), SIGKILL);
        }
    }

    void printTiming(const QString &packId, const QString &step)
    {
        writeError(QStringLiteral("timing\t%1\t%2\t%3")
                       .arg(packId, step)
                       .arg(double(_clock.nsecsElapsed()) / 1e9, 0, 'f', 3));
    }

    bool _timings = false;
    QString _killStep;
    QString _killPack;
    QElapsedTimer _clock;
};

// Reports a failure: the pack system's own message unchanged (the app's text), then its
// cause in plain English; anything else plainly.
int reportFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AssetPackException &e) {
        writeError(e.message);
        if (!e.adultCause.isEmpty())
            writeError(QStringLiteral("brimble-packs: %1").arg(e.adultCause));
    } catch (...) {
        writeError(QStringLiteral("brimble-packs: %1").arg(describeError(std::current_exception())));
    }
    return kExitFailure;
}

// "the content server could not be reached (CAUSE)": why the stored manifest serves. A
// manifest refused for its signature or serial is said so by reportManifestRefusal.
QString unreachableText(const AssetPackManager::ManifestOrigin &origin)
{
    return QStringLiteral("the content server could not be reached (%1)").arg(origin.fetchFailure);
}

// Says once on stderr when this run uses the stored manifest: the server's may be newer.
void noteStoredManifest(const AssetPackManager &manager)
{
    static bool noted = false;
    const AssetPackManager::ManifestOrigin &origin = manager.manifestOrigin();
    if (noted || !origin.storedCopy || !manager.manifestRefusal().isEmpty())
        return;
    noted = true;
    writeError(QStringLiteral("brimble-packs: %1; using the stored manifest from %2")
                   .arg(unreachableText(origin), AssetPackManager::describeSavedAt(origin.savedAt)));
}

// Why the content server's manifest was not used, when its signature or serial was refused.
void reportManifestRefusal(const AssetPackManager &manager, bool storedCopyUsed)
{
    if (manager.manifestRefusal().isEmpty())
        return;
    writeError(QStringLiteral("brimble-packs: the manifest of %1 was refused: %2%3")
                   .arg(manager.manifestUrl().toDisplayString(), manager.manifestRefusal(),
                        storedCopyUsed ? QStringLiteral("; the stored manifest is used") : QString()));
}

QCoro::Task<int> runEnsure(QStringList packIds, bool porcelain)
{
    AssetPackManager &manager = AssetPackManager::instance();
    InstallHooks hooks;
    hooks.install(manager);
    ProgressView view(porcelain);
    manager.setLockWaitHandler([&view](const QString &packId) {
        view.finishLine();
        writeError(QStringLiteral("brimble-packs: %1: waiting for another install to finish").arg(packId));
    });
    // Updates that failed while the installed version stays in use, reported after the pack.
    struct KeptVersion {
        QString packId;
        qint64 version = 0;
        std::exception_ptr failure;
    };
    QList<KeptVersion> kept;
    manager.setKeptVersionHandler([&kept](const QString &packId, qint64 version, std::exception_ptr failure) {
        kept.append(KeptVersion{packId, version, std::move(failure)});
    });
    int exitCode = 0;
    for (const QString &packId : packIds) {
        hooks.packStarted();
        kept.clear();
        QString entry;
        try {
            // A named callback: g++ 12 destroys a std::function built inside a co_await
            // expression twice.
            AssetPackProgress onProgress = [&view](QString id, double fraction, QString message) {
                view.report(id, fraction, message);
            };
            entry = co_await manager.ensurePack(packId, std::move(onProgress));
        } catch (...) {
            view.finishLine();
            noteStoredManifest(manager);
            reportManifestRefusal(manager, false);
            co_return reportFailure(std::current_exception());
        }
        hooks.packDone(packId);
        view.finishLine();
        noteStoredManifest(manager);
        if (packId == packIds.first())
            reportManifestRefusal(manager, true);
        for (const KeptVersion &failed : kept) {
            exitCode = reportFailure(failed.failure);
            writeError(QStringLiteral("brimble-packs: %1: the installed version %2 stays in use")
                           .arg(failed.packId)
                           .arg(failed.version));
        }
        writeOut(QStringLiteral("ready\t%1\t%2\n").arg(packId, entry));
    }
    co_return exitCode;
}

// Left-aligned columns, two spaces apart.
void writeTable(QList<QStringList> rows)
{
    if (rows.isEmpty())
        return;
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    }
    for (const QStringList &row : rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column)
            line += row[column].leftJustified(widths[column] + 2);
        writeOut(line.trimmed() + u'\n');
    }
}

QCoro::Task<int> runStatus(bool porcelain)
{
    AssetPackManager &manager = AssetPackManager::instance();
    try {
        std::optional<AssetPackManifest> loaded;
        try {
            loaded = co_await manager.loadManifest();
        } catch (...) {
            reportManifestRefusal(manager, false);
            throw;
        }
        const AssetPackManifest manifest = *loaded;
        reportManifestRefusal(manager, true);
        if (const auto trust = manager.manifestTrust())
            writeOut(porcelain
                         ? QStringLiteral("manifest\tsigned\t%1\t%2\n").arg(trust->keyName).arg(trust->serial)
                         : QStringLiteral("Manifest: signed by %1, serial %2\n")
                               .arg(trust->keyName)
                               .arg(trust->serial));
        // Offline, the packs are compared with the stored manifest, which may be old: say
        // so, rather than call them current.
        const AssetPackManager::ManifestOrigin origin = manager.manifestOrigin();
        const QString storedFrom = AssetPackManager::describeSavedAt(origin.savedAt);
        if (origin.storedCopy && porcelain && manager.manifestRefusal().isEmpty())
            writeError(QStringLiteral("brimble-packs: %1; showing the stored manifest from %2")
                           .arg(unreachableText(origin), storedFrom));
        QList<QStringList> rows;
        qint64 total = 0;
        QStringList listed;
        for (const auto &[packId, pack] : manifest.packs()) {
            // An id that cannot name a folder is never installed; one with a tab or a
            // line break would also forge lines of this listing.
            if (AssetPackManager::isUsablePackId(packId))
                listed.append(packId);
            else
                writeError(
                    QStringLiteral("brimble-packs: the manifest lists a pack whose id cannot be used: %1")
                        .arg(QString::fromLatin1(packId.toUtf8().toPercentEncoding(" "))));
        }
        // Installed packs that the manifest no longer lists still take space.
        QStringList ids = listed;
        for (const QString &packId : manager.installedPackIds()) {
            if (!ids.contains(packId))
                ids.append(packId);
        }
        for (const QString &packId : ids) {
            const AssetPack *pack = manifest.find(packId);
            const std::optional<qint64> installed = co_await manager.installedVersion(packId);
            bool current = false;
            if (pack)
                current = co_await manager.isCurrent(packId, *pack);
            const qint64 size = co_await manager.sizeOnDisk(packId);
            total += size;
            rows.append({packId, pack ? QString::number(pack->version) : QStringLiteral("-"),
                         installed ? QString::number(*installed) : QStringLiteral("-"),
                         current ? QStringLiteral("yes") : QStringLiteral("no"),
                         porcelain
                             ? QString::number(size)
                             : (size > 0 ? AssetPackManager::_formatBytes(size) : QStringLiteral("-"))});
        }
        if (porcelain) {
            for (const QStringList &row : rows)
                writeOut(row.join(u'\t') + u'\n');
            writeOut(QStringLiteral("total\t\t\t\t%1\n").arg(total));
            co_return 0;
        }
        if (origin.storedCopy) {
            QString first = unreachableText(origin);
            first[0] = first[0].toUpper();
            writeOut(
                QStringLiteral("%1.\nShowing the stored manifest from %2: whether a newer version exists "
                               "is unknown.\n\n")
                    .arg(first, storedFrom));
        }
        rows.prepend({QStringLiteral("PACK"), QStringLiteral("MANIFEST"), QStringLiteral("INSTALLED"),
                      origin.storedCopy ? QStringLiteral("MATCHES STORED") : QStringLiteral("CURRENT"),
                      QStringLiteral("SIZE")});
        rows.append({QStringLiteral("total"), QString(), QString(), QString(),
                     total > 0 ? AssetPackManager::_formatBytes(total) : QStringLiteral("-")});
        writeTable(rows);
    } catch (...) {
        co_return reportFailure(std::current_exception());
    }
    co_return 0;
}

// After verify: its "ok" speaks of the files, not of newer versions, and verify asks no
// server; what the stored manifest said, and when, is all that is known offline.
QCoro::Task<> describeCurrency(AssetPackManager &manager, QStringList packIds)
{
    writeOut(QStringLiteral("\nThe files were compared with what each install recorded; the content server "
                            "was not asked for newer versions (status asks it).\n"));
    const std::optional<AssetPackManager::StoredManifest> stored = co_await manager.storedManifest();
    if (!stored) {
        writeOut(QStringLiteral("No stored manifest: whether newer versions exist is unknown.\n"));
        co_return;
    }
    QStringList newer;
    for (const QString &packId : packIds) {
        const AssetPack *pack = stored->manifest.find(packId);
        if (!pack || !AssetPackManager::isUsablePackId(packId))
            continue;
        const std::optional<qint64> installed = co_await manager.installedVersion(packId);
        if (installed && *installed != pack->version)
            newer.append(QStringLiteral("%1 (version %2; %3 installed)")
                             .arg(packId)
                             .arg(pack->version)
                             .arg(*installed));
    }
    const QString from = AssetPackManager::describeSavedAt(stored->savedAt);
    if (newer.isEmpty())
        writeOut(
            QStringLiteral("The stored manifest from %1 names no other version of these packs.\n").arg(from));
    else
        writeOut(QStringLiteral("The stored manifest from %1 names other versions of: %2.\n")
                     .arg(from, newer.join(QStringLiteral(", "))));
}

// verify, and with `repair` the reinstall of what verify finds damaged.
QCoro::Task<int> runVerify(QStringList packIds, bool porcelain, bool repair)
{
    using State = AssetPackManager::Verification::State;
    AssetPackManager &manager = AssetPackManager::instance();
    if (packIds.isEmpty())
        packIds = manager.installedPackIds();
    int exitCode = 0;
    QStringList damaged;
    for (const QString &packId : packIds) {
        AssetPackManager::Verification verification;
        try {
            verification = co_await manager.verifyPack(packId);
        } catch (...) {
            reportFailure(std::current_exception());
            exitCode = kExitFailure;
            continue;
        }
        const PackDamage &damage = verification.damage;
        switch (verification.state) {
        case State::Ok:
            writeOut(porcelain ? packId + QStringLiteral("\tok\n") : packId + QStringLiteral(": ok\n"));
            break;
        case State::NotInstalled:
            writeOut(porcelain ? packId + QStringLiteral("\tnot-installed\n")
                               : packId + QStringLiteral(": not installed\n"));
            // Nothing to repair is not a repair: ensure installs a pack.
            if (repair)
                writeError(QStringLiteral("brimble-packs: %1 is not installed, so it cannot be repaired "
                                          "(brimble-packs ensure %1 installs it)")
                               .arg(packId));
            exitCode = kExitFailure;
            break;
        case State::NoIndex:
            writeOut(porcelain
                         ? packId + QStringLiteral("\tno-index\n")
                         : packId + QStringLiteral(": no file index (installed before file indexes were "
                                                   "kept); repair installs it again\n"));
            damaged.append(packId);
            break;
        case State::Damaged:
            if (porcelain) {
                for (const QString &path : damage.missing)
                    writeOut(packId + QStringLiteral("\tmissing\t") + path + u'\n');
                for (const QString &path : damage.changed)
                    writeOut(packId + QStringLiteral("\tchanged\t") + path + u'\n');
                for (const QString &path : damage.added)
                    writeOut(packId + QStringLiteral("\tadded\t") + path + u'\n');
                writeOut(packId + QStringLiteral("\tdamaged\n"));
            } else {
                writeOut(QStringLiteral("%1: damaged (%2 missing, %3 changed, %4 added)\n")
                             .arg(packId)
                             .arg(damage.missing.size())
                             .arg(damage.changed.size())
                             .arg(damage.added.size()));
                for (const QString &path : damage.missing)
                    writeOut(QStringLiteral("  missing  ") + path + u'\n');
                for (const QString &path : damage.changed)
                    writeOut(QStringLiteral("  changed  ") + path + u'\n');
                for (const QString &path : damage.added)
                    writeOut(QStringLiteral("  added    ") + path + u'\n');
            }
            damaged.append(packId);
            break;
        }
    }
    if (!repair) {
        if (!porcelain)
            co_await describeCurrency(manager, packIds);
        co_return damaged.isEmpty() ? exitCode : kExitFailure;
    }

    ProgressView view(porcelain);
    const AssetPackProgress progress = [&view](QString id, double fraction, QString message) {
        view.report(id, fraction, message);
    };
    for (const QString &packId : damaged) {
        QString entry;
        try {
            entry = co_await manager.reinstallPack(packId, progress);
        } catch (...) {
            view.finishLine();
            noteStoredManifest(manager);
            reportFailure(std::current_exception());
            exitCode = kExitFailure;
            continue;
        }
        view.finishLine();
        noteStoredManifest(manager);
        writeOut(QStringLiteral("repaired\t%1\t%2\n").arg(packId, entry));
    }
    co_return exitCode;
}

QCoro::Task<int> runRemove(QStringList packIds, bool force)
{
    AssetPackManager &manager = AssetPackManager::instance();
    try {
        const QStringList installed = manager.installedPackIds();
        for (const QString &packId : packIds) {
            std::optional<qint64> version;
            if (AssetPackManager::isUsablePackId(packId))
                version = co_await manager.installedVersion(packId);
            if (!AssetPackManager::isUsablePackId(packId) || (!installed.contains(packId) && !version)) {
                writeError(QStringLiteral("brimble-packs: the pack %1 is not installed").arg(packId));
                co_return kExitFailure;
            }
            if (force)
                continue;
            QStringList dependents = co_await manager.installedDependents(packId);
            dependents.removeIf([&](const QString &id) { return packIds.contains(id); });
            if (!dependents.isEmpty()) {
                writeError(
                    QStringLiteral("brimble-packs: not removing %1: the installed %2 %3 on it (--force "
                                   "removes it anyway)")
                        .arg(packId, dependents.join(QStringLiteral(", ")),
                             dependents.size() == 1 ? QStringLiteral("pack depends")
                                                    : QStringLiteral("packs depend")));
                co_return kExitFailure;
            }
        }
        for (const QString &packId : packIds) {
            co_await manager.removePack(packId);
            writeOut(QStringLiteral("removed\t%1\n").arg(packId));
        }
    } catch (...) {
        co_return reportFailure(std::current_exception());
    }
    co_return 0;
}

QCoro::Task<int> runMirror(QStringList packIds, QString folder, bool porcelain, bool quick, bool media)
{
    ProgressView view(porcelain);
    const AssetPackProgress progress = [&view](QString id, double fraction, QString message) {
        view.report(id, fraction, message);
    };
    int exitCode = 0;
    try {
        PackMirror mirror(AssetPackManager::instance(), folder);
        mirror.setQuick(quick);
        mirror.setMedia(media);
        mirror.open();
        const QList<MirroredPack> mirrored = co_await mirror.mirrorPacks(packIds, progress);
        view.finishLine();
        for (const MirroredPack &pack : mirrored)
            writeOut(QStringLiteral("mirrored\t%1\t%2\t%3\n")
                         .arg(pack.id)
                         .arg(pack.version)
                         .arg(pack.fetched ? QStringLiteral("fetched") : QStringLiteral("unchanged")));
        if (media) {
            const MediaMirrorOutcome outcome = co_await mirror.mirrorMedia(progress);
            view.finishLine();
            if (!outcome.indexFound)
                writeError(
                    QStringLiteral("brimble-packs: the content server has no media index (%1); only the "
                                   "packs were mirrored")
                        .arg(outcome.indexUrl.toString()));
            for (const MirroredMedia &file : outcome.files)
                writeOut(QStringLiteral("media\t%1\t%2\n")
                             .arg(file.path,
                                  file.fetched ? QStringLiteral("fetched") : QStringLiteral("unchanged")));
            for (const auto &[path, failure] : outcome.failures) {
                writeError(QStringLiteral("brimble-packs: the media file %1 could not be copied:").arg(path));
                exitCode = reportFailure(failure);
            }
        }
    } catch (...) {
        view.finishLine();
        co_return reportFailure(std::current_exception());
    }
    co_return exitCode;
}

int runSign(const QString &keyPath, const QString &manifestPath, qint64 serial)
{
    try {
        const SignedManifest signedManifest = signManifestFile(keyPath, manifestPath, serial);
        writeOut(QStringLiteral("signed\t%1\t%2\t%3\n")
                     .arg(manifestPath)
                     .arg(signedManifest.serial)
                     .arg(publisherKeyName(signedManifest.publicKey)));
    } catch (...) {
        return reportFailure(std::current_exception());
    }
    return 0;
}

int runBuild(const QString &sourceDir, const QString &outDir, const QString &mediaDir, const QString &signKey,
             qint64 serial)
{
    try {
        // An unusable key stops the build before anything is written.
        if (!signKey.isEmpty())
            publicKeyOfKeyFile(signKey);
        for (const BuiltPack &pack : buildPacks(sourceDir, outDir))
            writeOut(QStringLiteral("built\t%1\t%2\t%3\t%4\t%5\n")
                         .arg(pack.id)
                         .arg(pack.version)
                         .arg(pack.archiveName)
                         .arg(pack.size)
                         .arg(pack.sha256));
        const QString manifestPath = outDir + QStringLiteral("/manifest.json");
        writeOut(QStringLiteral("manifest\t%1\n").arg(manifestPath));
        if (!mediaDir.isEmpty()) {
            const QList<MediaFile> files = buildMediaIndex(mediaDir);
            writeOut(QStringLiteral("media-index\t%1\t%2\n")
                         .arg(mediaDir + u'/' + QLatin1String(kMediaIndexName))
                         .arg(files.size()));
        }
        const QString signaturePath = manifestPath + QLatin1String(kSignatureFileSuffix);
        if (signKey.isEmpty()) {
            // A signature of an earlier build would not match the new manifest.
            if (QFileInfo::exists(signaturePath) && !QFile::remove(signaturePath))
                throw PackSigningError(
                    QStringLiteral("Cannot remove the old signature %1").arg(signaturePath));
            return 0;
        }
        return runSign(signKey, manifestPath, serial);
    } catch (...) {
        return reportFailure(std::current_exception());
    }
}

int runKeygen(const QString &keyPath, bool porcelain, bool create)
{
    try {
        const QByteArray publicKey = create ? createPrivateKeyFile(keyPath) : publicKeyOfKeyFile(keyPath);
        const QString text = publisherKeyText(publicKey);
        writeOut(porcelain ? QStringLiteral("public-key\t%1\n").arg(text) : text + u'\n');
    } catch (...) {
        return reportFailure(std::current_exception());
    }
    return 0;
}

// A store that keeps nothing: verify-manifest reads no state and leaves none.
class NoPreferencesStore final : public PreferencesStore {
public:
    QCoro::Task<std::optional<QString>> getString(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<qint64>> getInt(QString) override { co_return std::nullopt; }
    QCoro::Task<> setString(QString, QString) override { co_return; }
    QCoro::Task<> setInt(QString, qint64) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
};

// The manifest address that a folder, a server's base address or a manifest's own
// address names.
QUrl manifestAddressOf(const QString &target)
{
    const QString manifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
    if (target.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
        target.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)) {
        const QUrl url(target);
        if (url.path().endsWith(QStringLiteral(".json")))
            return url;
        QString base = target;
        while (base.endsWith(u'/'))
            base.chop(1);
        return QUrl(base + manifestPath);
    }
    const QString path = target.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)
                             ? QUrl(target).toLocalFile()
                             : QFileInfo(target).absoluteFilePath();
    if (QFileInfo(path).isFile())
        return QUrl::fromLocalFile(path);
    if (QFileInfo(path + QStringLiteral("/manifest.json")).isFile())
        return QUrl::fromLocalFile(path + QStringLiteral("/manifest.json"));
    return QUrl::fromLocalFile(path + manifestPath);
}

QCoro::Task<int> runVerifyManifest(QString target, bool porcelain)
{
    const PublisherKeys keys = configuredPublisherKeys();
    if (!keys.isSet()) {
        writeError(QStringLiteral("brimble-packs: no publisher key is set: set publisher_keys (or "
                                  "BRIMBLE_PUBLISHER_KEYS) to the publisher's public key"));
        co_return kExitFailure;
    }
    const QUrl address = manifestAddressOf(target);
    if (!address.isLocalFile() && !isAllowedPackAddress(address)) {
        writeError(QStringLiteral("brimble-packs: the address \"%1\" is not allowed: use http or https")
                       .arg(target));
        co_return kExitFailure;
    }
    // The reason is said below, once.
    QLoggingCategory::setFilterRules(QStringLiteral("brimble.packs.warning=false"));
    auto store = std::make_shared<NoPreferencesStore>();
    AssetPackManager manager(*store, appSupportDirectory(), address);
    manager.setPublisherKeys(keys);
    try {
        const AssetPackManager::ManifestFiles files = co_await manager.fetchManifestFiles();
        writeOut(porcelain ? QStringLiteral("ok\t%1\t%2\n").arg(files.trust->keyName).arg(files.trust->serial)
                           : QStringLiteral("ok: signed by %1, serial %2\n")
                                 .arg(files.trust->keyName)
                                 .arg(files.trust->serial));
    } catch (const ManifestSignatureError &e) {
        writeError(QStringLiteral("brimble-packs: %1: %2").arg(address.toDisplayString(), e.reason()));
        co_return kExitFailure;
    } catch (...) {
        writeError(QStringLiteral("brimble-packs: %1: %2")
                       .arg(address.toDisplayString(), describeError(std::current_exception())));
        co_return kExitFailure;
    }
    co_return 0;
}

// Each setting's value in effect and where it comes from.
int runSettings()
{
    const auto row = [](const Setting &setting, const QString &value) {
        const std::optional<SettingValue> found = lookupSetting(setting);
        writeOut(
            QStringLiteral("%1\t%2\t%3\n")
                .arg(QLatin1String(setting.key), value, found ? found->source : QStringLiteral("default")));
    };
    const auto flag = [](const Setting &setting) {
        return settingFlag(setting, false) ? QStringLiteral("true") : QStringLiteral("false");
    };
    row(kContentServerSetting, addressForDisplay(contentServerBase()));
    row(kAllowPlainHttpSetting, flag(kAllowPlainHttpSetting));
    row(kFullscreenSetting, flag(kFullscreenSetting));
    const PublisherKeys keys = configuredPublisherKeys();
    QStringList names;
    for (const QByteArray &key : keys.keys)
        names.append(publisherKeyText(key));
    row(kPublisherKeysSetting, keys.problem.isEmpty() ? names.join(u',') : QStringLiteral("(not usable)"));
    if (!keys.problem.isEmpty())
        writeError(QStringLiteral("brimble-packs: %1").arg(keys.problem));
    return 0;
}

struct MirrorFlags {
    bool quick = false;
    bool media = true;
};

QCoro::Task<> runCommand(QStringList arguments, bool porcelain, bool force, MirrorFlags mirrorFlags)
{
    const QString command = arguments.takeFirst();
    // Failures are reported here, with their causes; the pack system's log lines would
    // say the same twice.
    AssetPackManager::instance().setLogsFailures(false);
    int exitCode = 0;
    if (command == QStringLiteral("ensure")) {
        exitCode = co_await runEnsure(arguments, porcelain);
    } else if (command == QStringLiteral("verify")) {
        exitCode = co_await runVerify(arguments, porcelain, false);
    } else if (command == QStringLiteral("repair")) {
        exitCode = co_await runVerify(arguments, porcelain, true);
    } else if (command == QStringLiteral("remove")) {
        exitCode = co_await runRemove(arguments, force);
    } else if (command == QStringLiteral("mirror")) {
        const QString folder = arguments.takeLast();
        exitCode = co_await runMirror(arguments, folder, porcelain, mirrorFlags.quick, mirrorFlags.media);
    } else if (command == QStringLiteral("verify-manifest")) {
        exitCode = co_await runVerifyManifest(arguments.first(), porcelain);
    } else {
        exitCode = co_await runStatus(porcelain);
    }
    QCoreApplication::exit(exitCode);
}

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
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("Content server."),
                                          QStringLiteral("URL"));
    const QCommandLineOption porcelainOption(QStringLiteral("porcelain"),
                                             QStringLiteral("Progress as lines."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Help."));
    const QCommandLineOption forceOption(QStringLiteral("force"),
                                         QStringLiteral("Remove packs that others depend on."));
    const QCommandLineOption quickOption(QStringLiteral("quick"),
                                         QStringLiteral("mirror: trust unchanged sizes and times."));
    const QCommandLineOption noMediaOption(QStringLiteral("no-media"),
                                           QStringLiteral("mirror: packs alone."));
    const QCommandLineOption mediaOption(QStringLiteral("media"), QStringLiteral("build: media index."),
                                         QStringLiteral("MEDIA_DIR"));
    const QCommandLineOption signOption(QStringLiteral("sign"), QStringLiteral("Private key file."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption serialOption(QStringLiteral("serial"), QStringLiteral("Manifest serial."),
                                          QStringLiteral("N"));
    parser.addOption(serverOption);
    parser.addOption(signOption);
    parser.addOption(serialOption);
    parser.addOption(porcelainOption);
    parser.addOption(forceOption);
    parser.addOption(quickOption);
    parser.addOption(noMediaOption);
    parser.addOption(mediaOption);
    parser.addOption(helpOption);
    if (!parser.parse(app.arguments()))
        usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        writeOut(QString::fromUtf8(kHelp));
        return 0;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        usageError(QStringLiteral(
            "a command is missing (ensure, status, verify, repair, remove, mirror, build, keygen, "
            "public-key, sign, verify-manifest or settings)"));
    const QString command = arguments.first();
    const bool porcelain = parser.isSet(porcelainOption) || !::isatty(STDOUT_FILENO);

    if (parser.isSet(mediaOption) && command != QStringLiteral("build"))
        usageError(QStringLiteral("--media belongs to build"));
    if ((parser.isSet(quickOption) || parser.isSet(noMediaOption)) && command != QStringLiteral("mirror"))
        usageError(QStringLiteral("--quick and --no-media belong to mirror"));
    // The serial of a signed manifest: --serial N, or the current Unix time, which
    // grows with every publication.
    if (parser.isSet(serialOption) && command != QStringLiteral("sign") &&
        !(command == QStringLiteral("build") && parser.isSet(signOption)))
        usageError(QStringLiteral("--serial belongs to sign and build --sign"));
    if (parser.isSet(signOption) && command != QStringLiteral("build"))
        usageError(QStringLiteral("--sign belongs to build"));
    qint64 serial = QDateTime::currentSecsSinceEpoch();
    if (parser.isSet(serialOption)) {
        bool ok = false;
        serial = parser.value(serialOption).toLongLong(&ok);
        if (!ok || serial < 0)
            usageError(QStringLiteral("--serial takes a whole number of 0 or more"));
    }
    if (command == QStringLiteral("build")) {
        if (arguments.size() != 3)
            usageError(QStringLiteral("build takes SOURCE_DIR and OUT_DIR"));
        if (parser.isSet(mediaOption) && parser.value(mediaOption).isEmpty())
            usageError(QStringLiteral("--media needs a MEDIA_DIR"));
        return runBuild(arguments[1], arguments[2], parser.value(mediaOption), parser.value(signOption),
                        serial);
    }
    if (command == QStringLiteral("keygen") || command == QStringLiteral("public-key")) {
        if (arguments.size() != 2)
            usageError(QStringLiteral("%1 takes PRIVATE_KEY_FILE").arg(command));
        return runKeygen(arguments[1], porcelain, command == QStringLiteral("keygen"));
    }
    if (command == QStringLiteral("sign")) {
        if (arguments.size() != 3)
            usageError(QStringLiteral("sign takes PRIVATE_KEY_FILE and MANIFEST"));
        return runSign(arguments[1], arguments[2], serial);
    }
    if (command == QStringLiteral("settings")) {
        if (arguments.size() != 1)
            usageError(QStringLiteral("settings takes no arguments"));
        if (parser.isSet(serverOption))
            qputenv(kContentServerSetting.environment, parser.value(serverOption).toUtf8());
        return runSettings();
    }
    const QStringList commands = {QStringLiteral("ensure"),         QStringLiteral("status"),
                                  QStringLiteral("verify"),         QStringLiteral("repair"),
                                  QStringLiteral("remove"),         QStringLiteral("mirror"),
                                  QStringLiteral("verify-manifest")};
    if (!commands.contains(command))
        usageError(QStringLiteral("unknown command \"%1\"").arg(command));
    if (command == QStringLiteral("ensure") && arguments.size() < 2)
        usageError(QStringLiteral("ensure needs at least one PACK_ID"));
    if (command == QStringLiteral("remove") && arguments.size() < 2)
        usageError(QStringLiteral("remove needs at least one PACK_ID"));
    if (command == QStringLiteral("mirror") && arguments.size() < 2)
        usageError(QStringLiteral("mirror needs a DIR"));
    if (command == QStringLiteral("verify-manifest") && arguments.size() != 2)
        usageError(QStringLiteral("verify-manifest takes DIR_OR_URL"));
    if (command == QStringLiteral("status") && arguments.size() != 1)
        usageError(QStringLiteral("status takes no arguments"));
    if (parser.isSet(forceOption) && command != QStringLiteral("remove"))
        usageError(QStringLiteral("--force belongs to remove"));

    // --server stands in for the environment variable, which the app reads too.
    if (parser.isSet(serverOption))
        qputenv(kContentServerSetting.environment, parser.value(serverOption).toUtf8());
    const QUrl manifestUrl = contentServerUrl(QString::fromLatin1(AssetPackManager::kManifestPath));
    const bool usesServer = command != QStringLiteral("verify") && command != QStringLiteral("remove") &&
                            command != QStringLiteral("verify-manifest");
    if (usesServer && manifestUrl.isLocalFile()) {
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
    } else if (usesServer) {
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

    PlatformServices::instance().set<PreferencesStore>(std::make_shared<FilePreferencesStore>());

    // Started once the event loop runs, so that its exit() is never called too early.
    const bool force = parser.isSet(forceOption);
    const MirrorFlags mirrorFlags{parser.isSet(quickOption), !parser.isSet(noMediaOption)};
    QTimer::singleShot(0, &app, [arguments, porcelain, force, mirrorFlags] {
        spawn(runCommand(arguments, porcelain, force, mirrorFlags));
    });
    return app.exec();
}
