#pragma once

#include "AssetPackException.h"
#include "AssetPackManifest.h"
#include "InstalledPacks.h"
#include "LocalServers.h"
#include "ManifestSignature.h"
#include "ManifestSource.h"
#include "MediaLibrary.h"
#include "PackChecks.h"
#include "PackIndex.h"
#include "PackInstaller.h"
#include "PackProgress.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

class HttpClient;
class PreferencesStore;

// The pack system: the content server's manifest (ManifestSource), the installer of
// one pack's archive (PackInstaller) and the installed packs (InstalledPacks), with the
// walk through a pack's dependencies that ensurePack makes. The app uses the one
// instance(); the pack command line and tests make their own, pointed at their own
// store, folder and server.
class AssetPackManager {
public:
    static constexpr std::chrono::milliseconds kManifestTimeLimit{20'000};
    static constexpr std::chrono::milliseconds kArchiveTimeLimit{30'000};
    static constexpr qint64 kMinProgressBytes = PackInstaller::kMinProgressBytes;
    static constexpr qint64 kFreeSpaceReserve = PackInstaller::kFreeSpaceReserve;
    // How deep dependencies may nest (each level is one pack waiting for the next).
    static constexpr int kMaxDependencyDepth = 64;
    static constexpr const auto &kManifestPath = ManifestSource::kManifestPath;
    static constexpr const auto &kManifestCacheKey = ManifestSource::kManifestCacheKey;
    static constexpr const auto &kManifestSignatureKey = ManifestSource::kManifestSignatureKey;
    static constexpr char kSharedPackId[] = "shared_assets";

    using ManifestOrigin = brimble::ManifestOrigin;
    using StoredManifest = brimble::StoredManifest;
    using ManifestTrust = brimble::ManifestTrust;
    using ManifestFiles = brimble::ManifestFiles;
    using Verification = PackVerification;
    using InstallStep = brimble::InstallStep;

    // The app's manager: the preferences store of PlatformServices, the application-
    // support directory and the content server's manifest. Created on first use.
    static AssetPackManager &instance();

    // supportDirectory: the folder that holds "brimble_content". manifestTimeLimit bounds
    // the whole manifest response; archiveTimeLimit bounds the wait for an archive's
    // response and for each block of its body; localPace, how long a server found on the
    // local network may take for a whole archive.
    AssetPackManager(PreferencesStore &preferences, QString supportDirectory, QUrl manifestUrl,
                     std::chrono::milliseconds manifestTimeLimit = kManifestTimeLimit,
                     std::chrono::milliseconds archiveTimeLimit = kArchiveTimeLimit,
                     LocalArchivePace localPace = {});
    ~AssetPackManager();
    AssetPackManager(const AssetPackManager &) = delete;
    AssetPackManager &operator=(const AssetPackManager &) = delete;

    // The three parts, for what the calls below do not cover.
    ManifestSource &manifests() { return *_manifests; }
    InstalledPacks &installed() { return *_installed; }
    // Observers and stand-ins for installs (the command line, tests); read at each install.
    InstallOptions &installOptions() { return _options; }
    // The content servers announced on the local network (see LocalServers).
    LocalServers &localServers() { return *_localServers; }
    // The checked videos and pictures of the manifest in use (see MediaLibrary).
    MediaLibrary &media() { return *_media; }

    // Where to look for content servers on the local network (a school's server, a
    // teacher's laptop); null (the default): nowhere. The app passes the platform's
    // ServerDiscovery; it must outlive the manager.
    void setServerDiscovery(ServerDiscovery *discovery) { _localServers->setDiscovery(discovery); }

    // Makes sure the pack and everything it depends on is installed in the manifest's
    // version; completes with the absolute path of the pack's entry file. When a pack's
    // new version cannot be obtained but its installed tree is complete, that version
    // stays in use: the failure goes to InstallOptions::onKeptVersion and the walk goes on.
    QCoro::Task<QString> ensurePack(QString packId, AssetPackProgress onProgress);
    // Downloads and installs the manifest's version of a pack again, even when it counts
    // as current (its dependencies are ensured as usual); completes with its entry path.
    QCoro::Task<QString> reinstallPack(QString packId, AssetPackProgress onProgress);
    // Removes a pack's tree, its recorded version and its index.
    QCoro::Task<> removePack(QString packId);

    // Failures are written to brimble.packs (a manifest fetch that failed while the
    // stored copy serves, an ensurePack that failed), and where the manifest and each
    // archive came from, unless turned off here by a caller that reports them itself.
    void setLogsFailures(bool enabled);

    // ---- the manifest (see ManifestSource) ----
    QCoro::Task<AssetPackManifest> loadManifest() { return _manifests->load(); }
    const ManifestOrigin &manifestOrigin() const { return _manifests->origin(); }
    // The server of the manifest in use, which also serves this run's media (and, for
    // whoever needs it, the other endpoints below its base address); kept from the last
    // server that worked while the stored copy serves. Its signal tells of each change.
    const ContentOrigin &contentOrigin() const { return _manifests->contentOrigin(); }
    ContentOriginSignal &contentOriginSignal() { return _manifests->contentOriginSignal(); }
    // Where the manifest in use came from, for adults (once loaded).
    QString describeManifestOrigin() const
    {
        return brimble::describeManifestOrigin(_manifests->origin(), _manifests->trust());
    }
    QCoro::Task<std::optional<StoredManifest>> storedManifest() { return _manifests->storedManifest(); }
    static QString describeSavedAt(const std::optional<QDateTime> &savedAt)
    {
        return ManifestSource::describeSavedAt(savedAt);
    }
    QCoro::Task<QByteArray> fetchManifestDocument() { return _manifests->fetchDocument(); }
    QCoro::Task<ManifestFiles> fetchManifestFiles() { return _manifests->fetchFiles(); }
    void setPublisherKeys(PublisherKeys keys) { _manifests->setPublisherKeys(std::move(keys)); }
    bool checksSignatures() const { return _manifests->checksSignatures(); }
    std::optional<ManifestTrust> manifestTrust() const { return _manifests->trust(); }
    QString manifestRefusal() const { return _manifests->refusal(); }
    const QUrl &manifestUrl() const { return _manifests->url(); }
    bool isAllowedArchiveAddress(const QUrl &archiveUrl) const
    {
        return _manifests->isAllowedArchiveAddress(archiveUrl);
    }
    std::chrono::milliseconds archiveTimeLimit() const { return _archiveTimeLimit; }

    // ---- the installed packs (see InstalledPacks) ----
    static bool isUsablePackId(const QString &packId) { return packcheck::isUsablePackId(packId); }
    QCoro::Task<QString> contentDirectory() { return _installed->contentDirectory(); }
    QString contentDirectoryPath() const { return _installed->contentDirectoryPath(); }
    QString indexDirectory() const { return _installed->indexDirectory(); }
    QString indexPath(const QString &packId) const { return _installed->indexPath(packId); }
    QStringList installedPackIds() const { return _installed->ids(); }
    QCoro::Task<std::optional<qint64>> installedVersion(QString packId)
    {
        return _installed->installedVersion(std::move(packId));
    }
    QCoro::Task<bool> isCurrent(QString packId, AssetPack pack)
    {
        return _installed->isCurrent(std::move(packId), std::move(pack));
    }
    QCoro::Task<std::optional<PackIndex>> readIndex(QString packId)
    {
        return _installed->readIndex(std::move(packId));
    }
    QCoro::Task<Verification> verifyPack(QString packId) { return _installed->verify(std::move(packId)); }
    QCoro::Task<QStringList> installedDependents(QString packId)
    {
        return _installed->dependents(std::move(packId), *_manifests);
    }
    QCoro::Task<qint64> sizeOnDisk(QString packId) { return _installed->sizeOnDisk(std::move(packId)); }

    // "0.5 KB", "3.4 MB", "?" for an unknown size.
    static QString formatBytes(qint64 byteCount) { return packcheck::formatBytes(byteCount); }
    static const char *stepName(InstallStep step) { return installStepName(step); }

private:
    QCoro::Task<QString> _ensurePack(QString packId, AssetPackProgress onProgress);
    // `done`: the packs this walk has already handled; each pack is handled once.
    QCoro::Task<> _ensurePackAndDependencies(QString packId,
                                             std::shared_ptr<const AssetPackManifest> manifest,
                                             std::shared_ptr<QSet<QString>> visiting,
                                             std::shared_ptr<QSet<QString>> done,
                                             AssetPackProgress onProgress);
    // The walk's step for one pack whose dependencies are in place.
    QCoro::Task<> _updatePack(QString packId, AssetPack pack, QUrl baseUri, AssetPackProgress onProgress);

    const std::chrono::milliseconds _archiveTimeLimit;
    std::unique_ptr<HttpClient> _client;
    InstallOptions _options;
    std::unique_ptr<ManifestSource> _manifests;
    std::unique_ptr<LocalServers> _localServers;
    std::unique_ptr<InstalledPacks> _installed;
    std::unique_ptr<PackInstaller> _installer;
    std::unique_ptr<MediaLibrary> _media;
    bool _logsFailures = true;
};

} // namespace brimble
