#pragma once

#include "AssetPackException.h"
#include "AssetPackManifest.h"
#include "ManifestSignature.h"
#include "PackDownload.h"
#include "PackIndex.h"
#include "PackProgress.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace brimble {

class HttpClient;
class PreferencesStore;
namespace packfiles {
class LockFile;
}

// The pack system: the manifest of the content server and the installed packs below
// the content directory. The app uses the one instance(); the pack command line and
// tests make their own, pointed at their own store, folder and server.
class AssetPackManager {
public:
    static constexpr std::chrono::milliseconds kManifestTimeLimit{20'000};
    static constexpr std::chrono::milliseconds kArchiveTimeLimit{30'000};
    // A download that receives less than this within the archive time limit is stalled
    // (a server that drips a byte every few seconds would otherwise never end).
    static constexpr qint64 kMinProgressBytes = 16 * 1024;
    // Space left free on the content file system after a download or an unpack.
    static constexpr qint64 kFreeSpaceReserve = 32 * 1024 * 1024;
    // An archive that expands beyond kExpansionRatioFloor must not expand more than
    // kMaxExpansionRatio times its own size: pages, scripts and media never do.
    static constexpr qint64 kMaxExpansionRatio = 100;
    static constexpr qint64 kExpansionRatioFloor = 8 * 1024 * 1024;
    // Installs of every process (the app, brimble-packs) take turns on the content folder;
    // one that finds it busy checks again at this interval, for at most the time limit.
    static constexpr std::chrono::milliseconds kInstallLockPollInterval{250};
    static constexpr std::chrono::milliseconds kInstallLockTimeLimit{5 * 60'000};
    static constexpr char kLockFileName[] = ".lock";
    // How deep dependencies may nest (each level is one pack waiting for the next).
    static constexpr int kMaxDependencyDepth = 64;
    // Files of one archive; each becomes a file on disk.
    static constexpr qint64 kMaxArchiveEntries = 100'000;
    static constexpr char kManifestPath[] = "/resource/brimbleeduction/assets/upload/manifest.json";
    static constexpr char kManifestCacheKey[] = "asset_pack_manifest_cache_v1";
    // When the stored copy was saved (milliseconds since the epoch, UTC), so that adults
    // can be told how old the manifest in use is when the server cannot be reached.
    static constexpr char kManifestSavedAtKey[] = "asset_pack_manifest_saved_at_v1";
    // The signature of the stored copy (base64), when publisher keys are set.
    static constexpr char kManifestSignatureKey[] = "asset_pack_manifest_signature_v1";
    static constexpr char kVersionKeyPrefix[] = "asset_pack_version_";
    static constexpr char kSharedPackId[] = "shared_assets";
    // The largest manifest read from a local folder.
    static constexpr qint64 kMaxLocalManifestBytes = 16 * 1024 * 1024;

    // The app's manager: the preferences store of PlatformServices, the application-
    // support directory and the content server's manifest. Created on first use.
    static AssetPackManager &instance();

    // supportDirectory: the folder that holds "brimble_content". manifestTimeLimit bounds
    // the whole manifest response; archiveTimeLimit bounds the wait for an archive's
    // response and for each block of its body.
    AssetPackManager(PreferencesStore &preferences, QString supportDirectory, QUrl manifestUrl,
                     std::chrono::milliseconds manifestTimeLimit = kManifestTimeLimit,
                     std::chrono::milliseconds archiveTimeLimit = kArchiveTimeLimit);
    ~AssetPackManager();
    AssetPackManager(const AssetPackManager &) = delete;
    AssetPackManager &operator=(const AssetPackManager &) = delete;

    // The manifest of this run: once loaded it is kept; concurrent callers share one load.
    QCoro::Task<AssetPackManifest> loadManifest();

    // Where the manifest of this run came from, once loadManifest has completed: the
    // content server, or (when it could not be reached or its manifest could not be
    // used) the stored copy, with the reason and when that copy was saved (unknown for
    // one saved before such dates were kept).
    struct ManifestOrigin {
        bool storedCopy = false;
        std::optional<QDateTime> savedAt;
        QString fetchFailure;
    };
    const ManifestOrigin &manifestOrigin() const { return _origin; }

    // The stored copy as it is, without asking the network; std::nullopt when there is
    // none or it cannot be read.
    struct StoredManifest {
        AssetPackManifest manifest;
        std::optional<QDateTime> savedAt;
    };
    QCoro::Task<std::optional<StoredManifest>> storedManifest();
    // "2026-05-04 09:30 UTC" (local time), or "an unknown date".
    static QString describeSavedAt(const std::optional<QDateTime> &savedAt);

    // Failures are written to brimble.packs (a manifest fetch that failed while the
    // stored copy serves, an ensurePack that failed) unless turned off here by a caller
    // that reports them itself.
    void setLogsFailures(bool enabled) { _logsFailures = enabled; }

    // The content server's manifest as it stands now (never the stored copy), after
    // checking that it reads as a manifest (and, with publisher keys set, that its
    // signature verifies). For mirroring.
    QCoro::Task<QByteArray> fetchManifestDocument();

    // ---- publisher signatures ----

    // Who signed a manifest, and its serial.
    struct ManifestTrust {
        QString keyName; // the first characters of the key's base64 text
        qint64 serial = 0;
    };
    // The manifest and, when there is one, the text of its signature file, as the
    // content server has them now. With publisher keys set the signature must verify
    // (ManifestSignatureError otherwise), and `trust` says by which key.
    struct ManifestFiles {
        QByteArray body;
        std::optional<QByteArray> signature;
        std::optional<ManifestTrust> trust;
    };
    QCoro::Task<ManifestFiles> fetchManifestFiles();
    // The keys a manifest must be signed with; by default the setting publisher_keys.
    void setPublisherKeys(PublisherKeys keys) { _publisherKeys = std::move(keys); }
    bool checksSignatures() const { return _publisherKeys.isSet(); }
    // Who signed the manifest in use (once loaded); std::nullopt without publisher keys.
    std::optional<ManifestTrust> manifestTrust() const { return _manifestTrust; }
    // Why the content server's manifest was refused in this run, or empty.
    QString manifestRefusal() const { return _manifestRefusal; }

    // Whether a pack id can name a folder of the content directory.
    static bool isUsablePackId(const QString &packId);
    // https, http on this machine, or (only for a manifest in a local folder) a file in
    // that folder or below.
    bool isAllowedArchiveAddress(const QUrl &archiveUrl) const;

    // Makes sure the pack and everything it depends on is installed in the manifest's
    // version; completes with the absolute path of the pack's entry file. When a pack's
    // new version cannot be obtained but its installed tree is complete, that version
    // stays in use: the failure goes to the kept-version handler and the walk goes on.
    QCoro::Task<QString> ensurePack(QString packId, AssetPackProgress onProgress);

    // Told when an update failed and the installed version stays in use. Without a
    // handler the failure is a warning of brimble.packs.
    using KeptVersionHandler =
        std::function<void(const QString &packId, qint64 installedVersion, std::exception_ptr failure)>;
    void setKeptVersionHandler(KeptVersionHandler handler) { _keptVersionHandler = std::move(handler); }

    // The content directory, created with its parents if missing.
    QCoro::Task<QString> contentDirectory();
    QString contentDirectoryPath() const { return _contentDirectory; }
    const QUrl &manifestUrl() const { return _manifestUrl; }
    std::chrono::milliseconds archiveTimeLimit() const { return _archiveTimeLimit; }

    // For the pack command line: the recorded version of a pack, and whether the pack is
    // installed in the given record's version.
    QCoro::Task<std::optional<qint64>> installedVersion(QString packId);
    QCoro::Task<bool> isCurrent(QString packId, AssetPack pack)
    {
        return _isCurrent(std::move(packId), std::move(pack));
    }

    // ---- the installed packs, for the pack command line ----

    // Each install records the files it put on disk (sizes, digests, links) in an index
    // outside the content directory, where pages cannot reach it.
    QString indexDirectory() const { return _indexDirectory; }
    QString indexPath(const QString &packId) const;
    // The ids of the packs on disk: the folders of the content directory and the packs
    // with an index, sorted.
    QStringList installedPackIds() const;
    // The recorded index of a pack, std::nullopt when there is none or it cannot be read.
    QCoro::Task<std::optional<PackIndex>> readIndex(QString packId);

    struct Verification {
        enum class State {
            NotInstalled, // no tree and no recorded version
            NoIndex,      // installed without an index of its recorded version
            Ok,
            Damaged
        };
        State state = State::NotInstalled;
        PackDamage damage;
    };
    // Re-reads an installed tree and compares it with its index.
    QCoro::Task<Verification> verifyPack(QString packId);
    // Downloads and installs the manifest's version of a pack again, even when it counts
    // as current (its dependencies are ensured as usual); completes with its entry path.
    QCoro::Task<QString> reinstallPack(QString packId, AssetPackProgress onProgress);
    // Removes a pack's tree, its recorded version and its index.
    QCoro::Task<> removePack(QString packId);
    // The installed packs that depend on the pack, by their indexes (or the manifest for
    // packs installed without one).
    QCoro::Task<QStringList> installedDependents(QString packId);
    // The space a pack's tree takes on disk, in bytes (0 when it is not there).
    QCoro::Task<qint64> sizeOnDisk(QString packId);

    // "0.5 KB", "3.4 MB", "?" for an unknown size.
    static QString _formatBytes(qint64 byteCount);

    // Points of an install where an observer is told (timings, and tests that stop the
    // process there): the first block written, the body complete, the digest checked,
    // the archive unpacked, the new tree flushed and checked, the previous tree moved
    // aside (only when the two folders cannot be exchanged atomically), the new tree in
    // place with the previous one deleted, the version recorded.
    enum class InstallStep {
        Receiving,
        Downloaded,
        Verified,
        Extracted,
        Unpacked,
        OldTreeMoved,
        Swapped,
        Recorded
    };
    static const char *stepName(InstallStep step);
    using InstallObserver = std::function<void(const QString &packId, InstallStep step)>;
    void setInstallObserver(InstallObserver observer) { _observer = std::move(observer); }
    // Where the platform can exchange two folders atomically the swap uses that, so that
    // there is no moment without an installed tree; off, the folders are renamed in turn.
    void setAtomicExchange(bool enabled) { _atomicExchange = enabled; }
    // How the free space of the content file system is found (tests give a small disk).
    using FreeSpaceProbe = std::function<qint64(const QString &path)>;
    void setFreeSpaceProbe(FreeSpaceProbe probe) { _freeSpace = std::move(probe); }
    // Called once when an install has to wait for another one (another process, or
    // another install of this one) to leave the content folder.
    using LockWaitHandler = std::function<void(const QString &packId)>;
    void setLockWaitHandler(LockWaitHandler handler) { _lockWaitHandler = std::move(handler); }

private:
    struct PendingLoad;

    QCoro::Task<AssetPackManifest> _loadManifest();
    QCoro::Task<AssetPackManifest> _fetchManifest();
    QCoro::Task<QString> _ensurePack(QString packId, AssetPackProgress onProgress);
    QCoro::Task<QByteArray> _fetchManifestBody();
    // The text of the signature file beside the manifest, std::nullopt when there is none;
    // `limit` is what remains of the manifest's time limit.
    QCoro::Task<std::optional<QByteArray>> _fetchSignatureText(std::chrono::milliseconds limit);
    // Check a fetched manifest against the keys (completing with the name of the key
    // that signed it), then its serial against the stored copy's; each throws
    // ManifestSignatureError after logging the reason.
    QString _verifyFetchedManifest(const QByteArray &body, const std::optional<QByteArray> &signature);
    ManifestTrust _checkFetchedSerial(const QByteArray &body, QString keyName,
                                      const nlohmann::ordered_json &document);
    // Whether the stored copy's signature still verifies (then its serial and bytes are
    // the ones a newer manifest is compared with).
    QCoro::Task<bool> _trustStoredCopy(QString stored);
    [[noreturn]] void _refuseManifest(const QString &what, const ManifestSignatureError &error);
    // Where to look for an archive first: beside a signed manifest that came from a folder
    // or another server, under the address's file name; std::nullopt when not needed.
    std::optional<QUrl> _archiveBesideManifest(const QUrl &archiveUrl) const;
    // `done`: the packs this walk has already handled; each pack is handled once.
    QCoro::Task<> _ensurePackAndDependencies(QString packId,
                                             std::shared_ptr<const AssetPackManifest> manifest,
                                             std::shared_ptr<QSet<QString>> visiting,
                                             std::shared_ptr<QSet<QString>> done,
                                             AssetPackProgress onProgress);
    // The recorded version of a pack whose installed tree is complete (its entry file,
    // and for the shared pack its background, exist), whatever the manifest says.
    QCoro::Task<std::optional<qint64>> _completeInstalledVersion(QString packId, AssetPack pack);
    QCoro::Task<bool> _isCurrent(QString packId, AssetPack pack);
    // reinstall: also when the pack counts as current (a repair).
    QCoro::Task<> _downloadAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                      AssetPackProgress onProgress, bool reinstall = false);
    QCoro::Task<> _receiveAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                     AssetPackProgress onProgress, QString partPath, QString staging,
                                     std::shared_ptr<bool> received);
    QCoro::Task<DownloadResult> _receiveArchive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                AssetPackProgress onProgress, QString partPath);
    void _swapIn(const QString &packId, const QString &staging);
    // Waits (asynchronously) until this install holds the content folder's lock.
    QCoro::Task<std::unique_ptr<packfiles::LockFile>> _lockContent(QString packId);
    // Removes whatever earlier installs left in the work area; only while the lock is held.
    void _removeLeftovers();
    // At the first ensurePack of a run, unless another install is running.
    void _removeLeftoversOnce();
    void _notify(const QString &packId, InstallStep step) const;
    // Throws AssetPackException when `bytes` and the reserve do not fit the content
    // file system's free space.
    void _checkFreeSpace(qint64 bytes) const;

    PreferencesStore &_preferences;
    const QString _contentDirectory;
    const QString _indexDirectory;
    const QUrl _manifestUrl;
    const std::chrono::milliseconds _manifestTimeLimit;
    const std::chrono::milliseconds _archiveTimeLimit;
    std::unique_ptr<HttpClient> _client;
    std::optional<AssetPackManifest> _manifest;
    std::shared_ptr<PendingLoad> _pendingLoad;
    InstallObserver _observer;
    bool _atomicExchange = true;
    FreeSpaceProbe _freeSpace;
    LockWaitHandler _lockWaitHandler;
    KeptVersionHandler _keptVersionHandler;
    bool _leftoversRemoved = false;
    ManifestOrigin _origin;
    bool _logsFailures = true;
    PublisherKeys _publisherKeys;
    std::optional<ManifestTrust> _manifestTrust;
    // The verified stored copy: a fetched manifest may not go back behind it.
    struct StoredTrust {
        QByteArray bytes;
        ManifestTrust trust;
    };
    std::optional<StoredTrust> _storedTrust;
    QString _manifestRefusal;
};

} // namespace brimble
