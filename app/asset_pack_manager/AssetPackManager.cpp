#include "AssetPackManager.h"

#include "AssetPackTexts.h"
#include "PackFiles.h"
#include "PackUnzip.h"
#include "core/AppConfig.h"
#include "core/Http.h"
#include "core/Wakeup.h"

#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <QCoroSignal>

#include <algorithm>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

// A pack id names a folder of the content directory and files of its work area, so it
// must be a single plain name; the work area itself (".downloads") is out of reach.
bool isUsablePackId(const QString &packId)
{
    return !packId.isEmpty() && !packId.startsWith(u'.') && !packId.contains(u'/') &&
           !packId.contains(u'\\') && !packId.contains(QChar(0));
}

// The entry must name a file inside the pack's own folder.
bool entryLiesInPack(const QString &packId, const QString &entry)
{
    if (entry.isEmpty() || entry.startsWith(u'/') || entry.contains(QChar(0)))
        return false;
    const QString cleaned = QDir::cleanPath(entry);
    return cleaned.startsWith(packId + u'/') && !cleaned.split(u'/').contains(QStringLiteral(".."));
}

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

struct AssetPackManager::PendingLoad {
    Wakeup done;
    bool finished = false;
    std::optional<AssetPackManifest> manifest;
    std::exception_ptr failure;
};

AssetPackManager &AssetPackManager::instance()
{
    // Never destroyed: it serves the whole run, and its network objects must not be torn
    // down after the application object is gone.
    static AssetPackManager *const manager =
        new AssetPackManager(PlatformServices::instance().get<PreferencesStore>(), appSupportDirectory(),
                             contentServerUrl(QString::fromLatin1(kManifestPath)));
    return *manager;
}

AssetPackManager::AssetPackManager(PreferencesStore &preferences, QString supportDirectory, QUrl manifestUrl,
                                   std::chrono::milliseconds manifestTimeLimit,
                                   std::chrono::milliseconds archiveTimeLimit)
    : _preferences(preferences),
      _contentDirectory(
          QDir::cleanPath(QDir(supportDirectory).absoluteFilePath(QStringLiteral("brimble_content")))),
      _manifestUrl(std::move(manifestUrl)), _manifestTimeLimit(manifestTimeLimit),
      _archiveTimeLimit(archiveTimeLimit), _client(std::make_unique<HttpClient>())
{
}

AssetPackManager::~AssetPackManager() = default;

const char *AssetPackManager::stepName(InstallStep step)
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

void AssetPackManager::_notify(const QString &packId, InstallStep step) const
{
    if (_observer)
        _observer(packId, step);
}

QString AssetPackManager::_formatBytes(qint64 byteCount)
{
    if (byteCount <= 0)
        return QStringLiteral("?");
    if (byteCount < 1024 * 1024)
        return QString::number(double(byteCount) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(byteCount) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QCoro::Task<QString> AssetPackManager::contentDirectory()
{
    packfiles::makeDirectories(_contentDirectory);
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return, which would
    // empty the member.
    co_return QString(_contentDirectory);
}

QCoro::Task<std::optional<qint64>> AssetPackManager::installedVersion(QString packId)
{
    co_return co_await _preferences.getInt(QString::fromLatin1(kVersionKeyPrefix) + packId);
}

// ---- manifest ----

QCoro::Task<AssetPackManifest> AssetPackManager::loadManifest()
{
    // Copies throughout: co_return of a stored value would move from it (QCoro 0.8).
    if (_manifest)
        co_return AssetPackManifest(*_manifest);
    if (const std::shared_ptr<PendingLoad> pending = _pendingLoad) {
        if (!pending->finished)
            co_await qCoro(&pending->done, &Wakeup::fired);
        if (pending->failure)
            std::rethrow_exception(pending->failure);
        co_return AssetPackManifest(*pending->manifest);
    }
    const auto pending = std::make_shared<PendingLoad>();
    _pendingLoad = pending;
    try {
        pending->manifest = co_await _loadManifest();
    } catch (...) {
        pending->failure = std::current_exception();
    }
    _pendingLoad.reset();
    pending->finished = true;
    pending->done.fire(); // resumes every caller that shares this load
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    co_return AssetPackManifest(*pending->manifest);
}

QCoro::Task<AssetPackManifest> AssetPackManager::_loadManifest()
{
    // The stored copy first, so that installed packs stay usable offline.
    std::optional<QString> stored;
    try {
        stored = co_await _preferences.getString(QString::fromLatin1(kManifestCacheKey));
    } catch (const std::exception &) {
        stored.reset(); // a store that cannot be read offers no stored copy
    }
    if (stored) {
        try {
            _manifest = AssetPackManifest::fromJson(Json::parse(stored->toStdString()), _manifestUrl);
        } catch (const Json::exception &) {
            // Unreadable: skipped, and left in the store until a good document replaces it.
        } catch (const ManifestFormatError &) {
        } catch (const ManifestTypeError &) {
        }
    }

    bool fetched = false;
    std::optional<AssetPackManifest> fresh;
    try {
        fresh = co_await _fetchManifest();
        fetched = true;
    } catch (const std::exception &) {
        // Whatever went wrong, the stored copy (if any) serves this run.
        fetched = false;
    }
    if (fetched) {
        _manifest = *fresh;
        co_return *fresh;
    }
    if (_manifest)
        co_return AssetPackManifest(*_manifest);
    throw AssetPackException(text(packtext::kCheckConnection));
}

QCoro::Task<AssetPackManifest> AssetPackManager::_fetchManifest()
{
    if (!isAllowedServerAddress(_manifestUrl))
        throw PackRefusedError(QStringLiteral("Refusing the manifest address %1: only https, or http on this "
                                              "machine, is allowed")
                                   .arg(_manifestUrl.toString()));
    const HttpResponse response = co_await _client->get(_manifestUrl, _manifestTimeLimit);
    if (!isAllowedServerAddress(response.url))
        throw PackRefusedError(
            QStringLiteral("Refusing the manifest from %1: redirected off the allowed servers")
                .arg(response.url.toString()));
    if (response.status < 200 || response.status > 299)
        throw HttpError(
            QStringLiteral("the manifest request was answered with status %1").arg(response.status));
    if (!isUtf8(response.body))
        throw ManifestFormatError("The manifest is not UTF-8 text.");
    const Json document =
        Json::parse(response.body.constData(), response.body.constData() + response.body.size());
    AssetPackManifest manifest = AssetPackManifest::fromJson(document, _manifestUrl);
    // Only a document that parsed is stored, and only a stored one is used.
    co_await _preferences.setString(QString::fromLatin1(kManifestCacheKey),
                                    QString::fromStdString(document.dump()));
    co_return manifest;
}

// ---- packs ----

QCoro::Task<QString> AssetPackManager::ensurePack(QString packId, AssetPackProgress onProgress)
{
    const AssetPackManifest manifest = co_await loadManifest();
    co_await _ensurePackAndDependencies(packId, manifest, std::make_shared<QSet<QString>>(), onProgress);
    const QString content = co_await contentDirectory();
    co_return content + u'/' + manifest.find(packId)->entry;
}

QCoro::Task<> AssetPackManager::_ensurePackAndDependencies(QString packId, AssetPackManifest manifest,
                                                           std::shared_ptr<QSet<QString>> visiting,
                                                           AssetPackProgress onProgress)
{
    const AssetPack *found = manifest.find(packId);
    if (!found)
        throw AssetPackException(text(packtext::kUnknownPack) + packId);
    const AssetPack pack = *found;
    if (!isUsablePackId(packId))
        throw PackRefusedError(
            QStringLiteral("Refusing the pack id \"%1\": it cannot name a folder").arg(packId));
    if (visiting->contains(packId))
        throw AssetPackException(text(packtext::kCircularDependency) + packId);
    visiting->insert(packId);
    for (const QString &dependency : pack.dependencies)
        co_await _ensurePackAndDependencies(dependency, manifest, visiting, onProgress);
    visiting->remove(packId);

    if (co_await _isCurrent(packId, pack)) {
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
        co_return;
    }
    co_await _downloadAndInstall(packId, pack, manifest.baseUri(), onProgress);
}

QCoro::Task<bool> AssetPackManager::_isCurrent(QString packId, AssetPack pack)
{
    if (!isUsablePackId(packId) || !entryLiesInPack(packId, pack.entry))
        co_return false;
    const std::optional<qint64> installed =
        co_await _preferences.getInt(QString::fromLatin1(kVersionKeyPrefix) + packId);
    if (!installed || *installed != pack.version)
        co_return false;
    const QString content = co_await contentDirectory();
    if (!QFileInfo(content + u'/' + pack.entry).isFile())
        co_return false;
    if (packId == QLatin1String(kSharedPackId) &&
        !QFileInfo(content + QStringLiteral("/shared_assets/bg.gif")).isFile())
        co_return false;
    co_return true;
}

QCoro::Task<> AssetPackManager::_downloadAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                                    AssetPackProgress onProgress)
{
    const QString content = co_await contentDirectory();
    const QString downloads = content + QStringLiteral("/.downloads");
    packfiles::makeDirectories(downloads);
    const QString stem = downloads + u'/' + packId + u'-' + QString::number(pack.version);
    const QString partPath = stem + QStringLiteral(".zip.part");
    const QString staging = stem + QStringLiteral("-staging");
    // Leftovers of an earlier attempt at this same version.
    packfiles::removeFile(partPath);
    packfiles::removeTree(staging);
    packfiles::makeDirectories(staging);

    std::exception_ptr failure;
    try {
        co_await _receiveAndInstall(packId, pack, baseUri, onProgress, partPath, staging);
    } catch (...) {
        failure = std::current_exception();
    }
    // Clean-up after success and failure alike. It never hides the outcome: a part file
    // or staging folder that stays behind is removed by the next install of this version.
    try {
        packfiles::removeFile(partPath);
        packfiles::removeTree(staging);
    } catch (const PackFileError &) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> AssetPackManager::_receiveAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                                   AssetPackProgress onProgress, QString partPath,
                                                   QString staging)
{
    const auto report = [&](double fraction, const QString &message) {
        if (onProgress)
            onProgress(packId, fraction, message);
    };

    // An absolute address is used as it is; a relative one lies next to the manifest.
    const QUrl archiveUrl = baseUri.resolved(QUrl(pack.url));
    if (!isAllowedServerAddress(archiveUrl))
        throw PackRefusedError(
            QStringLiteral("Refusing to download the pack %1 from %2: only https, or http on "
                           "this machine, is allowed")
                .arg(packId, archiveUrl.toString()));
    co_await _receiveArchive(packId, pack, archiveUrl, onProgress, partPath);
    _notify(packId, InstallStep::Downloaded);

    report(0.96, text(packtext::kVerifying));
    const QString digest = co_await packfiles::sha256OfFile(partPath);
    if (digest != pack.sha256.toLower())
        throw AssetPackException(text(packtext::kDigestMismatch));
    _notify(packId, InstallStep::Verified);

    report(0.98, text(packtext::kPreparing));
    co_await unpackArchive(partPath, staging);
    _notify(packId, InstallStep::Extracted);
    const QString newTree = staging + u'/' + packId;
    if (!packfiles::isRealDirectory(newTree) || !entryIsInstallable(staging, packId, pack.entry))
        throw AssetPackException(text(packtext::kCannotOpen));
    // The new tree reaches the disk before it becomes the installed one, so that a power
    // loss never leaves a half-written tree in its place.
    packfiles::flushTree(newTree);
    packfiles::flushDirectory(staging);
    _notify(packId, InstallStep::Unpacked);

    _swapIn(packId, staging);
    _notify(packId, InstallStep::Swapped);

    // Written last: a recorded version always belongs to a complete tree.
    co_await _preferences.setInt(QString::fromLatin1(kVersionKeyPrefix) + packId, pack.version);
    _notify(packId, InstallStep::Recorded);
    report(1.0, text(packtext::kReady));
}

QCoro::Task<> AssetPackManager::_receiveArchive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                AssetPackProgress onProgress, QString partPath)
{
    // Bounds what the network layer holds ahead of the part file.
    constexpr qint64 kReadBufferSize = 2 * 1024 * 1024;

    ReplyPtr reply = co_await _client->openStream(archiveUrl, _archiveTimeLimit, kReadBufferSize);
    if (!isAllowedServerAddress(reply->url()))
        throw PackRefusedError(QStringLiteral("Refusing to download the pack %1 from %2: redirected off the "
                                              "allowed servers")
                                   .arg(packId, reply->url().toString()));
    const int status = HttpClient::statusOf(reply.get());
    if (status < 200 || status > 299)
        throw AssetPackException(text(packtext::kDownloadRefused));

    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 expected = announced.isValid() ? announced.toLongLong() : pack.size;
    const QString expectedText = _formatBytes(expected);
    const QString downloading = text(packtext::kDownloading) + u'\n';

    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
    qint64 received = 0;
    std::exception_ptr failure;
    try {
        while (const std::optional<QByteArray> block =
                   co_await HttpClient::readBlock(reply.get(), _archiveTimeLimit)) {
            if (part.write(*block) != block->size())
                throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
            const bool first = received == 0;
            received += block->size();
            const double fraction =
                std::clamp(expected > 0 ? double(received) / double(expected) : 0.0, 0.0, 0.95);
            if (onProgress)
                onProgress(packId, fraction,
                           downloading + _formatBytes(received) + QStringLiteral(" / ") + expectedText);
            if (first)
                _notify(packId, InstallStep::Receiving);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    reply.reset(); // stops a transfer that is still running
    part.close();
    if (failure)
        std::rethrow_exception(failure);
    if (part.error() != QFileDevice::NoError)
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
}

void AssetPackManager::_swapIn(const QString &packId, const QString &staging)
{
    const QString downloads = _contentDirectory + QStringLiteral("/.downloads");
    const QString target = _contentDirectory + u'/' + packId;
    const QString oldTree = downloads + u'/' + packId + QStringLiteral("-old");
    const QString newTree = staging + u'/' + packId;

    // Left by a swap that was interrupted.
    packfiles::removeTree(oldTree);

    bool exchanged = false;
    if (_atomicExchange && packfiles::exists(target) && packfiles::exchangePaths(newTree, target)) {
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
    packfiles::flushDirectory(_contentDirectory);
    packfiles::flushDirectory(downloads);
    packfiles::removeTree(oldTree);
}

} // namespace brimble
