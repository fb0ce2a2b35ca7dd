#include "PackInstaller.h"

#include "AssetPackException.h"
#include "AssetPackTexts.h"
#include "InstalledPacks.h"
#include "LocalServers.h"
#include "ManifestSource.h"
#include "PackChecks.h"
#include "PackFiles.h"
#include "PackIndex.h"
#include "PackUnzip.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/Logging.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimble {

using namespace packcheck;

namespace {

// After unpacking: the entry, with the links of the new tree followed, is a file inside
// the pack's folder.
bool entryIsInstallable(const QString &staging, const QString &packId, const QString &entry)
{
    if (!entryLiesInPack(packId, entry))
        return false;
    const auto resolved = packfiles::resolveInside(staging, entry);
    if (!resolved || resolved->size() < 2 || resolved->first() != packId)
        return false;
    return QFileInfo(staging + u'/' + resolved->join(u'/')).isFile();
}

} // namespace

const char *installStepName(InstallStep step)
{
    switch (step) {
    case InstallStep::Receiving:
        return "receiving";
    case InstallStep::Downloaded:
        return "downloaded";
    case InstallStep::Verified:
        return "verified";
    case InstallStep::Extracted:
        return "extracted";
    case InstallStep::Unpacked:
        return "unpacked";
    case InstallStep::OldTreeMoved:
        return "old-moved";
    case InstallStep::Swapped:
        return "swapped";
    case InstallStep::Recorded:
        return "recorded";
    }
    return "?";
}

std::chrono::milliseconds LocalArchivePace::budgetFor(qint64 archiveBytes) const
{
    const qint64 rate = std::max<qint64>(1, minBytesPerSecond);
    const qint64 bytes = std::max<qint64>(0, archiveBytes);
    // Milliseconds, rounded up, without overflow for any size or rate.
    const qint64 seconds = bytes / rate;
    if (seconds > std::numeric_limits<qint64>::max() / 1000 - 1)
        return std::chrono::milliseconds::max();
    const auto rest = qint64(std::ceil(double(bytes % rate) * 1000.0 / double(rate)));
    return std::max(minTime, std::chrono::milliseconds(seconds * 1000 + rest));
}

PackInstaller::PackInstaller(HttpClient &client, ManifestSource &manifests, InstalledPacks &installed,
                             LocalServers &localServers, std::chrono::milliseconds archiveTimeLimit,
                             const InstallOptions &options, LocalArchivePace localPace)
    : _client(client), _manifests(manifests), _installed(installed), _localServers(localServers),
      _archiveTimeLimit(archiveTimeLimit), _options(options), _localPace(localPace)
{
}

QString PackInstaller::_downloads() const
{
    return _installed.contentDirectoryPath() + QLatin1String(kDownloadsFolder);
}

void PackInstaller::_notify(const QString &packId, InstallStep step) const
{
    if (_options.observer)
        _options.observer(packId, step);
}

QCoro::Task<> PackInstaller::install(QString packId, AssetPack pack, QUrl baseUri,
                                     AssetPackProgress onProgress, bool reinstall)
{
    co_await _installed.contentDirectory();
    const QString downloads = _downloads();
    packfiles::makeDirectories(downloads);
    const std::unique_ptr<packfiles::LockFile> held = co_await lock(packId);
    // An install that had to wait may find the pack brought up to date meanwhile.
    bool current = false;
    if (!reinstall)
        current = co_await _installed.isCurrent(packId, pack);
    if (current) {
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
        co_return;
    }
    const QString stem = downloads + u'/' + packId + u'-' + QString::number(pack.version);
    const QString partPath = stem + QStringLiteral(".zip.part");
    const QString staging = stem + QStringLiteral("-staging");
    // No other install runs now, so whatever lies in the work area is left over from
    // earlier attempts, of any pack and version; only part files that a download of the
    // manifest's packs can continue stay.
    _removeLeftovers();
    packfiles::makeDirectories(staging);

    std::exception_ptr failure;
    const auto received = std::make_shared<bool>(false);
    try {
        co_await _receiveAndInstall(packId, pack, baseUri, onProgress, partPath, staging, received);
    } catch (...) {
        failure = std::current_exception();
    }
    // Clean-up after success and failure alike, except that a transfer that broke off
    // keeps its part file for the next attempt. It never hides the outcome: a staging
    // folder that stays behind is removed by the next install of this version.
    try {
        if (!failure || *received)
            PackDownloader::discard(partPath);
        packfiles::removeTree(staging);
    } catch (const PackFileError &) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::unique_ptr<packfiles::LockFile>> PackInstaller::lock(QString packId)
{
    const QString content = _installed.contentDirectoryPath();
    auto lock = std::make_unique<packfiles::LockFile>(content + u'/' + QLatin1String(kLockFileName));
    if (!lock->tryLock()) {
        if (_options.onLockWait)
            _options.onLockWait(packId);
        QElapsedTimer waited;
        waited.start();
        while (!lock->tryLock()) {
            if (waited.elapsed() >= kInstallLockTimeLimit.count())
                throw PackFileError(QStringLiteral("Another install has been using %1 for over %2 s; try "
                                                   "again when it has finished")
                                        .arg(content)
                                        .arg(kInstallLockTimeLimit.count() / 1000));
            co_await delay(kInstallLockPollInterval);
        }
    }
    co_return lock;
}

void PackInstaller::_removeLeftovers()
{
    const QString content = _installed.contentDirectoryPath();
    const QString downloads = _downloads();
    const QStringList names =
        QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // A part file (with its record) that a download of the manifest's version of its
    // pack will continue stays; parts of other versions or archives can never be used.
    QSet<QString> resumable;
    if (const AssetPackManifest *manifest = _manifests.loaded()) {
        for (const auto &[id, pack] : manifest->packs()) {
            const QString part = id + u'-' + QString::number(pack.version) + QStringLiteral(".zip.part");
            if (isUsablePackId(id) && PackDownloader::canContinue(downloads + u'/' + part, pack.sha256)) {
                resumable.insert(part);
                resumable.insert(QFileInfo(PackDownloader::recordPathOf(part)).fileName());
            }
        }
    }
    for (const QString &name : names) {
        if (resumable.contains(name))
            continue;
        const QString path = downloads + u'/' + name;
        // The previous tree of a swap that stopped between its two renames is complete:
        // it goes back in place rather than away.
        const QString packId = name.endsWith(QStringLiteral("-old")) ? name.chopped(4) : QString();
        const QString target = content + u'/' + packId;
        if (!packId.isEmpty() && isUsablePackId(packId) && packfiles::isRealDirectory(path) &&
            !packfiles::exists(target)) {
            packfiles::renamePath(path, target);
            continue;
        }
        packfiles::removeTree(path);
    }
}

void PackInstaller::removeLeftoversOnce()
{
    if (_leftoversRemoved)
        return;
    // Best effort: a content folder that cannot be locked or cleaned (read-only, say)
    // still serves the packs installed in it, and the next install tries again.
    try {
        packfiles::LockFile lock(_installed.contentDirectoryPath() + u'/' + QLatin1String(kLockFileName));
        if (!lock.tryLock())
            return; // another install is running and owns what is there
        _removeLeftovers();
        _leftoversRemoved = true;
    } catch (const PackFileError &) {
    }
}

QCoro::Task<> PackInstaller::_receiveAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                                AssetPackProgress onProgress, QString partPath,
                                                QString staging, std::shared_ptr<bool> received)
{
    // An absolute address is used as it is; a relative one lies next to the manifest.
    const QUrl archiveUrl = baseUri.resolved(QUrl(pack.url));
    if (!_manifests.isAllowedArchiveAddress(archiveUrl))
        throw PackRefusedError(QStringLiteral("Refusing to download the pack %1 from %2: %3")
                                   .arg(packId, addressForDisplay(archiveUrl),
                                        archiveUrl.isLocalFile()
                                            ? QStringLiteral("a folder's manifest may only name archives in "
                                                             "that folder")
                                            : allowedServersText()));
    // Once per run, and only now that an archive is needed: the servers on the local
    // network that may hold it.
    co_await _localServers.find();
    const Received archive = co_await _receive(packId, pack, archiveUrl, onProgress, partPath, received);
    if (onProgress)
        onProgress(packId, 0.98, text(packtext::kPreparing));
    const std::shared_ptr<PackIndex> index =
        co_await _unpack(packId, pack, partPath, staging, archive.download.sha256, archive.from);
    _logSource(packId, archive);
    co_await _putInPlace(packId, staging, index);
    if (onProgress)
        onProgress(packId, 1.0, text(packtext::kReady));
}

QList<ArchiveSource> PackInstaller::_sources(const QString &packId, const AssetPack &pack,
                                             const QUrl &archiveUrl) const
{
    // The manifest's digest decides, so a copy on a server on the local network, or
    // beside a signed manifest (a mirror, a folder, a school's server), is as good as the
    // original and is tried first.
    QList<ArchiveSource> sources = _localServers.archiveSources(packId, pack.sha256);
    const auto from = [this](const QUrl &url) {
        if (const LocalServer *local = _localServers.serverOf(url))
            return local->describe();
        return url.isLocalFile() ? QStringLiteral("the folder %1").arg(url.toLocalFile())
                                 : QStringLiteral("the content server (%1)").arg(addressForDisplay(url));
    };
    QList<QUrl> others;
    if (const std::optional<QUrl> beside = _manifests.archiveBesideManifest(archiveUrl))
        others.append(*beside);
    others.append(archiveUrl);
    for (const QUrl &url : others) {
        const bool listed = std::any_of(sources.cbegin(), sources.cend(),
                                        [&url](const ArchiveSource &source) { return source.url == url; });
        if (!listed)
            sources.append(ArchiveSource{url, from(url), false});
    }
    return sources;
}

QCoro::Task<PackInstaller::Received> PackInstaller::_receive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                             AssetPackProgress onProgress, QString partPath,
                                                             std::shared_ptr<bool> received)
{
    const QList<ArchiveSource> sources = _sources(packId, pack, archiveUrl);
    Received archive = co_await _receiveFrom(sources, packId, pack, onProgress, partPath);
    const DownloadResult &download = archive.download;
    *received = true;
    _notify(packId, InstallStep::Downloaded);

    // The digest was computed as the bytes arrived.
    if (onProgress)
        onProgress(packId, 0.96, text(packtext::kVerifying));
    if (!download.matches)
        throw AssetPackException(
            text(packtext::kDigestMismatch),
            QStringLiteral("the archive of %1 from %2 has the SHA-256 digest %3, the "
                           "manifest names %4")
                .arg(packId, addressForDisplay(archiveUrl), download.sha256, pack.sha256.toLower()));
    // Whole and checked: nothing is left to continue, so the part file now counts as an
    // ordinary leftover should the install stop.
    packfiles::removeFile(PackDownloader::recordPathOf(partPath));
    _notify(packId, InstallStep::Verified);
    co_return archive;
}

QCoro::Task<PackInstaller::Received> PackInstaller::_receiveFrom(QList<ArchiveSource> sources, QString packId,
                                                                 AssetPack pack, AssetPackProgress onProgress,
                                                                 QString partPath)
{
    // With a server on the local network among the sources, a transfer cut on one source
    // continues on the next: they hold the same file, and the digest decides at the end.
    const bool anySource = std::any_of(sources.cbegin(), sources.cend(),
                                       [](const ArchiveSource &source) { return source.local; });
    Received received;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const bool last = i + 1 == sources.size();
        // A server on the local network is only a faster road: one slower than a school
        // network makes way for the next source, which continues where it stopped.
        const bool local = sources[i].local || _localServers.serverOf(sources[i].url);
        const std::chrono::milliseconds budget =
            local && !last ? _localPace.budgetFor(pack.size) : std::chrono::milliseconds(0);
        std::exception_ptr failure;
        try {
            received.download = co_await _receiveArchive(packId, pack, sources[i].url, onProgress, partPath,
                                                         anySource, local, budget);
        } catch (...) {
            failure = std::current_exception();
        }
        if (last && failure)
            std::rethrow_exception(failure);
        received.from = sources[i].from;
        if (last || (!failure && received.download.matches))
            break;
        // A file with another digest is gone already (the downloader discards it).
        received.failures.append(
            QStringLiteral("%1 failed (%2)")
                .arg(sources[i].from, failure ? describeError(failure)
                                              : QStringLiteral("its archive has the SHA-256 digest %1, not "
                                                               "the manifest's")
                                                    .arg(received.download.sha256)));
        if (!anySource)
            PackDownloader::discard(partPath);
    }
    co_return received;
}

void PackInstaller::_logSource(const QString &packId, const Received &received) const
{
    if (!_options.logsSources)
        return;
    if (received.failures.isEmpty())
        qCInfo(lcPacks).noquote() << QStringLiteral("Pack %1 archive from %2").arg(packId, received.from);
    else
        qCInfo(lcPacks).noquote() << QStringLiteral("Pack %1 archive: %2; fetched from %3")
                                         .arg(packId, received.failures.join(QStringLiteral("; ")),
                                              received.from);
}

QCoro::Task<DownloadResult> PackInstaller::_receiveArchive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                           AssetPackProgress onProgress, QString partPath,
                                                           bool anySource, bool local,
                                                           std::chrono::milliseconds budget)
{
    const QString downloading = text(packtext::kDownloading) + u'\n';
    bool first = true;
    DownloadProgress progress = [&](qint64 received, qint64 total) {
        const double fraction = std::clamp(total > 0 ? double(received) / double(total) : 0.0, 0.0, 0.95);
        if (onProgress)
            onProgress(packId, fraction,
                       downloading + formatBytes(received) + QStringLiteral(" / ") + formatBytes(total));
        if (first) {
            first = false;
            _notify(packId, InstallStep::Receiving);
        }
    };
    DownloadRequest request;
    request.url = archiveUrl;
    request.partPath = partPath;
    request.sha256 = pack.sha256;
    request.sizeHint = pack.size;
    request.what = QStringLiteral("the pack %1").arg(packId);
    request.minProgressBytes = kMinProgressBytes;
    request.checkSpace = [this](qint64 bytes) { _checkFreeSpace(bytes); };
    if (local)
        request.allowedAddress = [archiveUrl](const QUrl &url) { return sameServer(url, archiveUrl); };
    else
        request.allowedAddress = [this](const QUrl &url) { return _manifests.isAllowedAddress(url); };
    request.timeBudget = budget;
    request.anySource = anySource;
    if (archiveUrl.isLocalFile())
        request.sourceRoot = QFileInfo(_manifests.url().toLocalFile()).absolutePath();
    PackDownloader downloader(_client, _archiveTimeLimit);
    co_return co_await downloader.download(request, progress);
}

void PackInstaller::_checkExpansion(const QString &packId, const QString &partPath) const
{
    const ArchiveSummary summary = summarizeArchive(partPath);
    const qint64 archiveSize = QFileInfo(partPath).size();
    if (summary.expandedBytes > kExpansionRatioFloor &&
        summary.expandedBytes / kMaxExpansionRatio > archiveSize)
        throw AssetPackException(
            text(packtext::kCannotOpen) +
                QStringLiteral("\n(%1 → %2)")
                    .arg(formatBytes(archiveSize), formatBytes(summary.expandedBytes)),
            QStringLiteral("the archive of %1 would expand from %2 to %3, more than %4 times its size")
                .arg(packId, formatBytes(archiveSize), formatBytes(summary.expandedBytes))
                .arg(kMaxExpansionRatio));
    if (summary.entries > kMaxArchiveEntries)
        throw AssetPackException(
            text(packtext::kCannotOpen) +
                QStringLiteral("\n(%1 files, at most %2)").arg(summary.entries).arg(kMaxArchiveEntries),
            QStringLiteral("the archive of %1 holds %2 files, at most %3 are accepted")
                .arg(packId)
                .arg(summary.entries)
                .arg(kMaxArchiveEntries));
    _checkFreeSpace(summary.expandedBytes);
}

QCoro::Task<std::shared_ptr<PackIndex>> PackInstaller::_unpack(QString packId, AssetPack pack,
                                                               QString partPath, QString staging,
                                                               QString digest, QString source)
{
    // Refused before a byte is unpacked: an archive that would fill the disk, or whose
    // expansion no honest pack reaches (a ZIP bomb).
    _checkExpansion(packId, partPath);
    auto written = std::make_shared<const WrittenFiles>(co_await unpackArchive(partPath, staging));
    _notify(packId, InstallStep::Extracted);
    const QString newTree = staging + u'/' + packId;
    if (!packfiles::isRealDirectory(newTree))
        throw AssetPackException(
            text(packtext::kCannotOpen),
            QStringLiteral("the archive of %1 holds no top-level folder named %1").arg(packId));
    if (!entryIsInstallable(staging, packId, pack.entry))
        throw AssetPackException(text(packtext::kCannotOpen),
                                 QStringLiteral("the archive of %1 holds no entry file %2 inside its folder")
                                     .arg(packId, pack.entry));
    // What the install puts on disk, for finding damage later.
    auto index = std::make_shared<PackIndex>();
    index->packId = packId;
    index->version = pack.version;
    index->archiveSha256 = digest;
    index->source = source;
    index->dependencies = pack.dependencies;
    // The digests were taken as the files were written; the scan lists the tree as it
    // lies on disk and reads only a file the unpacking did not record. Started now (a
    // task runs until its first wait), so that it overlaps the flush below.
    std::function<void()> scan = [index, staging, packId, written] {
        index->files = packindex::scanTree(staging, packId, *written);
    };
    QCoro::Task<> scanning = runInBackground(std::move(scan), kTreeTimeLimit);
    // The new tree reaches the disk before it becomes the installed one, so that a power
    // loss never leaves a half-written tree in its place.
    std::exception_ptr flushFailure;
    try {
        packfiles::flushTree(newTree);
        packfiles::flushDirectory(staging);
    } catch (...) {
        flushFailure = std::current_exception();
    }
    co_await std::move(scanning); // also after a failed flush: the scan reads the staging folder
    if (flushFailure)
        std::rethrow_exception(flushFailure);
    _notify(packId, InstallStep::Unpacked);
    co_return index;
}

QCoro::Task<> PackInstaller::_putInPlace(QString packId, QString staging, std::shared_ptr<PackIndex> index)
{
    // The previous index goes before its tree does; the new one is written once its tree
    // is in place and before the version is recorded, so that an index always describes
    // the tree of the recorded version, or is missing.
    packfiles::removeFile(_installed.indexPath(packId));
    _swapIn(packId, staging);
    _notify(packId, InstallStep::Swapped);
    co_await _installed.writeIndex(*index);
    // Written last: a recorded version always belongs to a complete tree.
    co_await _installed.recordVersion(packId, index->version);
    _notify(packId, InstallStep::Recorded);
}

void PackInstaller::_checkFreeSpace(qint64 bytes) const
{
    const QString content = _installed.contentDirectoryPath();
    const qint64 free = _options.freeSpace ? _options.freeSpace(content) : packfiles::availableSpace(content);
    const qint64 needed = bytes > std::numeric_limits<qint64>::max() - kFreeSpaceReserve
                              ? std::numeric_limits<qint64>::max()
                              : bytes + kFreeSpaceReserve;
    if (needed > free)
        throw AssetPackException(
            text(packtext::kNoSpace).arg(formatBytes(needed), formatBytes(free)),
            QStringLiteral("not enough free space in %1: %2 needed (with %3 kept free), %4 free")
                .arg(content, formatBytes(needed), formatBytes(kFreeSpaceReserve), formatBytes(free)));
}

void PackInstaller::_swapIn(const QString &packId, const QString &staging)
{
    const QString content = _installed.contentDirectoryPath();
    const QString downloads = _downloads();
    const QString target = content + u'/' + packId;
    const QString oldTree = downloads + u'/' + packId + QStringLiteral("-old");
    const QString newTree = staging + u'/' + packId;

    // Left by a swap that was interrupted.
    packfiles::removeTree(oldTree);

    bool exchanged = false;
    if (_options.atomicExchange && packfiles::exists(target) && packfiles::exchangePaths(newTree, target)) {
        exchanged = true;
        // The previous tree now lies in the staging folder; put it where an interrupted
        // swap leaves it, so that the next install removes it.
        try {
            packfiles::renamePath(newTree, oldTree);
        } catch (const PackFileError &) {
            // It stays in the staging folder, which the clean-up removes.
        }
    }
    if (!exchanged) {
        if (packfiles::exists(target)) {
            packfiles::renamePath(target, oldTree);
            _notify(packId, InstallStep::OldTreeMoved);
        }
        try {
            packfiles::renamePath(newTree, target);
        } catch (const PackFileError &) {
            if (packfiles::exists(oldTree) && !packfiles::exists(target)) {
                try {
                    packfiles::renamePath(oldTree, target);
                } catch (const PackFileError &) {
                    // The failure of the swap itself is the one to report.
                }
            }
            throw;
        }
    }
    // The renames are durable before the version is recorded.
    packfiles::flushDirectory(content);
    packfiles::flushDirectory(downloads);
    packfiles::removeTree(oldTree);
}

} // namespace brimble
