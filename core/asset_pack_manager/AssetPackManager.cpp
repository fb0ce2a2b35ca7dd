/*
 * Makes asset packs ready on disk and returns the path of their entry file. One manager owns the
 * HTTP client, manifest source, local servers, installed-pack records, installer and media
 * library, and wires them together in its constructor. A request loads the manifest once, walks
 * the pack's dependencies depth first, and updates each pack only after everything it depends on.
 * When an update fails but a complete installed tree exists, that tree is kept and the request
 * still succeeds.
 */
#include "AssetPackManager.h"

#include "AssetPackTexts.h"
#include "PackFiles.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"

namespace brimble {

using namespace packcheck;

// Rethrowing is the way to get at the type behind the pointer, so `failure` must not be null. A
// cause of "HTTP 404 at URL" wins over the message; with an empty cause the message itself is
// returned.
QString describeForAdults(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AssetPackException &e) {
        return e.adultCause.isEmpty() ? e.message : e.adultCause;
    } catch (...) {
        return describeError(std::current_exception());
    }
}

// The services are looked up once, during the first call, so they have to be registered before it;
// a service registered later is not picked up here.
AssetPackManager &AssetPackManager::instance()
{
    // Never destroyed: it serves the whole run, and its network objects must not be torn
    // down after the application object is gone.
    static AssetPackManager *const manager = [] {
        auto *made =
            new AssetPackManager(PlatformServices::instance().get<PreferencesStore>(), appSupportDirectory(),
                                 contentServerUrl(QString::fromLatin1(kManifestPath)));
        // Absent on platforms without one: then no server on the local network is used.
        made->setServerDiscovery(PlatformServices::instance().find<ServerDiscovery>());
        return made;
    }();
    return *manager;
}

// Members are built in the order the class declares them, not in the order of this list. The
// client, manifest source, local servers and installed packs are dereferenced to build later
// members, so their declarations must come first.
AssetPackManager::AssetPackManager(PreferencesStore &preferences, QString supportDirectory, QUrl manifestUrl,
                                   std::chrono::milliseconds manifestTimeLimit,
                                   std::chrono::milliseconds archiveTimeLimit, LocalArchivePace localPace)
    : _archiveTimeLimit(archiveTimeLimit), _client(std::make_unique<HttpClient>()),
      _manifests(
          std::make_unique<ManifestSource>(preferences, *_client, std::move(manifestUrl), manifestTimeLimit)),
      _localServers(std::make_unique<LocalServers>(*_manifests)),
      _installed(std::make_unique<InstalledPacks>(preferences, supportDirectory)),
      _installer(std::make_unique<PackInstaller>(*_client, *_manifests, *_installed, *_localServers,
                                                 archiveTimeLimit, _options, localPace)),
      _media(std::make_unique<MediaLibrary>(*_client, *_manifests, *_localServers, supportDirectory,
                                            archiveTimeLimit, localPace))
{
    // The local servers take the manifest source in their constructor, so the link back can only
    // be made once both exist.
    _manifests->setLocalServers(_localServers.get());
    _manifests->setSerialRecordPath(_installed->indexDirectory() + u'/' +
                                    QLatin1String(serialrecord::kFileName));
    // The check captures this manager's address, so the manager must stay where it is for as long
    // as the client can follow a redirect.
    _client->setRedirectCheck(
        [this](const QUrl &from, const QUrl &to) { return _manifests->redirectProblem(from, to); });
}

AssetPackManager::~AssetPackManager() = default;

void AssetPackManager::setLogsFailures(bool enabled)
{
    // This flag governs the warning in ensurePack only; the one about a kept version in
    // _updatePack is written regardless.
    _logsFailures = enabled;
    _manifests->setLogsFailures(enabled);
    _localServers->setLogs(enabled);
    _media->setLogs(enabled);
    _options.logsSources = enabled;
}

QCoro::Task<QString> AssetPackManager::ensurePack(QString packId, AssetPackProgress onProgress)
{
    try {
        // Awaiting inside the try is what brings the coroutine's failure to this handler; handing
        // the task back unawaited would let it pass by.
        co_return co_await _ensurePack(packId, std::move(onProgress));
    } catch (...) {
        // The screens show a child's text; the adult who started the app from a terminal
        // reads the cause here.
        if (_logsFailures)
            qCWarning(lcPacks).noquote() << QStringLiteral("The pack %1 could not be made ready: %2")
                                                .arg(packId, describeForAdults(std::current_exception()));
        throw;
    }
}

QCoro::Task<QString> AssetPackManager::_ensurePack(QString packId, AssetPackProgress onProgress)
{
    AssetPackManifest loaded = co_await loadManifest();
    // The whole walk shares this one manifest, so every pack in it is judged against the same
    // versions across suspensions.
    const auto manifest = std::make_shared<const AssetPackManifest>(std::move(loaded));
    _installer->removeLeftoversOnce();
    const auto visiting = std::make_shared<QSet<QString>>();
    const auto done = std::make_shared<QSet<QString>>();
    co_await _ensurePackAndDependencies(packId, manifest, visiting, done, onProgress);
    const QString content = co_await contentDirectory();
    co_return content + u'/' + manifest->find(packId)->entry;
}

// Unlike ensurePack, this calls the installer directly for the named pack, without asking whether
// it is current and without falling back to the installed version: a failure reaches the caller.
// Its dependencies still take the usual route.
QCoro::Task<QString> AssetPackManager::reinstallPack(QString packId, AssetPackProgress onProgress)
{
    AssetPackManifest loaded = co_await loadManifest();
    const auto manifest = std::make_shared<const AssetPackManifest>(std::move(loaded));
    const AssetPack pack = usablePack(*manifest, packId);
    _installer->removeLeftoversOnce();
    const auto visiting = std::make_shared<QSet<QString>>();
    // Entered by hand because the walk starts at the dependencies; one that leads back to this
    // pack is then reported as circular.
    visiting->insert(packId);
    const auto done = std::make_shared<QSet<QString>>();
    for (const QString &dependency : pack.dependencies)
        co_await _ensurePackAndDependencies(dependency, manifest, visiting, done, onProgress);
    co_await _installer->install(packId, pack, manifest->baseUri(), onProgress, true);
    const QString content = co_await contentDirectory();
    co_return content + u'/' + pack.entry;
}

QCoro::Task<> AssetPackManager::removePack(QString packId)
{
    requireUsablePackId(packId);
    co_await contentDirectory();
    // Held until the coroutine ends, so it covers the removal below.
    const std::unique_ptr<packfiles::LockFile> lock = co_await _installer->lock(packId);
    co_await _installed->remove(packId);
}

// With A needing B and C, and both needing D, the order is D, B, C, A; the second visit to D ends
// at the `done` check. `visiting` holds the packs on the current path, `done` those finished in
// this request.
QCoro::Task<> AssetPackManager::_ensurePackAndDependencies(QString packId,
                                                           std::shared_ptr<const AssetPackManifest> manifest,
                                                           std::shared_ptr<QSet<QString>> visiting,
                                                           std::shared_ptr<QSet<QString>> done,
                                                           AssetPackProgress onProgress)
{
    const AssetPack pack = usablePack(*manifest, packId);
    // Reached again along another path: it was handled moments ago, so it is ready.
    // Walking it again would make shared dependencies cost exponential time.
    if (done->contains(packId)) {
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
        co_return;
    }
    if (visiting->contains(packId))
        throw AssetPackException(text(packtext::kCircularDependency) + packId);
    // Tested before the insert: with a limit of 3, a path of three packs is accepted and a fourth
    // nested one is refused.
    if (visiting->size() >= kMaxDependencyDepth)
        throw PackRefusedError(
            QStringLiteral("Refusing the pack %1: its dependencies nest more than %2 levels deep")
                .arg(packId)
                .arg(kMaxDependencyDepth));
    visiting->insert(packId);
    for (const QString &dependency : pack.dependencies)
        co_await _ensurePackAndDependencies(dependency, manifest, visiting, done, onProgress);
    // Keeps the size of `visiting` equal to the current depth; otherwise the limit above would
    // count finished siblings too.
    visiting->remove(packId);
    co_await _updatePack(packId, pack, manifest->baseUri(), onProgress);
    // Reached also when an older version was kept, so a failed update is not retried within the
    // same request.
    done->insert(packId);
}

QCoro::Task<> AssetPackManager::_updatePack(QString packId, AssetPack pack, QUrl baseUri,
                                            AssetPackProgress onProgress)
{
    if (co_await _installed->isCurrent(packId, pack)) {
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
        co_return;
    }
    // A coroutine cannot await inside a catch handler, so the failure is stored and dealt with
    // after it.
    std::exception_ptr failure;
    try {
        co_await _installer->install(packId, pack, baseUri, onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The new version could not be had; a complete installed tree keeps the lesson
    // usable (offline, say), and the next ensurePack tries the update again.
    const std::optional<qint64> kept = co_await _installed->completeVersion(packId, pack);
    // With nothing complete to fall back on, the caller gets the installer's original failure.
    if (!kept)
        std::rethrow_exception(failure);
    // A handler set in the options replaces the log line.
    if (_options.onKeptVersion)
        _options.onKeptVersion(packId, *kept, failure);
    else
        qCWarning(lcPacks).noquote() << QStringLiteral(
                                            "Asset pack update failed, installed version kept: %1 %2: %3")
                                            .arg(packId)
                                            .arg(*kept)
                                            .arg(describeForAdults(failure));
    if (onProgress)
        onProgress(packId, 1.0, text(packtext::kReady));
}

} // namespace brimble
