#include "ManifestSource.h"

#include "AssetPackException.h"
#include "AssetPackTexts.h"
#include "LocalServers.h"
#include "PackChecks.h"
#include "PackFiles.h"
#include "base/AppConfig.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "base/RegularFile.h"
#include "base/Wakeup.h"
#include "platform/PreferencesStore.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTimeZone>

#include <QCoroSignal>

#include <cerrno>
#include <functional>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

bool isUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes count as an error, instead of
    // being held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's result is converted lazily: turning it into a QString runs the decoding, so
    // hasError() means something only after this line.
    const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

// Why a folder server's manifest cannot be read, for adults: the folder itself missing
// (a stick that is not plugged in), the manifest missing from it, or what the system
// said. Off the GUI thread: looking at a hung mount may block.
QString describeUnreadableManifest(const QString &path, const QString &reason)
{
    // For a path that ends in the server's manifest path, the folder to report is the part before
    // it, the root of the copy; otherwise it is the directory the file lies in.
    const QString suffix = QString::fromLatin1(ManifestSource::kManifestPath);
    const QString folder = path.endsWith(suffix) ? path.chopped(suffix.size()) : QFileInfo(path).path();
    // Tested before the manifest itself, since a missing folder would otherwise be reported as a
    // folder without a manifest.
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
    const QString suffix = QString::fromLatin1(ManifestSource::kManifestPath);
    const QString root = manifestPath.endsWith(suffix) ? manifestPath.chopped(suffix.size())
                                                       : QFileInfo(manifestPath).absolutePath();
    // Nothing is left when the path consists of the server's manifest path alone, which means the
    // file system's root.
    return root.isEmpty() ? QStringLiteral("/") : root;
}

// A file of a local folder (a mirror on a USB stick), read off the GUI thread. A link on
// the way may not lead out of the folder that serves as the content server. `missing`
// (when given) is set instead of failing when there is no such file.
QCoro::Task<QByteArray> readLocalFile(QString root, QString path, qint64 maxBytes,
                                      std::chrono::milliseconds limit,
                                      std::shared_ptr<bool> missing = nullptr)
{
    // Held by both the coroutine and the background read, so the buffer lives as long as either of
    // them needs it.
    auto body = std::make_shared<QByteArray>();
    std::function<void()> read = [body, root, path, maxBytes, missing] {
        const QString relative = QDir(root).relativeFilePath(path);
        std::optional<QStringList> inside;
        try {
            inside = packfiles::resolveInside(root, relative);
        } catch (const PackFileError &e) {
            // Thrown as HttpError, so that callers meet an unreadable folder as the same kind of
            // failure as an unreachable server.
            throw HttpError(describeUnreadableManifest(path, QString::fromUtf8(e.what())));
        }
        if (!inside)
            throw PackRefusedError(
                QStringLiteral("Refusing %1: a link leads out of the content folder %2").arg(path, root));
        const QString resolved = root + u'/' + inside->join(u'/');
        try {
            *body = readRegularFile(resolved, maxBytes, true);
        } catch (const RegularFileError &e) {
            // Only a caller that passed the flag takes a missing file as an answer; the body then
            // stays empty. For the manifest itself no flag is passed, and ENOENT goes on to the
            // HttpError below with its cause described.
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

// Reads a fetched manifest as the app reads it: UTF-8 JSON shaped like a manifest.
Json readDocument(const QByteArray &body, const QUrl &url, AssetPackManifest *manifest = nullptr)
{
    // Checked before parsing, so that a wrong encoding is reported as a ManifestFormatError and
    // not as a JSON syntax error.
    if (!isUtf8(body))
        throw ManifestFormatError("The manifest is not UTF-8 text.");
    Json document = parseManifestText(body.constData(), body.constData() + body.size());
    // Run even when the caller wants no manifest back: its exceptions are what rejects JSON that
    // is not shaped like one.
    AssetPackManifest read = AssetPackManifest::fromJson(document, url);
    if (manifest)
        *manifest = std::move(read);
    return document;
}

// What remains of the manifest's time limit, at least a millisecond.
std::chrono::milliseconds timeLeft(std::chrono::milliseconds limit, const QElapsedTimer &elapsed)
{
    // With a limit of 10000 ms, 9200 ms spent leaves 800 ms, and 10500 ms spent gives 1 ms instead
    // of -500 ms, so the next request never gets a zero or negative limit.
    return std::max(std::chrono::milliseconds(1), limit - std::chrono::milliseconds(elapsed.elapsed()));
}

} // namespace

// Two local files count as one server whatever their folders, and a local file never matches a
// network address. Ports are compared as written: QUrl gives -1 for an absent port, so an address
// that spells out its scheme's default port differs from one that omits it.
bool sameServer(const QUrl &a, const QUrl &b)
{
    if (a.isLocalFile() || b.isLocalFile())
        return a.isLocalFile() && b.isLocalFile();
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port() == b.port();
}

// Keeps only the archive's file name and puts it in the manifest's directory. With the manifest at
// /packs/manifest.json on one host and the archive at /x/birds.zip on another, the result is
// /packs/birds.zip on the manifest's host.
std::optional<QUrl> besideManifest(const QUrl &manifestUrl, const QUrl &archiveUrl)
{
    const QString name = archiveUrl.fileName(QUrl::FullyDecoded);
    // A name that could stand for a directory or reach into another one gives no address; the rule
    // on a leading dot also covers "." and "..".
    if (name.isEmpty() || name.startsWith(u'.') || name.contains(u'/') || name.contains(u'\\') ||
        name.contains(QChar(0)))
        return std::nullopt;
    if (manifestUrl.isLocalFile())
        return QUrl::fromLocalFile(QFileInfo(manifestUrl.toLocalFile()).absolutePath() + u'/' + name);
    // Encoded first, so that characters with a meaning in a URL stay part of the name: "a#b.zip"
    // becomes "a%23b.zip" and is not cut at the "#". resolved() then replaces the last path
    // segment of the manifest's address.
    return manifestUrl.resolved(QUrl(QString::fromLatin1(QUrl::toPercentEncoding(name))));
}

// The state shared by the callers of one running load(). Once finished is set, either manifest or
// failure holds the outcome; both are written before done fires, because waiters read them as soon
// as they resume.
struct ManifestSource::PendingLoad {
    Wakeup done;
    bool finished = false;
    std::optional<AssetPackManifest> manifest;
    std::exception_ptr failure;
};

ManifestSource::ManifestSource(PreferencesStore &preferences, HttpClient &client, QUrl manifestUrl,
                               std::chrono::milliseconds timeLimit)
    : _preferences(preferences), _client(client), _url(std::move(manifestUrl)), _timeLimit(timeLimit),
      _contentOrigin(ContentOrigin::ofManifest(_url)), _publisherKeys(configuredPublisherKeys())
{
    if (!_publisherKeys.problem.isEmpty())
        qCWarning(lcPacks).noquote() << _publisherKeys.problem;
}

ManifestSource::~ManifestSource() = default;

QString describeManifestOrigin(const ManifestOrigin &origin, const std::optional<ManifestTrust> &trust)
{
    QString where;
    // Tested first because _load() gives the origin of a stored copy an empty url, which the
    // branches below could not describe.
    if (origin.storedCopy)
        where =
            QStringLiteral("the stored copy from %1").arg(ManifestSource::describeSavedAt(origin.savedAt));
    else if (!origin.localServer.isEmpty())
        where = QStringLiteral("the school server \"%1\" (%2)")
                    .arg(origin.localServer, addressForDisplay(origin.url));
    else if (origin.url.isLocalFile())
        where = QStringLiteral("the folder %1").arg(origin.url.toLocalFile());
    else
        where = QStringLiteral("the content server %1").arg(addressForDisplay(origin.url));
    if (trust)
        where += QStringLiteral(", serial %1, signed by %2").arg(trust->serial).arg(trust->keyName);
    return where;
}

// Addresses of school servers are accepted in addition to the general rule, and only when a
// _localServers object is attached.
bool ManifestSource::isAllowedAddress(const QUrl &url) const
{
    return isAllowedPackAddress(url) || (_localServers && _localServers->isOwnAddress(url));
}

QString ManifestSource::redirectProblem(const QUrl &from, const QUrl &to) const
{
    // Whatever the road to it, a request that reached a found server stays there: an
    // announcement may not send the classroom's requests on to another network or to a
    // service on the machine's own loopback.
    if (_localServers && !sameServer(from, _url) && _localServers->isOwnAddress(from) &&
        !sameServer(from, to))
        return QStringLiteral("a server found on the local network may only redirect to itself");
    if (!isAllowedAddress(to))
        return allowedServersText();
    return {};
}

// Network archives follow the rule for manifest addresses. A local archive needs a local manifest,
// so a manifest fetched over the network cannot point at files on this machine.
bool ManifestSource::isAllowedArchiveAddress(const QUrl &archiveUrl) const
{
    if (!archiveUrl.isLocalFile())
        return isAllowedAddress(archiveUrl);
    // A folder's manifest may name archives in that folder and below, nothing else.
    if (!_url.isLocalFile())
        return false;
    const QString folder = QFileInfo(_url.toLocalFile()).absolutePath();
    // Cleaning folds ".." before the comparison: with the manifest in /media/stick/packs, the path
    // /media/stick/packs/../a.zip becomes /media/stick/a.zip and is refused. The slash added to
    // the folder keeps /media/stick/packs2/a.zip from matching as well.
    const QString archive = QDir::cleanPath(archiveUrl.toLocalFile());
    return archive.startsWith(folder + u'/');
}

// Gives a second place to look for an archive, next to the manifest. It applies only when
// signatures are checked and the archive lies on another server, and the new address must pass the
// same rule as the archive's own.
std::optional<QUrl> ManifestSource::archiveBesideManifest(const QUrl &archiveUrl) const
{
    if (!checksSignatures() || sameServer(archiveUrl, _url))
        return std::nullopt;
    const std::optional<QUrl> beside = besideManifest(_url, archiveUrl);
    if (!beside || !isAllowedArchiveAddress(*beside))
        return std::nullopt;
    return beside;
}

QCoro::Task<AssetPackManifest> ManifestSource::load()
{
    // Copies throughout: co_return of a stored value would move from it (QCoro 0.8).
    if (_manifest)
        co_return AssetPackManifest(*_manifest);
    // Reached while no manifest is set; a call made during the fetch, after _load() has set a
    // stored copy, already got that copy above. The local pointer keeps the shared state alive
    // after the first caller resets _pendingLoad.
    if (const std::shared_ptr<PendingLoad> pending = _pendingLoad) {
        if (!pending->finished)
            co_await qCoro(&pending->done, &Wakeup::fired);
        if (pending->failure)
            std::rethrow_exception(pending->failure);
        co_return AssetPackManifest(*pending->manifest);
    }
    const auto pending = std::make_shared<PendingLoad>();
    _pendingLoad = pending;
    // The exception is kept and not passed on at once, because the waiting callers must be woken
    // and given the same failure.
    try {
        pending->manifest = co_await _load();
    } catch (...) {
        pending->failure = std::current_exception();
    }
    // Cleared before the waiters resume, so that one of them calling load() again does not join
    // the finished run. A failure is therefore not remembered: the next call tries afresh unless
    // _manifest is set.
    _pendingLoad.reset();
    pending->finished = true;
    pending->done.fire(); // resumes every caller that shares this load
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    co_return AssetPackManifest(*pending->manifest);
}

// Completes with std::nullopt when there is no copy, when it cannot be read or parsed, or when its
// signature fails. With keys set, a copy that verifies also leaves its bytes and serial in
// _storedTrust.
QCoro::Task<std::optional<StoredManifest>> ManifestSource::storedManifest()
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
            parseManifestText(bytes.constData(), bytes.constData() + bytes.size()), _url);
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

// The date is kept in UTC and shown in local time with its zone. A missing or invalid date gets
// words instead, so the result always fits into a sentence.
QString ManifestSource::describeSavedAt(const std::optional<QDateTime> &savedAt)
{
    if (!savedAt || !savedAt->isValid())
        return QStringLiteral("an unknown date");
    return savedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm t"));
}

QCoro::Task<AssetPackManifest> ManifestSource::_load()
{
    co_await _readSerialRecord();
    // The stored copy first, so that installed packs stay usable offline.
    std::optional<QDateTime> storedSavedAt;
    if (std::optional<StoredManifest> stored = co_await storedManifest()) {
        _manifest = std::move(stored->manifest);
        storedSavedAt = stored->savedAt;
        if (_storedTrust)
            _trust = _storedTrust->trust;
    }
    if (_storedTrust) {
        const SerialRecord *record = _applicableRecord();
        if (!record || record->serial < _storedTrust->trust.serial) {
            // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
            SerialRecord raised{_storedTrust->trust.serial, serialrecord::sha256Of(_storedTrust->bytes),
                                _storedTrust->trust.key};
            try {
                co_await _raiseSerialRecord(std::move(raised));
            } catch (const std::exception &e) {
                // The stored copy still guards the serial while it lasts.
                qCWarning(lcPacks).noquote()
                    << QStringLiteral("Cannot record the serial of the stored manifest: %1")
                           .arg(QString::fromUtf8(e.what()));
            }
        }
    }

    bool fetched = false;
    bool storeFailed = false;
    std::optional<AssetPackManifest> fresh;
    QString failure;
    try {
        fresh = co_await _fetch();
        fetched = true;
    } catch (const ManifestStoreError &e) {
        // This machine's fault, not the server's: said as such.
        storeFailed = true;
        failure = QString::fromUtf8(e.what());
    } catch (const Json::exception &e) {
        failure = QStringLiteral("the manifest at %1 is not JSON: %2")
                      .arg(addressForDisplay(_url), QString::fromUtf8(e.what()));
    } catch (const ManifestFormatError &e) {
        failure = QStringLiteral("the manifest at %1 cannot be used: %2")
                      .arg(addressForDisplay(_url), QString::fromUtf8(e.what()));
    } catch (const ManifestTypeError &e) {
        failure = QStringLiteral("the manifest at %1 cannot be used: %2")
                      .arg(addressForDisplay(_url), QString::fromUtf8(e.what()));
    } catch (const std::exception &) {
        // Whatever went wrong, the stored copy (if any) serves this run.
        failure = describeForAdults(std::current_exception());
    }
    if (fetched)
        co_return *fresh;
    // The content server could not serve it: a school's server on the local network may.
    std::optional<AssetPackManifest> local = co_await _fetchFromLocalServer();
    if (local)
        co_return *local;
    if (_manifest) {
        _origin = ManifestOrigin{true, storedSavedAt, failure, storeFailed, QUrl(), QString()};
        // The last server that worked keeps serving the media (it may be reachable when
        // the manifest's own road is not, and it is where the cached videos came from).
        ContentOrigin media = co_await _storedContentOrigin();
        if (_logsFailures)
            qCWarning(lcPacks).noquote()
                << QStringLiteral(
                       "The manifest could not be %1 (%2); using the stored manifest from %3; media from %4")
                       .arg(storeFailed ? QStringLiteral("stored") : QStringLiteral("fetched"), failure,
                            describeSavedAt(storedSavedAt), media.displayName);
        _setContentOrigin(std::move(media));
        co_return AssetPackManifest(*_manifest);
    }
    throw AssetPackException(
        QString::fromUtf8(packtext::kCheckConnection),
        QStringLiteral("the manifest could not be %1: %2")
            .arg(storeFailed ? QStringLiteral("stored") : QStringLiteral("fetched"), failure));
}

QCoro::Task<QByteArray> ManifestSource::_fetchBody(QUrl url, std::chrono::milliseconds limit)
{
    if (url.isLocalFile()) {
        const QString path = url.toLocalFile();
        co_return co_await readLocalFile(localContentRoot(path), path, kMaxLocalManifestBytes, limit);
    }
    // Checked before the request, so nothing is sent to an address outside the allowed servers.
    // Local files have returned above and are confined by readLocalFile() instead.
    if (!isAllowedAddress(url))
        throw PackRefusedError(QStringLiteral("Refusing the manifest address %1: %2")
                                   .arg(addressForDisplay(url), allowedServersText()));
    const HttpResponse response = co_await _client.get(url, limit, kMaxManifestBytes);
    // Redirects can end at another address than the one requested, so the final one is checked
    // again before its status or body counts.
    if (!isAllowedAddress(response.url))
        throw PackRefusedError(
            QStringLiteral("Refusing the manifest from %1: redirected off the allowed servers (%2)")
                .arg(addressForDisplay(response.url), allowedServersText()));
    if (response.status < 200 || response.status > 299)
        throw HttpError(HttpClient::describeStatus(response.status, response.url));
    co_return QByteArray(response.body);
}

// Completes with std::nullopt when there is no signature file and leaves the verdict to the
// verification. Over the network, an HttpError, a forbidden redirect or an unexpected status
// becomes a ManifestSignatureError that names the cause.
QCoro::Task<std::optional<QByteArray>> ManifestSource::_fetchSignatureText(QUrl manifestUrl,
                                                                           std::chrono::milliseconds limit)
{
    if (manifestUrl.isLocalFile()) {
        const QString path = manifestUrl.toLocalFile();
        const auto missing = std::make_shared<bool>(false);
        // Read with the manifest's confinement: a link may not lead out of the folder.
        const QByteArray text =
            co_await readLocalFile(localContentRoot(path), path + QLatin1String(kSignatureFileSuffix),
                                   kMaxSignatureFileBytes + 1, limit, missing);
        if (*missing)
            co_return std::nullopt;
        co_return std::optional<QByteArray>(text);
    }
    QUrl url = manifestUrl;
    // The suffix goes onto the path and not onto the whole address, so a query stays in place:
    // manifest.json?v=2 becomes manifest.json.sig?v=2.
    url.setPath(url.path() + QLatin1String(kSignatureFileSuffix));
    // One byte over the bound: the reader says what is wrong with an oversized file.
    HttpResponse response;
    try {
        response = co_await _client.get(url, limit, kMaxSignatureFileBytes + 1);
    } catch (const HttpError &e) {
        throw ManifestSignatureError(QStringLiteral("no signature (%1 could not be read: %2)")
                                         .arg(url.toString(), QString::fromUtf8(e.what())));
    }
    if (!isAllowedAddress(response.url))
        throw ManifestSignatureError(
            QStringLiteral("no signature (%1 was redirected off the allowed servers)").arg(url.toString()));
    // Only these two answers mean that the file does not exist. Any other status outside 200 to
    // 299, such as 503, leaves that open and is reported as an error.
    if (response.status == 404 || response.status == 410)
        co_return std::nullopt;
    if (response.status < 200 || response.status > 299)
        throw ManifestSignatureError(QStringLiteral("no signature (%1 was answered with status %2)")
                                         .arg(url.toString())
                                         .arg(response.status));
    co_return std::optional<QByteArray>(response.body);
}

// Does not return: it logs the refusal and throws a copy of the error. With remember set the
// reason stays in _refusal until _store() has saved a signed manifest.
void ManifestSource::_refuse(const ManifestSignatureError &error, bool remember)
{
    if (remember)
        _refusal = error.reason();
    qCWarning(lcPacks).noquote()
        << QStringLiteral("The manifest %1 refused: %2").arg(_url.toDisplayString(), error.reason());
    throw error;
}

void ManifestSource::_checkSerial(const QByteArray &body, const ManifestTrust &trust) const
{
    if (_storedTrust) {
        const qint64 storedSerial = _storedTrust->trust.serial;
        if (trust.serial < storedSerial)
            throw ManifestSignatureError(
                QStringLiteral("serial %1 is older than the stored %2").arg(trust.serial).arg(storedSerial));
        if (trust.serial == storedSerial && body != _storedTrust->bytes)
            throw ManifestSignatureError(
                QStringLiteral("serial %1 is the stored manifest's, but the manifest differs from it")
                    .arg(trust.serial));
    }
    // The record outlives a damaged or lost stored copy.
    if (const SerialRecord *record = _applicableRecord()) {
        if (trust.serial < record->serial)
            throw ManifestSignatureError(
                QStringLiteral("serial %1 is older than %2, the newest this machine has accepted")
                    .arg(trust.serial)
                    .arg(record->serial));
        if (trust.serial == record->serial && serialrecord::sha256Of(body) != record->sha256)
            throw ManifestSignatureError(
                QStringLiteral("serial %1 is that of the newest manifest this machine has accepted, but "
                               "the manifest differs from it")
                    .arg(trust.serial));
    }
}

const SerialRecord *ManifestSource::_applicableRecord() const
{
    // A record of a key no longer configured says nothing about this publisher's serials,
    // as a stored copy signed by it would not.
    if (_serialRecord && _publisherKeys.keys.contains(_serialRecord->key))
        return &*_serialRecord;
    return nullptr;
}

QCoro::Task<> ManifestSource::_readSerialRecord()
{
    if (_serialRecordPath.isEmpty() || !checksSignatures())
        co_return;
    auto read = std::make_shared<std::optional<SerialRecord>>();
    auto failure = std::make_shared<QString>();
    std::function<void()> work = [read, failure, path = _serialRecordPath] {
        try {
            *read = serialrecord::readFile(path);
        } catch (const SerialRecordError &e) {
            *failure = QString::fromUtf8(e.what());
        }
    };
    try {
        co_await runInBackground(std::move(work), packcheck::kSmallFileTimeLimit);
    } catch (const BackgroundTimeout &e) {
        *failure = QString::fromUtf8(e.what());
    }
    if (!failure->isEmpty())
        qCWarning(lcPacks).noquote()
            << QStringLiteral("The record of the newest manifest accepted cannot be read (%1); the stored "
                              "copy alone says which serials are older")
                   .arg(*failure);
    _serialRecord = *read;
}

QCoro::Task<> ManifestSource::_raiseSerialRecord(SerialRecord record)
{
    if (_serialRecordPath.isEmpty())
        co_return;
    const auto shared = std::make_shared<SerialRecord>(record);
    std::function<void()> work = [shared, path = _serialRecordPath] { serialrecord::raise(path, *shared); };
    co_await runInBackground(std::move(work), packcheck::kSmallFileTimeLimit);
    const SerialRecord *current = _applicableRecord();
    if (!current || current->serial < record.serial || current->key != record.key)
        _serialRecord = std::move(record);
}

// Gives the verdict of _checkSerial() as text instead of an exception. An empty result means no
// objection, which includes a manifest that carries no trust because no keys are set.
QString ManifestSource::serialProblem(const CheckedManifest &checked) const
{
    if (!checked.trust)
        return {};
    try {
        _checkSerial(checked.body, *checked.trust);
    } catch (const ManifestSignatureError &e) {
        return e.reason();
    }
    return {};
}

QCoro::Task<bool> ManifestSource::_trustStoredCopy(QString stored)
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
        trust.key = key;
        _storedTrust = StoredTrust{bytes, trust};
        co_return true;
    } catch (const ManifestSignatureError &e) {
        qCWarning(lcPacks).noquote() << QStringLiteral("The stored manifest is ignored: %1").arg(e.reason());
    } catch (const std::exception &) {
        // Not JSON: ignored like any unreadable stored copy.
    }
    co_return false;
}

QCoro::Task<CheckedManifest> ManifestSource::fetchChecked(QUrl manifestUrl, std::chrono::milliseconds limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    CheckedManifest checked;
    checked.url = manifestUrl;
    checked.body = co_await _fetchBody(manifestUrl, limit);
    std::optional<QByteArray> key;
    if (checksSignatures()) {
        // The signature shares the manifest's time limit, and is checked before anything
        // else reads the bytes.
        checked.signature = co_await _fetchSignatureText(manifestUrl, timeLeft(limit, elapsed));
        key = verifyManifestSignature(_publisherKeys, checked.body, checked.signature);
    }
    const Json document = readDocument(checked.body, manifestUrl, &checked.manifest);
    if (key) {
        checked.trust = ManifestTrust{publisherKeyName(*key), manifestSerial(document), *key};
        checked.serial = checked.trust->serial;
    } else {
        checked.documentText = QString::fromStdString(document.dump());
        const auto serial = document.find("serial");
        if (serial != document.end() && serial->is_number_integer())
            checked.serial = serial->get<qint64>();
    }
    co_return checked;
}

QCoro::Task<AssetPackManifest> ManifestSource::_fetch()
{
    CheckedManifest checked;
    try {
        checked = co_await fetchChecked(_url, _timeLimit);
        if (checked.trust)
            _checkSerial(checked.body, *checked.trust);
    } catch (const ManifestSignatureError &e) {
        // Throws, so the code below runs only with a filled result. Other errors pass by this
        // handler and reach _load() unchanged.
        _refuse(e);
    }
    ManifestOrigin origin;
    origin.url = _url;
    co_return co_await _use(std::move(checked), std::move(origin));
}

QCoro::Task<std::optional<AssetPackManifest>> ManifestSource::_fetchFromLocalServer()
{
    if (!_localServers || !_localServers->isEnabled())
        co_return std::nullopt;
    // The search has to finish before best() is asked, since the choice is made among the servers
    // it found.
    co_await _localServers->find();
    const LocalServer *best = _localServers->best();
    if (!best) {
        if (!_localServers->servers().empty() && _logsFailures)
            qCInfo(lcPacks).noquote()
                << QStringLiteral("The school servers found hold no manifest newer than "
                                  "the stored copy");
        co_return std::nullopt;
    }
    // Copied, because _use() takes the manifest over while the server's entry keeps its own.
    CheckedManifest checked = best->checked;
    ManifestOrigin origin;
    origin.url = checked.url;
    origin.localServer = best->name;
    try {
        co_return co_await _use(std::move(checked), std::move(origin));
    } catch (const std::exception &e) {
        // Logged and not passed on, so that _load() can still fall back to the stored copy.
        if (_logsFailures)
            qCWarning(lcPacks).noquote()
                << QStringLiteral("The manifest of the school server \"%1\" cannot be "
                                  "used: %2")
                       .arg(best->name, QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

QCoro::Task<AssetPackManifest> ManifestSource::_use(CheckedManifest checked, ManifestOrigin origin)
{
    ContentOrigin server = ContentOrigin::ofManifest(checked.url, origin.localServer);
    co_await _store(checked.body, checked.documentText, checked.signature, checked.trust, server);
    _origin = std::move(origin);
    _manifest = checked.manifest;
    _setContentOrigin(std::move(server));
    if (_logsFailures)
        qCInfo(lcPacks).noquote()
            << QStringLiteral("Manifest from %1").arg(describeManifestOrigin(_origin, checked.trust));
    co_return AssetPackManifest(checked.manifest);
}

// Only a document that parsed is stored, and only a stored one is used. The copy, its
// signature and when it was saved go in one write: a copy never stands beside another
// manifest's signature, which would make it unusable offline.
QCoro::Task<> ManifestSource::_store(QByteArray body, QString documentText,
                                     std::optional<QByteArray> signature, std::optional<ManifestTrust> trust,
                                     ContentOrigin origin)
{
    QMap<QString, PreferenceValue> values;
    values.insert(QString::fromLatin1(kManifestOriginKey), origin.toRecord());
    values.insert(QString::fromLatin1(kManifestSavedAtKey),
                  QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    if (trust) {
        // The exact bytes, so that their signature verifies again when they are loaded.
        const QString text = QString::fromUtf8(body);
        if (text.toUtf8() != body)
            throw ManifestFormatError("The manifest cannot be stored as it is.");
        values.insert(QString::fromLatin1(kManifestSignatureKey), QString::fromLatin1(signature->trimmed()));
        values.insert(QString::fromLatin1(kManifestCacheKey), text);
        // The serial is recorded first: once a manifest is accepted, nothing older is,
        // whatever becomes of the preferences.
        const SerialRecord *record = _applicableRecord();
        if (!record || record->serial < trust->serial) {
            SerialRecord raised{trust->serial, serialrecord::sha256Of(body), trust->key};
            try {
                co_await _raiseSerialRecord(std::move(raised));
            } catch (const std::exception &e) {
                throw ManifestStoreError(
                    QStringLiteral("the serial of the manifest could not be recorded: %1")
                        .arg(QString::fromUtf8(e.what())));
            }
        }
    } else {
        values.insert(QString::fromLatin1(kManifestCacheKey), documentText);
    }
    try {
        co_await _preferences.setValues(std::move(values));
    } catch (const PreferencesError &e) {
        throw ManifestStoreError(QString::fromUtf8(e.what()));
    }
    if (trust) {
        _storedTrust = StoredTrust{body, *trust};
        _trust = trust;
        _refusal.clear();
    }
}

void ManifestSource::_setContentOrigin(ContentOrigin origin)
{
    if (origin == _contentOrigin)
        return;
    _contentOrigin = std::move(origin);
    emit _originSignal.changed(_contentOrigin);
}

QCoro::Task<ContentOrigin> ManifestSource::_storedContentOrigin()
{
    std::optional<QString> record;
    try {
        record = co_await _preferences.getString(QString::fromLatin1(kManifestOriginKey));
    } catch (const std::exception &) {
        record.reset(); // unreadable: the configured server
    }
    const std::optional<ContentOrigin> stored = record ? ContentOrigin::fromRecord(*record) : std::nullopt;
    // The configured server is taken as the settings name it now, with its password.
    if (!stored || stored->kind == ContentOrigin::Kind::Configured)
        co_return ContentOrigin::ofManifest(_url);
    co_return *stored;
}

QCoro::Task<ManifestFiles> ManifestSource::fetchFiles()
{
    QElapsedTimer elapsed;
    elapsed.start();
    ManifestFiles files;
    files.body = co_await _fetchBody(_url, _timeLimit);
    try {
        files.signature = co_await _fetchSignatureText(_url, timeLeft(_timeLimit, elapsed));
    } catch (const ManifestSignatureError &) {
        if (checksSignatures())
            throw;
    }
    if (checksSignatures()) {
        try {
            ManifestTrust trust;
            trust.key = verifyManifestSignature(_publisherKeys, files.body, files.signature);
            trust.keyName = publisherKeyName(trust.key);
            trust.serial = manifestSerial(
                parseManifestText(files.body.constData(), files.body.constData() + files.body.size()));
            files.trust = trust;
        } catch (const ManifestSignatureError &e) {
            _refuse(e, false);
        }
    }
    // Read as the app reads it; what does not serve the app is refused here too.
    readDocument(files.body, _url);
    co_return files;
}

QCoro::Task<QByteArray> ManifestSource::fetchDocument()
{
    // With keys set, the way through fetchFiles() makes sure that only verified bytes are
    // returned. Without them no signature file is requested at all.
    if (checksSignatures()) {
        const ManifestFiles files = co_await fetchFiles();
        co_return QByteArray(files.body);
    }
    const QByteArray body = co_await _fetchBody(_url, _timeLimit);
    // Read as the app reads it; what does not serve the app is refused here too.
    readDocument(body, _url);
    co_return QByteArray(body);
}

} // namespace brimble
