#include "AssetPackManager.h"

#include "AssetPackTexts.h"
#include "PackDownload.h"
#include "PackFiles.h"
#include "PackUnzip.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "base/RegularFile.h"
#include "base/Wakeup.h"

#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"
#include <nlohmann/json.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTimeZone>

#include <QCoroSignal>

#include <algorithm>
#include <cerrno>
#include <limits>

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
// must be a single plain name; the work area itself (".downloads") is out of reach. It is
// also written into tab-separated lines and logs, so control characters (tabs, line
// breaks) are refused too.
bool isUsablePackId(const QString &packId)
{
    if (packId.isEmpty() || packId.startsWith(u'.') || packId.contains(u'/') || packId.contains(u'\\'))
        return false;
    return std::none_of(packId.cbegin(), packId.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
}

// The manifest's pack of that id, refused when there is none or its id cannot be used.
AssetPack usablePack(const AssetPackManifest &manifest, const QString &packId)
{
    const AssetPack *found = manifest.find(packId);
    if (!found)
        throw AssetPackException(text(packtext::kUnknownPack) + packId);
    if (!isUsablePackId(packId))
        throw PackRefusedError(
            QStringLiteral("Refusing the pack id \"%1\": it cannot name a folder").arg(packId));
    return *found;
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

// Bounds on disk work done off the GUI thread: reading or writing one small file, and
// reading, hashing or deleting a whole tree.
constexpr std::chrono::milliseconds kSmallFileTimeLimit{30'000};
constexpr std::chrono::milliseconds kTreeTimeLimit{10 * 60'000};

// Why a folder server's manifest cannot be read, for adults: the folder itself missing
// (a stick that is not plugged in), the manifest missing from it, or what the system
// said. Off the GUI thread: looking at a hung mount may block.
QString describeUnreadableManifest(const QString &path, const QString &reason)
{
    const QString suffix = QString::fromLatin1(AssetPackManager::kManifestPath);
    const QString folder = path.endsWith(suffix) ? path.chopped(suffix.size()) : QFileInfo(path).path();
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("folder missing: %1").arg(folder);
    if (!QFileInfo::exists(path))
        return QStringLiteral(
                   "the folder %1 holds no manifest (%2): it is not a copy made by brimble-packs mirror")
            .arg(folder, path);
    return QStringLiteral("folder unreadable: %1").arg(reason);
}

// The folder that serves as the content server for a manifest in a local folder: the
// one above the server's manifest path, or else the manifest's own folder.
QString localContentRoot(const QString &manifestPath)
{
    const QString suffix = QString::fromLatin1(AssetPackManager::kManifestPath);
    const QString root = manifestPath.endsWith(suffix) ? manifestPath.chopped(suffix.size())
                                                       : QFileInfo(manifestPath).absolutePath();
    return root.isEmpty() ? QStringLiteral("/") : root;
}

// A file of a local folder (a mirror on a USB stick), read off the GUI thread. A link on
// the way may not lead out of the folder that serves as the content server. `missing`
// (when given) is set instead of failing when there is no such file.
QCoro::Task<QByteArray> readLocalFile(QString root, QString path, qint64 maxBytes,
                                      std::chrono::milliseconds limit,
                                      std::shared_ptr<bool> missing = nullptr)
{
    auto body = std::make_shared<QByteArray>();
    std::function<void()> read = [body, root, path, maxBytes, missing] {
        const QString relative = QDir(root).relativeFilePath(path);
        std::optional<QStringList> inside;
        try {
            inside = packfiles::resolveInside(root, relative);
        } catch (const PackFileError &e) {
            throw HttpError(describeUnreadableManifest(path, QString::fromUtf8(e.what())));
        }
        if (!inside)
            throw PackRefusedError(
                QStringLiteral("Refusing %1: a link leads out of the content folder %2").arg(path, root));
        const QString resolved = root + u'/' + inside->join(u'/');
        try {
            *body = readRegularFile(resolved, maxBytes, true);
        } catch (const RegularFileError &e) {
            if (e.error() == ENOENT && missing) {
                *missing = true;
                return;
            }
            if (e.error() == EFBIG)
                throw ManifestFormatError("The manifest file is too large.");
            throw HttpError(describeUnreadableManifest(path, QString::fromUtf8(e.what())));
        }
    };
    co_await runInBackground(std::move(read), limit);
    co_return QByteArray(*body);
}

QCoro::Task<QByteArray> readLocalManifest(QString path, std::chrono::milliseconds limit)
{
    co_return co_await readLocalFile(localContentRoot(path), path, AssetPackManager::kMaxLocalManifestBytes,
                                     limit);
}

// Whether two addresses are served by the same server (or both lie on this machine's disk).
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    if (a.isLocalFile() || b.isLocalFile())
        return a.isLocalFile() && b.isLocalFile();
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port() == b.port();
}

} // namespace

bool AssetPackManager::isUsablePackId(const QString &packId)
{
    return brimble::isUsablePackId(packId);
}

bool AssetPackManager::isAllowedArchiveAddress(const QUrl &archiveUrl) const
{
    if (!archiveUrl.isLocalFile())
        return isAllowedPackAddress(archiveUrl);
    // A folder's manifest may name archives in that folder and below, nothing else.
    if (!_manifestUrl.isLocalFile())
        return false;
    const QString folder = QFileInfo(_manifestUrl.toLocalFile()).absolutePath();
    const QString archive = QDir::cleanPath(archiveUrl.toLocalFile());
    return archive.startsWith(folder + u'/');
}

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
      _indexDirectory(
          QDir::cleanPath(QDir(supportDirectory).absoluteFilePath(QStringLiteral("brimble_index")))),
      _manifestUrl(std::move(manifestUrl)), _manifestTimeLimit(manifestTimeLimit),
      _archiveTimeLimit(archiveTimeLimit), _client(std::make_unique<HttpClient>()),
      _publisherKeys(configuredPublisherKeys())
{
    _client->setRedirectRule(isAllowedPackAddress);
    if (!_publisherKeys.problem.isEmpty())
        qCWarning(lcPacks).noquote() << _publisherKeys.problem;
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

QCoro::Task<std::optional<AssetPackManager::StoredManifest>> AssetPackManager::storedManifest()
{
    std::optional<QString> stored;
    try {
        stored = co_await _preferences.getString(QString::fromLatin1(kManifestCacheKey));
    } catch (const std::exception &) {
        stored.reset(); // a store that cannot be read offers no stored copy
    }
    if (!stored)
        co_return std::nullopt;
    // With publisher keys, a stored copy whose signature no longer verifies is ignored
    // like an unreadable one.
    if (checksSignatures() && !co_await _trustStoredCopy(*stored))
        co_return std::nullopt;
    StoredManifest result;
    try {
        const QByteArray bytes = stored->toUtf8();
        result.manifest = AssetPackManifest::fromJson(
            parseManifestText(bytes.constData(), bytes.constData() + bytes.size()), _manifestUrl);
    } catch (const Json::exception &) {
        // Unreadable: skipped, and left in the store until a good document replaces it.
        co_return std::nullopt;
    } catch (const ManifestFormatError &) {
        co_return std::nullopt;
    } catch (const ManifestTypeError &) {
        co_return std::nullopt;
    }
    std::optional<qint64> savedAt;
    try {
        savedAt = co_await _preferences.getInt(QString::fromLatin1(kManifestSavedAtKey));
    } catch (const std::exception &) {
        savedAt.reset(); // the copy is still good; only its age is unknown
    }
    if (savedAt)
        result.savedAt = QDateTime::fromMSecsSinceEpoch(*savedAt, QTimeZone::utc());
    co_return result;
}

QString AssetPackManager::describeSavedAt(const std::optional<QDateTime> &savedAt)
{
    if (!savedAt || !savedAt->isValid())
        return QStringLiteral("an unknown date");
    return savedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm t"));
}

QCoro::Task<AssetPackManifest> AssetPackManager::_loadManifest()
{
    // The stored copy first, so that installed packs stay usable offline.
    std::optional<QDateTime> storedSavedAt;
    if (std::optional<StoredManifest> stored = co_await storedManifest()) {
        _manifest = std::move(stored->manifest);
        storedSavedAt = stored->savedAt;
        if (_storedTrust)
            _manifestTrust = _storedTrust->trust;
    }

    bool fetched = false;
    std::optional<AssetPackManifest> fresh;
    QString failure;
    try {
        fresh = co_await _fetchManifest();
        fetched = true;
    } catch (const Json::exception &e) {
        failure = QStringLiteral("the manifest at %1 is not JSON: %2")
                      .arg(addressForDisplay(_manifestUrl), QString::fromUtf8(e.what()));
    } catch (const ManifestFormatError &e) {
        failure = QStringLiteral("the manifest at %1 cannot be used: %2")
                      .arg(addressForDisplay(_manifestUrl), QString::fromUtf8(e.what()));
    } catch (const ManifestTypeError &e) {
        failure = QStringLiteral("the manifest at %1 cannot be used: %2")
                      .arg(addressForDisplay(_manifestUrl), QString::fromUtf8(e.what()));
    } catch (const std::exception &) {
        // Whatever went wrong, the stored copy (if any) serves this run.
        failure = describeForAdults(std::current_exception());
    }
    if (fetched) {
        _origin = ManifestOrigin{};
        _manifest = *fresh;
        co_return *fresh;
    }
    if (_manifest) {
        _origin = ManifestOrigin{true, storedSavedAt, failure};
        if (_logsFailures)
            qCWarning(lcPacks).noquote()
                << QStringLiteral("The manifest could not be fetched (%1); using the "
                                  "stored manifest from %2")
                       .arg(failure, describeSavedAt(storedSavedAt));
        co_return AssetPackManifest(*_manifest);
    }
    throw AssetPackException(text(packtext::kCheckConnection),
                             QStringLiteral("the manifest could not be fetched: %1").arg(failure));
}

QCoro::Task<QByteArray> AssetPackManager::_fetchManifestBody()
{
    if (_manifestUrl.isLocalFile())
        co_return co_await readLocalManifest(_manifestUrl.toLocalFile(), _manifestTimeLimit);
    if (!isAllowedPackAddress(_manifestUrl))
        throw PackRefusedError(QStringLiteral("Refusing the manifest address %1: %2")
                                   .arg(addressForDisplay(_manifestUrl), allowedServersText()));
    const HttpResponse response = co_await _client->get(_manifestUrl, _manifestTimeLimit, kMaxManifestBytes);
    if (!isAllowedPackAddress(response.url))
        throw PackRefusedError(
            QStringLiteral("Refusing the manifest from %1: redirected off the allowed servers (%2)")
                .arg(addressForDisplay(response.url), allowedServersText()));
    if (response.status < 200 || response.status > 299)
        throw HttpError(HttpClient::describeStatus(response.status, response.url));
    co_return QByteArray(response.body);
}

QCoro::Task<std::optional<QByteArray>> AssetPackManager::_fetchSignatureText(std::chrono::milliseconds limit)
{
    if (_manifestUrl.isLocalFile()) {
        const QString path = _manifestUrl.toLocalFile();
        const auto missing = std::make_shared<bool>(false);
        // Read with the manifest's confinement: a link may not lead out of the folder.
        const QByteArray text =
            co_await readLocalFile(localContentRoot(path), path + QLatin1String(kSignatureFileSuffix),
                                   kMaxSignatureFileBytes + 1, limit, missing);
        if (*missing)
            co_return std::nullopt;
        co_return std::optional<QByteArray>(text);
    }
    QUrl url = _manifestUrl;
    url.setPath(url.path() + QLatin1String(kSignatureFileSuffix));
    // One byte over the bound: the reader says what is wrong with an oversized file.
    HttpResponse response;
    try {
        response = co_await _client->get(url, limit, kMaxSignatureFileBytes + 1);
    } catch (const HttpError &e) {
        throw ManifestSignatureError(QStringLiteral("no signature (%1 could not be read: %2)")
                                         .arg(url.toString(), QString::fromUtf8(e.what())));
    }
    if (!isAllowedPackAddress(response.url))
        throw ManifestSignatureError(
            QStringLiteral("no signature (%1 was redirected off the allowed servers)").arg(url.toString()));
    if (response.status == 404 || response.status == 410)
        co_return std::nullopt;
    if (response.status < 200 || response.status > 299)
        throw ManifestSignatureError(QStringLiteral("no signature (%1 was answered with status %2)")
                                         .arg(url.toString())
                                         .arg(response.status));
    co_return std::optional<QByteArray>(response.body);
}

void AssetPackManager::_refuseManifest(const QString &what, const ManifestSignatureError &error)
{
    qCWarning(lcPacks).noquote() << QStringLiteral("%1 refused: %2").arg(what, error.reason());
    throw error;
}

QString AssetPackManager::_verifyFetchedManifest(const QByteArray &body,
                                                 const std::optional<QByteArray> &signature)
{
    try {
        return publisherKeyName(verifyManifestSignature(_publisherKeys, body, signature));
    } catch (const ManifestSignatureError &e) {
        _manifestRefusal = e.reason();
        _refuseManifest(QStringLiteral("The manifest %1").arg(_manifestUrl.toDisplayString()), e);
    }
}

AssetPackManager::ManifestTrust AssetPackManager::_checkFetchedSerial(const QByteArray &body, QString keyName,
                                                                      const nlohmann::ordered_json &document)
{
    try {
        ManifestTrust trust;
        trust.keyName = std::move(keyName);
        trust.serial = manifestSerial(document);
        if (_storedTrust) {
            const qint64 storedSerial = _storedTrust->trust.serial;
            if (trust.serial < storedSerial)
                throw ManifestSignatureError(QStringLiteral("serial %1 is older than the stored %2")
                                                 .arg(trust.serial)
                                                 .arg(storedSerial));
            if (trust.serial == storedSerial && body != _storedTrust->bytes)
                throw ManifestSignatureError(
                    QStringLiteral("serial %1 is the stored manifest's, but the manifest differs from it")
                        .arg(trust.serial));
        }
        return trust;
    } catch (const ManifestSignatureError &e) {
        _manifestRefusal = e.reason();
        _refuseManifest(QStringLiteral("The manifest %1").arg(_manifestUrl.toDisplayString()), e);
    }
}

QCoro::Task<bool> AssetPackManager::_trustStoredCopy(QString stored)
{
    std::optional<QString> signature;
    try {
        signature = co_await _preferences.getString(QString::fromLatin1(kManifestSignatureKey));
    } catch (const std::exception &) {
        signature.reset();
    }
    const QByteArray bytes = stored.toUtf8();
    try {
        const QByteArray key = verifyManifestSignature(
            _publisherKeys, bytes,
            signature ? std::optional<QByteArray>(signature->toLatin1()) : std::optional<QByteArray>());
        ManifestTrust trust;
        trust.keyName = publisherKeyName(key);
        trust.serial = manifestSerial(parseManifestText(bytes.constData(), bytes.constData() + bytes.size()));
        _storedTrust = StoredTrust{bytes, trust};
        co_return true;
    } catch (const ManifestSignatureError &e) {
        qCWarning(lcPacks).noquote() << QStringLiteral("The stored manifest is ignored: %1").arg(e.reason());
    } catch (const std::exception &) {
        // Not JSON: ignored like any unreadable stored copy.
    }
    co_return false;
}

QCoro::Task<AssetPackManifest> AssetPackManager::_fetchManifest()
{
    QElapsedTimer elapsed;
    elapsed.start();
    const QByteArray body = co_await _fetchManifestBody();
    std::optional<QByteArray> signature;
    std::optional<QString> keyName;
    std::optional<ManifestTrust> trust;
    if (checksSignatures()) {
        // The signature shares the manifest's time limit.
        const auto left = std::max(std::chrono::milliseconds(1),
                                   _manifestTimeLimit - std::chrono::milliseconds(elapsed.elapsed()));
        try {
            signature = co_await _fetchSignatureText(left);
        } catch (const ManifestSignatureError &e) {
            _manifestRefusal = e.reason();
            _refuseManifest(QStringLiteral("The manifest %1").arg(_manifestUrl.toDisplayString()), e);
        }
        // The signature is checked before anything else reads the bytes.
        keyName = _verifyFetchedManifest(body, signature);
    }
    if (!isUtf8(body))
        throw ManifestFormatError("The manifest is not UTF-8 text.");
    const Json document = parseManifestText(body.constData(), body.constData() + body.size());
    AssetPackManifest manifest = AssetPackManifest::fromJson(document, _manifestUrl);
    if (keyName)
        trust = _checkFetchedSerial(body, *keyName, document);
    // Only a document that parsed is stored, and only a stored one is used.
    if (trust) {
        // The exact bytes, so that their signature verifies again when they are loaded.
        const QString text = QString::fromUtf8(body);
        if (text.toUtf8() != body)
            throw ManifestFormatError("The manifest cannot be stored as it is.");
        co_await _preferences.setString(QString::fromLatin1(kManifestSignatureKey),
                                        QString::fromLatin1(signature->trimmed()));
        co_await _preferences.setString(QString::fromLatin1(kManifestCacheKey), text);
        _storedTrust = StoredTrust{body, *trust};
        _manifestTrust = trust;
        _manifestRefusal.clear();
    } else {
        co_await _preferences.setString(QString::fromLatin1(kManifestCacheKey),
                                        QString::fromStdString(document.dump()));
    }
    // Beside the copy, under its own key: the copy's key and format stay as they are.
    try {
        co_await _preferences.setInt(QString::fromLatin1(kManifestSavedAtKey),
                                     QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    } catch (const std::exception &e) {
        // The copy itself is stored; only its age will be unknown.
        if (_logsFailures)
            qCWarning(lcPacks).noquote() << QStringLiteral("Cannot record when the manifest was stored: %1")
                                                .arg(QString::fromUtf8(e.what()));
    }
    co_return manifest;
}

QCoro::Task<AssetPackManager::ManifestFiles> AssetPackManager::fetchManifestFiles()
{
    QElapsedTimer elapsed;
    elapsed.start();
    ManifestFiles files;
    files.body = co_await _fetchManifestBody();
    const auto left = std::max(std::chrono::milliseconds(1),
                               _manifestTimeLimit - std::chrono::milliseconds(elapsed.elapsed()));
    try {
        files.signature = co_await _fetchSignatureText(left);
    } catch (const ManifestSignatureError &) {
        if (checksSignatures())
            throw;
    }
    if (checksSignatures()) {
        const QString what = QStringLiteral("The manifest %1").arg(_manifestUrl.toDisplayString());
        try {
            ManifestTrust trust;
            trust.keyName =
                publisherKeyName(verifyManifestSignature(_publisherKeys, files.body, files.signature));
            trust.serial = manifestSerial(
                parseManifestText(files.body.constData(), files.body.constData() + files.body.size()));
            files.trust = trust;
        } catch (const ManifestSignatureError &e) {
            _refuseManifest(what, e);
        }
    }
    if (!isUtf8(files.body))
        throw ManifestFormatError("The manifest is not UTF-8 text.");
    // Read as the app reads it; what does not serve the app is refused here too.
    AssetPackManifest::fromJson(
        parseManifestText(files.body.constData(), files.body.constData() + files.body.size()), _manifestUrl);
    co_return files;
}

QCoro::Task<QByteArray> AssetPackManager::fetchManifestDocument()
{
    if (checksSignatures()) {
        const ManifestFiles files = co_await fetchManifestFiles();
        co_return QByteArray(files.body);
    }
    const QByteArray body = co_await _fetchManifestBody();
    if (!isUtf8(body))
        throw ManifestFormatError("The manifest is not UTF-8 text.");
    // Read as the app reads it; what does not serve the app is refused here too.
    AssetPackManifest::fromJson(parseManifestText(body.constData(), body.constData() + body.size()),
                                _manifestUrl);
    co_return QByteArray(body);
}

// ---- packs ----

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

QCoro::Task<QString> AssetPackManager::ensurePack(QString packId, AssetPackProgress onProgress)
{
    try {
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
    const auto manifest = std::make_shared<const AssetPackManifest>(std::move(loaded));
    _removeLeftoversOnce();
    const auto visiting = std::make_shared<QSet<QString>>();
    const auto done = std::make_shared<QSet<QString>>();
    co_await _ensurePackAndDependencies(packId, manifest, visiting, done, onProgress);
    const QString content = co_await contentDirectory();
    co_return content + u'/' + manifest->find(packId)->entry;
}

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
    if (visiting->size() >= kMaxDependencyDepth)
        throw PackRefusedError(
            QStringLiteral("Refusing the pack %1: its dependencies nest more than %2 levels deep")
                .arg(packId)
                .arg(kMaxDependencyDepth));
    visiting->insert(packId);
    for (const QString &dependency : pack.dependencies)
        co_await _ensurePackAndDependencies(dependency, manifest, visiting, done, onProgress);
    visiting->remove(packId);

    if (co_await _isCurrent(packId, pack)) {
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
        done->insert(packId);
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await _downloadAndInstall(packId, pack, manifest->baseUri(), onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The new version could not be had; a complete installed tree keeps the lesson
        // usable (offline, say), and the next ensurePack tries the update again.
        const std::optional<qint64> kept = co_await _completeInstalledVersion(packId, pack);
        if (!kept)
            std::rethrow_exception(failure);
        if (_keptVersionHandler)
            _keptVersionHandler(packId, *kept, failure);
        else
            qCWarning(lcPacks).noquote()
                << QStringLiteral("Asset pack update failed, installed version kept: %1 %2: %3")
                       .arg(packId)
                       .arg(*kept)
                       .arg(describeForAdults(failure));
        if (onProgress)
            onProgress(packId, 1.0, text(packtext::kReady));
    }
    done->insert(packId);
}

QCoro::Task<std::optional<qint64>> AssetPackManager::_completeInstalledVersion(QString packId, AssetPack pack)
{
    if (!isUsablePackId(packId) || !entryLiesInPack(packId, pack.entry))
        co_return std::nullopt;
    const std::optional<qint64> installed =
        co_await _preferences.getInt(QString::fromLatin1(kVersionKeyPrefix) + packId);
    if (!installed)
        co_return std::nullopt;
    const QString content = co_await contentDirectory();
    if (!QFileInfo(content + u'/' + pack.entry).isFile())
        co_return std::nullopt;
    if (packId == QLatin1String(kSharedPackId) &&
        !QFileInfo(content + QStringLiteral("/shared_assets/bg.gif")).isFile())
        co_return std::nullopt;
    co_return installed;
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
                                                    AssetPackProgress onProgress, bool reinstall)
{
    const QString content = co_await contentDirectory();
    const QString downloads = content + QStringLiteral("/.downloads");
    packfiles::makeDirectories(downloads);
    const std::unique_ptr<packfiles::LockFile> lock = co_await _lockContent(packId);
    // An install that had to wait may find the pack brought up to date meanwhile.
    bool current = false;
    if (!reinstall)
        current = co_await _isCurrent(packId, pack);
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

QCoro::Task<std::unique_ptr<packfiles::LockFile>> AssetPackManager::_lockContent(QString packId)
{
    auto lock =
        std::make_unique<packfiles::LockFile>(_contentDirectory + u'/' + QLatin1String(kLockFileName));
    if (!lock->tryLock()) {
        if (_lockWaitHandler)
            _lockWaitHandler(packId);
        QElapsedTimer waited;
        waited.start();
        while (!lock->tryLock()) {
            if (waited.elapsed() >= kInstallLockTimeLimit.count())
                throw PackFileError(QStringLiteral("Another install has been using %1 for over %2 s; try "
                                                   "again when it has finished")
                                        .arg(_contentDirectory)
                                        .arg(kInstallLockTimeLimit.count() / 1000));
            co_await delay(kInstallLockPollInterval);
        }
    }
    co_return lock;
}

void AssetPackManager::_removeLeftovers()
{
    const QString downloads = _contentDirectory + QStringLiteral("/.downloads");
    const QStringList names =
        QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // A part file (with its record) that a download of the manifest's version of its
    // pack will continue stays; parts of other versions or archives can never be used.
    QSet<QString> resumable;
    if (_manifest) {
        for (const auto &[id, pack] : _manifest->packs()) {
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
        const QString target = _contentDirectory + u'/' + packId;
        if (!packId.isEmpty() && isUsablePackId(packId) && packfiles::isRealDirectory(path) &&
            !packfiles::exists(target)) {
            packfiles::renamePath(path, target);
            continue;
        }
        packfiles::removeTree(path);
    }
}

void AssetPackManager::_removeLeftoversOnce()
{
    if (_leftoversRemoved)
        return;
    // Best effort: a content folder that cannot be locked or cleaned (read-only, say)
    // still serves the packs installed in it, and the next install tries again.
    try {
        packfiles::LockFile lock(_contentDirectory + u'/' + QLatin1String(kLockFileName));
        if (!lock.tryLock())
            return; // another install is running and owns what is there
        _removeLeftovers();
        _leftoversRemoved = true;
    } catch (const PackFileError &) {
    }
}

QCoro::Task<> AssetPackManager::_receiveAndInstall(QString packId, AssetPack pack, QUrl baseUri,
                                                   AssetPackProgress onProgress, QString partPath,
                                                   QString staging, std::shared_ptr<bool> received)
{
    const auto report = [&](double fraction, const QString &message) {
        if (onProgress)
            onProgress(packId, fraction, message);
    };

    // An absolute address is used as it is; a relative one lies next to the manifest.
    const QUrl archiveUrl = baseUri.resolved(QUrl(pack.url));
    if (!isAllowedArchiveAddress(archiveUrl))
        throw PackRefusedError(QStringLiteral("Refusing to download the pack %1 from %2: %3")
                                   .arg(packId, addressForDisplay(archiveUrl),
                                        archiveUrl.isLocalFile()
                                            ? QStringLiteral("a folder's manifest may only name archives in "
                                                             "that folder")
                                            : allowedServersText()));
    // A signed manifest's digest decides, so a copy beside the manifest (a mirror, a
    // folder, a school's server) is as good as the original and is tried first.
    QList<QUrl> sources;
    if (const std::optional<QUrl> beside = _archiveBesideManifest(archiveUrl))
        sources.append(*beside);
    sources.append(archiveUrl);
    DownloadResult download;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const bool last = i + 1 == sources.size();
        std::exception_ptr failure;
        try {
            download = co_await _receiveArchive(packId, pack, sources[i], onProgress, partPath);
        } catch (...) {
            failure = std::current_exception();
        }
        if (last && failure)
            std::rethrow_exception(failure);
        if (last || (!failure && download.matches))
            break;
        qCDebug(lcPacks).noquote() << QStringLiteral("The pack %1 is not at %2 (%3); fetching it from %4")
                                          .arg(packId, sources[i].toDisplayString(),
                                               failure ? describeError(failure)
                                                       : QStringLiteral("another file is there"),
                                               sources[i + 1].toDisplayString());
        PackDownloader::discard(partPath);
    }
    *received = true;
    _notify(packId, InstallStep::Downloaded);

    // The digest was computed as the bytes arrived.
    report(0.96, text(packtext::kVerifying));
    if (!download.matches)
        throw AssetPackException(
            text(packtext::kDigestMismatch),
            QStringLiteral("the archive of %1 from %2 has the SHA-256 digest %3, the "
                           "manifest names %4")
                .arg(packId, addressForDisplay(archiveUrl), download.sha256, pack.sha256.toLower()));
    // Whole and checked: nothing is left to continue, so the part file now counts as an
    // ordinary leftover should the install stop.
    packfiles::removeFile(PackDownloader::recordPathOf(partPath));
    const QString digest = download.sha256;
    _notify(packId, InstallStep::Verified);

    report(0.98, text(packtext::kPreparing));
    // Refused before a byte is unpacked: an archive that would fill the disk, or whose
    // expansion no honest pack reaches (a ZIP bomb).
    const ArchiveSummary summary = summarizeArchive(partPath);
    const qint64 archiveSize = QFileInfo(partPath).size();
    if (summary.expandedBytes > kExpansionRatioFloor &&
        summary.expandedBytes / kMaxExpansionRatio > archiveSize)
        throw AssetPackException(
            text(packtext::kCannotOpen) +
                QStringLiteral("\n(%1 → %2)")
                    .arg(_formatBytes(archiveSize), _formatBytes(summary.expandedBytes)),
            QStringLiteral("the archive of %1 would expand from %2 to %3, more than %4 times its size")
                .arg(packId, _formatBytes(archiveSize), _formatBytes(summary.expandedBytes))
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
    co_await unpackArchive(partPath, staging);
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
    index->dependencies = pack.dependencies;
    std::function<void()> scan = [index, staging, packId] {
        index->files = packindex::scanTree(staging, packId);
    };
    // Started now (a task runs until its first wait), so that hashing on a pool thread
    // overlaps the flush below, which mostly waits for the disk: on two cores this costs
    // less than hashing each file on the GUI thread while unpacking it.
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

    // The previous index goes before its tree does; the new one is written once its tree
    // is in place and before the version is recorded, so that an index always describes
    // the tree of the recorded version, or is missing.
    const QString indexFile = indexPath(packId);
    packfiles::removeFile(indexFile);
    _swapIn(packId, staging);
    _notify(packId, InstallStep::Swapped);
    packfiles::makeDirectories(_indexDirectory);
    std::function<void()> writeIndex = [index, indexFile] { packindex::writeFile(indexFile, *index); };
    co_await runInBackground(std::move(writeIndex), kSmallFileTimeLimit);

    // Written last: a recorded version always belongs to a complete tree.
    co_await _preferences.setInt(QString::fromLatin1(kVersionKeyPrefix) + packId, pack.version);
    _notify(packId, InstallStep::Recorded);
    report(1.0, text(packtext::kReady));
}

std::optional<QUrl> AssetPackManager::_archiveBesideManifest(const QUrl &archiveUrl) const
{
    if (!checksSignatures() || sameOrigin(archiveUrl, _manifestUrl))
        return std::nullopt;
    const QString name = archiveUrl.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name.startsWith(u'.') || name.contains(u'/') || name.contains(u'\\') ||
        name.contains(QChar(0)))
        return std::nullopt;
    QUrl beside;
    if (_manifestUrl.isLocalFile())
        beside = QUrl::fromLocalFile(QFileInfo(_manifestUrl.toLocalFile()).absolutePath() + u'/' + name);
    else
        beside = _manifestUrl.resolved(QUrl(QString::fromLatin1(QUrl::toPercentEncoding(name))));
    if (!isAllowedArchiveAddress(beside))
        return std::nullopt;
    return beside;
}

QCoro::Task<DownloadResult> AssetPackManager::_receiveArchive(QString packId, AssetPack pack, QUrl archiveUrl,
                                                              AssetPackProgress onProgress, QString partPath)
{
    const QString downloading = text(packtext::kDownloading) + u'\n';
    bool first = true;
    DownloadProgress progress = [&](qint64 received, qint64 total) {
        const double fraction = std::clamp(total > 0 ? double(received) / double(total) : 0.0, 0.0, 0.95);
        if (onProgress)
            onProgress(packId, fraction,
                       downloading + _formatBytes(received) + QStringLiteral(" / ") + _formatBytes(total));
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
    if (archiveUrl.isLocalFile())
        request.sourceRoot = QFileInfo(_manifestUrl.toLocalFile()).absolutePath();
    PackDownloader downloader(*_client, _archiveTimeLimit);
    co_return co_await downloader.download(request, progress);
}

// ---- the installed packs ----

QString AssetPackManager::indexPath(const QString &packId) const
{
    return _indexDirectory + u'/' + packId + QStringLiteral(".json");
}

QStringList AssetPackManager::installedPackIds() const
{
    QStringList ids = QDir(_contentDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : QDir(_indexDirectory).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString id = name.chopped(5);
        if (!ids.contains(id))
            ids.append(id);
    }
    ids.removeIf([](const QString &id) { return !isUsablePackId(id); });
    ids.sort();
    return ids;
}

QCoro::Task<std::optional<PackIndex>> AssetPackManager::readIndex(QString packId)
{
    const QString path = indexPath(packId);
    if (!isUsablePackId(packId) || !packfiles::exists(path))
        co_return std::nullopt;
    auto index = std::make_shared<std::optional<PackIndex>>();
    std::function<void()> work = [index, path] {
        try {
            *index = packindex::readFile(path);
        } catch (const PackIndexError &) {
            // Unreadable: as if there were none, so that a reinstall writes a good one.
        } catch (const PackFileError &) {
        }
    };
    co_await runInBackground(std::move(work), kSmallFileTimeLimit);
    co_return std::optional<PackIndex>(*index);
}

QCoro::Task<AssetPackManager::Verification> AssetPackManager::verifyPack(QString packId)
{
    if (!isUsablePackId(packId))
        throw PackRefusedError(
            QStringLiteral("Refusing the pack id \"%1\": it cannot name a folder").arg(packId));
    Verification result;
    const std::optional<qint64> installed =
        co_await _preferences.getInt(QString::fromLatin1(kVersionKeyPrefix) + packId);
    if (!installed && !packfiles::exists(_contentDirectory + u'/' + packId))
        co_return result;
    const std::optional<PackIndex> index = co_await readIndex(packId);
    if (!installed || !index || index->version != *installed || index->packId != packId) {
        result.state = Verification::State::NoIndex;
        co_return result;
    }
    auto found = std::make_shared<std::vector<PackFileRecord>>();
    const QString content = _contentDirectory;
    std::function<void()> work = [found, content, packId] { *found = packindex::scanTree(content, packId); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
    result.damage = packindex::compare(index->files, *found);
    result.state = result.damage.isEmpty() ? Verification::State::Ok : Verification::State::Damaged;
    co_return result;
}

QCoro::Task<QString> AssetPackManager::reinstallPack(QString packId, AssetPackProgress onProgress)
{
    AssetPackManifest loaded = co_await loadManifest();
    const auto manifest = std::make_shared<const AssetPackManifest>(std::move(loaded));
    const AssetPack pack = usablePack(*manifest, packId);
    _removeLeftoversOnce();
    const auto visiting = std::make_shared<QSet<QString>>();
    visiting->insert(packId);
    const auto done = std::make_shared<QSet<QString>>();
    for (const QString &dependency : pack.dependencies)
        co_await _ensurePackAndDependencies(dependency, manifest, visiting, done, onProgress);
    co_await _downloadAndInstall(packId, pack, manifest->baseUri(), onProgress, true);
    const QString content = co_await contentDirectory();
    co_return content + u'/' + pack.entry;
}

QCoro::Task<> AssetPackManager::removePack(QString packId)
{
    if (!isUsablePackId(packId))
        throw PackRefusedError(
            QStringLiteral("Refusing the pack id \"%1\": it cannot name a folder").arg(packId));
    co_await contentDirectory();
    const std::unique_ptr<packfiles::LockFile> lock = co_await _lockContent(packId);
    // The recorded version goes first: from then on the pack is not current, whatever
    // happens to the rest.
    co_await _preferences.remove(QString::fromLatin1(kVersionKeyPrefix) + packId);
    packfiles::removeFile(indexPath(packId));
    const QString target = _contentDirectory + u'/' + packId;
    if (!packfiles::exists(target))
        co_return;
    // Out of the content directory in one step, then deleted where an interrupted removal
    // is cleaned up like any other leftover.
    const QString downloads = _contentDirectory + QStringLiteral("/.downloads");
    const QString removed = downloads + u'/' + packId + QStringLiteral("-removed");
    packfiles::makeDirectories(downloads);
    packfiles::removeTree(removed);
    packfiles::renamePath(target, removed);
    packfiles::flushDirectory(_contentDirectory);
    std::function<void()> work = [removed] { packfiles::removeTree(removed); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
}

QCoro::Task<QStringList> AssetPackManager::installedDependents(QString packId)
{
    QStringList dependents;
    std::optional<AssetPackManifest> manifest;
    bool manifestTried = false;
    for (const QString &id : installedPackIds()) {
        if (id == packId)
            continue;
        QStringList dependencies;
        if (const std::optional<PackIndex> index = co_await readIndex(id)) {
            dependencies = index->dependencies;
        } else {
            if (!manifestTried) {
                manifestTried = true;
                try {
                    manifest = co_await loadManifest();
                } catch (const AssetPackException &) {
                    // Without a manifest only the indexes tell.
                }
            }
            if (manifest && manifest->find(id))
                dependencies = manifest->find(id)->dependencies;
        }
        if (dependencies.contains(packId))
            dependents.append(id);
    }
    co_return dependents;
}

QCoro::Task<qint64> AssetPackManager::sizeOnDisk(QString packId)
{
    if (!isUsablePackId(packId))
        co_return 0;
    auto size = std::make_shared<qint64>(0);
    const QString tree = _contentDirectory + u'/' + packId;
    std::function<void()> work = [size, tree] { *size = packfiles::diskUsage(tree); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
    co_return qint64(*size);
}

void AssetPackManager::_checkFreeSpace(qint64 bytes) const
{
    const qint64 free =
        _freeSpace ? _freeSpace(_contentDirectory) : packfiles::availableSpace(_contentDirectory);
    const qint64 needed = bytes > std::numeric_limits<qint64>::max() - kFreeSpaceReserve
                              ? std::numeric_limits<qint64>::max()
                              : bytes + kFreeSpaceReserve;
    if (needed > free)
        throw AssetPackException(
            text(packtext::kNoSpace).arg(_formatBytes(needed), _formatBytes(free)),
            QStringLiteral("not enough free space in %1: %2 needed (with %3 kept free), %4 free")
                .arg(_contentDirectory, _formatBytes(needed), _formatBytes(kFreeSpaceReserve),
                     _formatBytes(free)));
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
