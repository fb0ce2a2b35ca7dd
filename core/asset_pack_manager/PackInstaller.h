#pragma once

#include "AssetPackManifest.h"
#include "PackDownload.h"
#include "PackProgress.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace brimble {

class HttpClient;
class InstalledPacks;
class LocalServers;
class ManifestSource;
struct ArchiveSource;
struct PackIndex;
namespace packfiles {
class LockFile;
}

// Points of an install where an observer is told (timings, and tests that stop the
// process there): the first block written, the body complete, the digest checked, the
// archive unpacked, the new tree flushed and checked, the previous tree moved aside
// (only when the two folders cannot be exchanged atomically), the new tree in place
// with the previous one deleted, the version recorded.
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
// "receiving", "downloaded", ... "old-moved", "swapped", "recorded".
const char *installStepName(InstallStep step);

// How installs behave where the defaults do not serve: observers for the command line
// and tests, and the machine's facts that tests stand in for.
struct InstallOptions {
    // Told at each step of an install.
    std::function<void(const QString &packId, InstallStep step)> observer;
    // Where the platform can exchange two folders atomically the swap uses that, so that
    // there is no moment without an installed tree; off, the folders are renamed in turn.
    bool atomicExchange = true;
    // How the free space of the content file system is found (tests give a small disk).
    std::function<qint64(const QString &path)> freeSpace;
    // Called once when an install has to wait for another one (another process, or
    // another install of this one) to leave the content folder.
    std::function<void(const QString &packId)> onLockWait;
    // Where each archive came from (and which sources failed first) is written to
    // brimble.packs.
    bool logsSources = true;
    // Told when an update failed and the installed version stays in use. Without it the
    // failure is a warning of brimble.packs.
    std::function<void(const QString &packId, qint64 installedVersion, std::exception_ptr failure)>
        onKeptVersion;
};

// How long a server found on the local network may take for an archive before the next
// source (the content server) continues where it stopped: the archive's size (as the
// manifest gives it) at minBytesPerSecond, which any school network manages, and never
// less than minTime. A server that drips keeps an install no longer than that.
struct LocalArchivePace {
    static constexpr qint64 kMinBytesPerSecond = 1'000'000;
    static constexpr std::chrono::milliseconds kMinTime{5000};

    qint64 minBytesPerSecond = kMinBytesPerSecond;
    std::chrono::milliseconds minTime = kMinTime;

    std::chrono::milliseconds budgetFor(qint64 archiveBytes) const;
};

// Installs one pack's archive: takes the content folder's lock, receives the archive
// (continuing a part file; first from a server on the local network that holds the same
// archive, then from the manifest's address), checks its digest and expansion, unpacks it into a staging
// folder, swaps the new tree in and records its index and version.
class PackInstaller {
public:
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
    // Files of one archive; each becomes a file on disk.
    static constexpr qint64 kMaxArchiveEntries = 100'000;

    // archiveTimeLimit bounds the wait for an archive's response and for each block of
    // its body; localPace, the whole transfer from a server on the local network. The
    // options are read at each install.
    PackInstaller(HttpClient &client, ManifestSource &manifests, InstalledPacks &installed,
                  LocalServers &localServers, std::chrono::milliseconds archiveTimeLimit,
                  const InstallOptions &options, LocalArchivePace localPace = {});

    // Installs the pack's version unless it is current (always, with `reinstall`: a repair).
    QCoro::Task<> install(QString packId, AssetPack pack, QUrl baseUri, AssetPackProgress onProgress,
                          bool reinstall = false);
    // Waits (asynchronously) until this install holds the content folder's lock.
    QCoro::Task<std::unique_ptr<packfiles::LockFile>> lock(QString packId);
    // At the first install of a run, unless another install is running: removes what
    // earlier installs left in the work area.
    void removeLeftoversOnce();

private:
    // A whole archive, where it came from, and the sources that failed before it.
    struct Received {
        DownloadResult download;
        QString from;
        QStringList failures;
    };
    QCoro::Task<> _receiveAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                     AssetPackProgress onProgress, QString partPath, QString staging,
                                     std::shared_ptr<bool> received);
    // Receives and checks the archive (`received` set once it is whole).
    QCoro::Task<Received> _receive(QString packId, AssetPack pack, QUrl archiveUrl,
                                   AssetPackProgress onProgress, QString partPath,
                                   std::shared_ptr<bool> received);
    // The servers on the local network that hold the archive, a copy beside the
    // manifest, then the manifest's address.
    QList<ArchiveSource> _sources(const QString &packId, const AssetPack &pack, const QUrl &archiveUrl) const;
    QCoro::Task<Received> _receiveFrom(QList<ArchiveSource> sources, QString packId, AssetPack pack,
                                       AssetPackProgress onProgress, QString partPath);
    // From a server on the local network (`local`), the archive must come from that
    // server alone (no redirect elsewhere) and within its time budget (`budget`, 0: none).
    QCoro::Task<DownloadResult> _receiveArchive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                AssetPackProgress onProgress, QString partPath,
                                                bool anySource, bool local, std::chrono::milliseconds budget);
    void _logSource(const QString &packId, const Received &received) const;
    // Refuses an archive that would fill the disk or expand like a ZIP bomb.
    void _checkExpansion(const QString &packId, const QString &partPath) const;
    // Unpacks into the staging folder and flushes the new tree; completes with its index.
    QCoro::Task<std::shared_ptr<PackIndex>> _unpack(QString packId, AssetPack pack, QString partPath,
                                                    QString staging, QString digest, QString source);
    // Swaps the new tree in, then writes its index and records its version.
    QCoro::Task<> _putInPlace(QString packId, QString staging, std::shared_ptr<PackIndex> index);
    void _swapIn(const QString &packId, const QString &staging);
    // Removes whatever earlier installs left in the work area; only while the lock is held.
    void _removeLeftovers();
    void _notify(const QString &packId, InstallStep step) const;
    // Throws AssetPackException when `bytes` and the reserve do not fit the content
    // file system's free space.
    void _checkFreeSpace(qint64 bytes) const;
    QString _downloads() const;

    HttpClient &_client;
    ManifestSource &_manifests;
    InstalledPacks &_installed;
    LocalServers &_localServers;
    const std::chrono::milliseconds _archiveTimeLimit;
    const InstallOptions &_options;
    const LocalArchivePace _localPace;
    bool _leftoversRemoved = false;
};

} // namespace brimble
