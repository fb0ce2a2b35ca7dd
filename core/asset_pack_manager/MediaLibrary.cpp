/*
 * Supplies pages with media files whose bytes match the media index, from a disk cache, servers on
 * the local network or the content server. index() yields the index the manifest names, fileOf
 * maps a page's address to an entry of it, and ensure returns a cached path, downloading through
 * _fetch when cachedCopy finds no good copy. _fetch first makes room, then tries what _sources
 * lists until one download has the right digest. Cached files are named by digest, so trust rests
 * on the bytes and not on the server they came from. The index in use, the downloads under way,
 * the indexes of local servers and the files being played are kept between calls.
 */
#include "MediaLibrary.h"

#include "AssetPackException.h"
#include "LocalServers.h"
#include "ManifestSource.h"
#include "PackChecks.h"
#include "PackDownload.h"
#include "PackFiles.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "base/RegularFile.h"
#include "base/Wakeup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <QCoroSignal>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace brimble {

namespace {

// The trailing slash matters: pathBelow compares by prefix, and without it a neighbour such as
// "media-old/" would count as lying below.
constexpr auto kMediaFolderPath = "resource/brimbleeduction/assets/media/";

QString sha256OfBytes(const QByteArray &bytes)
{
    packfiles::Sha256 hash;
    hash.add(bytes.constData(), bytes.size());
    return hash.finish();
}

// A path of the index as a relative URL: each segment percent-encoded.
QUrl encodedPath(const QString &path)
{
    // Split before encoding, so the slashes stay separators while "#", "?" or ":" inside a name
    // lose their meaning in a URL: "songs/a#1.mp4" becomes "songs/a%231.mp4".
    QStringList segments;
    for (const QString &segment : path.split(u'/'))
        segments.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return QUrl(segments.join(u'/'), QUrl::StrictMode);
}

// The cached copy keeps the file's type for the web engine: its suffix when it is a
// short plain one.
QString suffixOf(const QString &path)
{
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9]{1,8}$"));
    // "Song.MP4" gives ".mp4"; a name without a suffix, or with a longer or unusual one, gives
    // none. What comes out here must keep matching isCachedName, or _makeRoom would neither count
    // nor remove the file.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return plain.match(suffix).hasMatch() ? u'.' + suffix : QString();
}

bool isCachedName(const QString &name)
{
    // The form of the names pathOf builds. Files of another form in the cache folder, such as the
    // stored index, are left out of the eviction.
    static const QRegularExpression cached(QStringLiteral("^[0-9a-f]{64}(\\.[a-z0-9]{1,8})?$"));
    return cached.match(name).hasMatch();
}

// The address as text without query and fragment, for comparing with a folder's.
QString withoutQuery(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

// The relative path below a folder that an address names, decoded; empty when it lies
// elsewhere.
QString pathBelow(const QUrl &folder, const QUrl &address)
{
    if (folder.isEmpty())
        return {};
    if (folder.isLocalFile() || address.isLocalFile()) {
        if (!folder.isLocalFile() || !address.isLocalFile())
            return {};
        // Cleaning both paths resolves ".." before the comparison, so "/srv/media/../x.mp4" does
        // not count as below "/srv/media". The added slash keeps "/srv/media2" out.
        const QString root = QDir::cleanPath(folder.toLocalFile()) + u'/';
        const QString path = QDir::cleanPath(address.toLocalFile());
        return path.startsWith(root) ? path.mid(root.size()) : QString();
    }
    if (!sameServer(folder, address))
        return {};
    // Compared decoded, since one address may write a space as "%20" and another may not. The
    // folder's path must end in a slash, as both folders that fileOf passes do. Dots are not
    // resolved here; fileOf has mediaPathProblem refuse them.
    const QString root = folder.path(QUrl::FullyDecoded);
    const QString path = address.path(QUrl::FullyDecoded);
    return path.startsWith(root) ? path.mid(root.size()) : QString();
}

} // namespace

const MediaFile *MediaIndexState::find(const QString &path) const
{
    // Matches the path exactly, letter case included. The pointer leads into this state's own list
    // and lasts no longer than that list does unchanged.
    const auto it = std::find_if(files.cbegin(), files.cend(),
                                 [&path](const MediaFile &file) { return file.path == path; });
    return it == files.cend() ? nullptr : &*it;
}

// One download that several callers of ensure wait for. Either path or failure is set before
// finished turns true, and a waiter reads them only after that.
struct MediaLibrary::PendingFetch {
    Wakeup done;
    bool finished = false;
    QString path;
    std::exception_ptr failure;
};

qint64 configuredMediaCacheBytes()
{
    const QString text = settingText(kMediaCacheSizeSetting, QString()).trimmed();
    // An unset or blank setting means the default and is not worth a warning. Text such as "0",
    // "1.5" or "500 MB" fails the check below and gets the default with one.
    if (text.isEmpty())
        return MediaLibrary::kDefaultCacheMiB * 1024 * 1024;
    bool ok = false;
    const qint64 mebibytes = text.toLongLong(&ok);
    if (ok && mebibytes >= 1 && mebibytes <= MediaLibrary::kMaxCacheMiB)
        return mebibytes * 1024 * 1024;
    // Warned about once per process, however many times the setting is read.
    static bool said = false;
    if (!said) {
        said = true;
        qCWarning(lcSettings).noquote()
            << QStringLiteral("%1: \"%2\" is not a whole number of MiB from 1 to %3; %4 MiB holds")
                   .arg(QLatin1String(kMediaCacheSizeSetting.key), text)
                   .arg(MediaLibrary::kMaxCacheMiB)
                   .arg(MediaLibrary::kDefaultCacheMiB);
    }
    return MediaLibrary::kDefaultCacheMiB * 1024 * 1024;
}

MediaLibrary::MediaLibrary(HttpClient &client, ManifestSource &manifests, LocalServers &localServers,
                           QString supportDirectory, std::chrono::milliseconds blockLimit,
                           LocalArchivePace localPace)
    : _client(client), _manifests(manifests), _localServers(localServers),
      _cacheDirectory(supportDirectory + u'/' + QLatin1String(kFolderName)), _blockLimit(blockLimit),
      _localPace(localPace), _cacheLimit(configuredMediaCacheBytes())
{
}

MediaLibrary::~MediaLibrary() = default;

const ContentOrigin &MediaLibrary::origin() const
{
    // Asked anew each time, because the server can change when a manifest is loaded. Code that
    // waits in between, such as _fetch, takes a copy of what it needs.
    return _manifests.contentOrigin();
}

QString MediaLibrary::pathOf(const MediaFile &file) const
{
    // Since the name is the digest, a file whose content changes on the server gets a new name,
    // and its old copy is not mistaken for it. Two index entries with the same bytes and suffix
    // share one copy.
    return _cacheDirectory + u'/' + file.sha256.toLower() + suffixOf(file.path);
}

void MediaLibrary::setPlaying(const QString &path, bool playing)
{
    // A count and not a flag, because the same file may play in two places: after two starts and
    // one stop it is still protected from _makeRoom. A stop without a start leaves no entry
    // behind.
    int &count = _playing[path];
    count += playing ? 1 : -1;
    if (count <= 0)
        _playing.remove(path);
}

QCoro::Task<MediaIndexState> MediaLibrary::index()
{
    const AssetPackManifest manifest = co_await _manifests.load();
    MediaIndexState state;
    if (!manifest.mediaIndexProblem().isEmpty()) {
        state.status = MediaIndexState::Status::Refused;
        state.problem =
            QStringLiteral("the manifest's media index cannot be used: %1").arg(manifest.mediaIndexProblem());
    } else if (!manifest.mediaIndex()) {
        // No index is named: the state goes back with its default status and an empty problem,
        // which sets this case apart from a refused index.
        static bool said = false;
        if (!said && _logs)
            qCWarning(lcPacks).noquote()
                << QStringLiteral("The manifest in use names no media index: videos and pictures are "
                                  "played from %1 unchecked")
                       .arg(origin().displayName);
        said = true;
        co_return state;
    } else {
        const MediaIndexRecord record = *manifest.mediaIndex();
        // The kept index serves while the manifest names the same digest. A refused state is not
        // kept, so the next call tries again.
        if (_index && _indexDigest == record.sha256)
            co_return MediaIndexState(*_index);
        state = co_await _loadIndex();
        if (state.status == MediaIndexState::Status::Checked) {
            _index = state;
            _indexDigest = record.sha256;
            co_return state;
        }
    }
    // Reached with a refused state alone, since the other outcomes have returned above.
    if (_logs)
        qCWarning(lcPacks).noquote() << QStringLiteral("No video can be played: %1").arg(state.problem);
    co_return state;
}

QCoro::Task<MediaIndexState> MediaLibrary::_loadIndex()
{
    const AssetPackManifest manifest = co_await _manifests.load();
    // Relies on index() having seen that the manifest names an index; there is no check here.
    const MediaIndexRecord record = *manifest.mediaIndex();
    MediaIndexState state;
    // Set from the manifest's address even when the bytes come from disk or from a local server,
    // because the paths are resolved against the content server's folder:
    // "/a/media/media.json?x=1" gives "/a/media/".
    state.folder = record.url.adjusted(QUrl::RemoveFilename | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString storedPath = _cacheDirectory + u'/' + QLatin1String(kMediaIndexName);

    // The copy kept from an earlier run serves while its digest is the manifest's.
    auto stored = std::make_shared<QByteArray>();
    // The job holds its own reference to the buffer, so the buffer lasts as long as the job does,
    // whatever becomes of the coroutine waiting for it.
    std::function<void()> read = [stored, storedPath] {
        try {
            *stored = readRegularFile(storedPath, kMaxMediaIndexBytes, true);
        } catch (const RegularFileError &) {
            stored->clear(); // none yet, or unreadable: fetched again
        }
    };
    try {
        co_await runInBackground(std::move(read), kCacheCheckTimeLimit);
    } catch (const BackgroundTimeout &) {
        stored->clear();
    }
    // The digest decides whether the stored copy is current: one from an older manifest, or a
    // damaged one, fails here and is fetched again.
    if (!stored->isEmpty() && sha256OfBytes(*stored) == record.sha256) {
        try {
            state.files = parseMediaIndex(*stored);
            state.status = MediaIndexState::Status::Checked;
            co_return state;
        } catch (const MediaIndexError &) {
            // Cannot be: its digest is the signed one. Fetched again all the same.
        }
    }

    // LAN first: a server found on the local network whose manifest names the same index.
    QList<std::pair<QUrl, QString>> sources;
    co_await _localServers.find();
    for (const LocalServer &server : _localServers.servers()) {
        const std::optional<MediaIndexRecord> &theirs = server.checked.manifest.mediaIndex();
        // A server whose index has another digest would be refused after the download anyway. The
        // server the manifest came from is skipped here because it is added below, so it is not
        // asked twice.
        if (theirs && theirs->sha256 == record.sha256 && !sameServer(theirs->url, record.url))
            sources.append({theirs->url, server.describe()});
    }
    // Added without a condition and last, so there is at least one source, and the local servers
    // come before it.
    sources.append({record.url, origin().displayName});
    QStringList failures;
    for (const auto &[url, from] : sources) {
        QByteArray body;
        try {
            // The answer may be no larger than the manifest says the index is: a record of 1200
            // bytes allows 1200, and a record of 0 still allows 1.
            body = co_await _fetchIndex(url, std::max<qint64>(record.size, 1),
                                        url == record.url ? kIndexTimeLimit : kLocalIndexTimeLimit);
        } catch (const std::exception &) {
            failures.append(
                QStringLiteral("%1 failed (%2)").arg(from, describeError(std::current_exception())));
            continue;
        }
        const QString digest = sha256OfBytes(body);
        // Checked the same way for each source, so a local server with a stale or altered index
        // only costs the time to move on to the next.
        if (digest != record.sha256) {
            failures.append(QStringLiteral("the media index from %1 has the SHA-256 digest %2, the manifest "
                                           "names %3")
                                .arg(from, digest, record.sha256));
            continue;
        }
        try {
            state.files = parseMediaIndex(body);
        } catch (const MediaIndexError &e) {
            failures.append(QStringLiteral("the media index from %1 cannot be used: %2")
                                .arg(from, QString::fromUtf8(e.what())));
            continue;
        }
        state.status = MediaIndexState::Status::Checked;
        // Kept for the runs without network; a failure to keep it costs only that.
        const auto bytes = std::make_shared<const QByteArray>(body);
        std::function<void()> write = [bytes, storedPath, folder = _cacheDirectory] {
            QDir().mkpath(folder);
            // QSaveFile writes beside the target and replaces it on commit, so a full disk or an
            // early end leaves the previous copy whole.
            QSaveFile file(storedPath);
            if (file.open(QIODevice::WriteOnly) && file.write(*bytes) == bytes->size())
                file.commit();
        };
        try {
            co_await runInBackground(std::move(write), kCacheCheckTimeLimit);
        } catch (const std::exception &) {
        }
        co_return state;
    }
    // Each source has failed; the problem text lists the causes in the order in which they were
    // tried.
    state.status = MediaIndexState::Status::Refused;
    state.problem = failures.join(QStringLiteral("; "));
    co_return state;
}

QCoro::Task<QList<MediaFile>> MediaLibrary::fetchIndex(MediaIndexRecord record)
{
    // Neither the kept index, the stored copy nor the local servers are used: the answer is what
    // the record's address serves now. The false lifts the rule that an index on disk must lie in
    // the folder serving as the content server. A failed fetch passes through as it is.
    const QByteArray body =
        co_await _fetchIndex(record.url, std::max<qint64>(record.size, 1), kIndexTimeLimit, false);
    const QString digest = sha256OfBytes(body);
    if (digest != record.sha256)
        throw MediaUnavailableError(
            QStringLiteral("the media index at %1 has the SHA-256 digest %2, the manifest "
                           "names %3")
                .arg(addressForDisplay(record.url), digest, record.sha256));
    try {
        co_return parseMediaIndex(body);
    } catch (const MediaIndexError &e) {
        throw MediaUnavailableError(QStringLiteral("the media index at %1 cannot be used: %2")
                                        .arg(addressForDisplay(record.url), QString::fromUtf8(e.what())));
    }
}

QCoro::Task<QByteArray> MediaLibrary::_fetchIndex(QUrl url, qint64 maxBytes, std::chrono::milliseconds limit,
                                                  bool confined)
{
    // A file address comes from a manifest kept in a folder. The cleaned path is compared with the
    // root and its slash, so "/srv/mirror/../x" and "/srv/mirror-old/media.json" both fall outside
    // "/srv/mirror/".
    if (url.isLocalFile()) {
        // Only inside the folder that serves as the content server.
        const QString root = QDir::cleanPath(origin().base.toLocalFile()) + u'/';
        const QString path = QDir::cleanPath(url.toLocalFile());
        if (confined && (!origin().isFolder() || !path.startsWith(root)))
            throw PackRefusedError(
                QStringLiteral("Refusing the media index %1: it is not in the folder %2").arg(path, root));
        auto body = std::make_shared<QByteArray>();
        std::function<void()> read = [body, path, maxBytes] {
            *body = readRegularFile(path, maxBytes, true);
        };
        try {
            co_await runInBackground(std::move(read), limit);
        } catch (const RegularFileError &e) {
            // Turned into the error a failed request gives, so both kinds of source fail alike for
            // the caller.
            throw HttpError(QStringLiteral("cannot read %1: %2").arg(path, QString::fromUtf8(e.what())));
        }
        co_return QByteArray(*body);
    }
    if (!_manifests.isAllowedAddress(url))
        throw PackRefusedError(QStringLiteral("Refusing the media index address %1: %2")
                                   .arg(addressForDisplay(url), allowedServersText()));
    const HttpResponse response = co_await _client.get(url, limit, maxBytes);
    // The address is checked a second time because redirects may have led elsewhere; response.url
    // is where they ended.
    if (!_manifests.isAllowedAddress(response.url))
        throw PackRefusedError(QStringLiteral("Refusing the media index from %1: redirected off the allowed "
                                              "servers")
                                   .arg(addressForDisplay(response.url)));
    if (response.status < 200 || response.status > 299)
        throw HttpError(HttpClient::describeStatus(response.status, response.url));
    co_return QByteArray(response.body);
}

std::optional<MediaFile> MediaLibrary::fileOf(const MediaIndexState &index, const QString &address) const
{
    if (index.status != MediaIndexState::Status::Checked)
        return std::nullopt;
    const QUrl url(address, QUrl::TolerantMode);
    // A relative address names no server and so cannot be matched with a folder.
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    const QUrl clean(withoutQuery(url));
    // A page's address may lie below the folder of the index or below the media folder of the
    // server in use, and the two can differ. "song%20one.mp4?x=1" in either one is looked up as
    // "song one.mp4". A path the index could not hold, such as one with "..", is passed over
    // before the lookup.
    for (const QUrl &folder : {index.folder, origin().base.resolved(QUrl(QLatin1String(kMediaFolderPath)))}) {
        const QString path = pathBelow(folder, clean);
        if (path.isEmpty() || !mediaPathProblem(path).isEmpty())
            continue;
        if (const MediaFile *file = index.find(path))
            return *file;
    }
    return std::nullopt;
}

QCoro::Task<QString> MediaLibrary::cachedCopy(MediaFile file)
{
    const QString path = pathOf(file);
    // Stays 0 when there is no usable copy: missing, of another size, unreadable, or not checked
    // in time.
    auto found = std::make_shared<int>(0); // 1: good, -1: damaged
    std::function<void()> check = [found, path, file] {
        QFile copy(path);
        // The size comes first because it costs no reading; a missing file ends here as well. A
        // copy of the wrong size stays on disk until _fetch replaces it.
        if (QFileInfo(path).size() != file.size || !copy.open(QIODevice::ReadOnly))
            return;
        packfiles::Sha256 hash;
        try {
            packfiles::hashFileBytes(copy.handle(), path, hash);
        } catch (const std::exception &) {
            return;
        }
        copy.close();
        // The copy is hashed on each call, so damage on the disk is noticed before the file is
        // played. The damaged file is removed at once, and the -1 lets the caller say why it is
        // fetched again.
        if (hash.finish() != file.sha256.toLower()) {
            *found = -1;
            QFile::remove(path);
            return;
        }
        *found = 1;
        // The time of the last play orders the cache: the least recently played go first.
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0);
    };
    try {
        co_await runInBackground(std::move(check), kCacheCheckTimeLimit);
    } catch (const BackgroundTimeout &) {
        // An unfinished check counts as no copy, which makes ensure download the file.
        co_return QString();
    }
    if (*found < 0 && _logs)
        qCWarning(lcPacks).noquote()
            << QStringLiteral(
                   "The cached copy of %1 no longer has its SHA-256 digest: removed, fetched again")
                   .arg(file.path);
    co_return *found > 0 ? path : QString();
}

QCoro::Task<QString> MediaLibrary::ensure(MediaFile file, MediaProgress progress)
{
    const QString cached = co_await cachedCopy(file);
    if (!cached.isEmpty())
        co_return cached;
    const QString key = file.sha256.toLower();
    // Nothing is awaited between this lookup and the insert below, so a second caller on the same
    // event loop finds the first one's entry and does not start another download. Its own progress
    // callback is not used; the first caller's alone gets reports.
    if (const std::shared_ptr<PendingFetch> pending = _pending.value(key)) {
        if (!pending->finished)
            co_await qCoro(&pending->done, &Wakeup::fired);
        // Waiters get the same exception as the caller that ran the download. The entry is gone by
        // then, so a later call starts afresh.
        if (pending->failure)
            std::rethrow_exception(pending->failure);
        co_return QString(pending->path);
    }
    const auto pending = std::make_shared<PendingFetch>();
    _pending.insert(key, pending);
    try {
        pending->path = co_await _fetch(file, std::move(progress));
    } catch (...) {
        pending->failure = std::current_exception();
    }
    // Removed before the waiters wake, so that one of them calling ensure again does not meet the
    // finished entry. The local pointer keeps the object alive until the end of this call.
    _pending.remove(key);
    pending->finished = true;
    pending->done.fire();
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    co_return QString(pending->path);
}

QCoro::Task<QList<MediaLibrary::Source>> MediaLibrary::_sources(MediaFile file, MediaIndexState index)
{
    QList<Source> sources;
    const ContentOrigin server = origin();
    const QUrl own = index.folder.resolved(encodedPath(file.path));
    // With a folder as the content server there is nothing to gain from the network: it is the one
    // source.
    if (own.isLocalFile()) {
        sources.append({own, server.displayName, false});
        co_return sources;
    }
    co_await _localServers.find();
    const std::vector<LocalServer> found = _localServers.servers();
    for (const LocalServer &local : found) {
        // The copy at this address is the index's own, so no index of that server is needed. With
        // two other local servers holding the file the order is this one, then those two.
        if (sameServer(local.baseUrl, own)) {
            // The server of the manifest in use, found on the local network: first.
            sources.prepend({own, local.describe(), true});
            continue;
        }
        const QString base = local.baseUrl.toString();
        // Each server's index is read once and kept. A failure is kept too, as an empty entry, so
        // later downloads do not wait for that server's index again.
        if (!_localIndexes.contains(base)) {
            // What this server holds, by digest: its own index, checked only by the digests
            // of the files taken from it.
            const std::optional<MediaIndexRecord> &theirs = local.checked.manifest.mediaIndex();
            // Without a record in its manifest the index is looked for where the usual layout puts
            // it: from "assets/upload/manifest.json" the relative path leads to
            // "assets/media/media.json".
            const QUrl indexUrl =
                theirs ? theirs->url
                       : local.checked.url.resolved(QUrl(QStringLiteral("../media/%1").arg(kMediaIndexName)));
            std::optional<LocalIndex> read;
            try {
                const QByteArray body =
                    co_await _fetchIndex(indexUrl, kMaxMediaIndexBytes, kLocalIndexTimeLimit);
                read = LocalIndex{indexUrl.adjusted(QUrl::RemoveFilename), parseMediaIndex(body)};
            } catch (const std::exception &) {
                if (_logs)
                    qCInfo(lcPacks).noquote()
                        << QStringLiteral(
                               "The media index of %1 cannot be read (%2): its videos are not used")
                               .arg(local.describe(), describeError(std::current_exception()));
            }
            _localIndexes.insert(base, read);
        }
        const std::optional<LocalIndex> &theirs = _localIndexes[base];
        if (!theirs)
            continue;
        // Matched by digest and size and not by path, since the server may hold the same bytes
        // under another name. The address is then built from that server's own path.
        const auto copy =
            std::find_if(theirs->files.cbegin(), theirs->files.cend(), [&file](const MediaFile &f) {
                return f.sha256 == file.sha256.toLower() && f.size == file.size;
            });
        if (copy != theirs->files.cend())
            sources.append({theirs->folder.resolved(encodedPath(copy->path)), local.describe(), true});
    }
    // The content server ends the list unless it was found on the local network and already stands
    // first, so the list is not empty.
    const bool listed = std::any_of(sources.cbegin(), sources.cend(),
                                    [&own](const Source &source) { return source.url == own; });
    if (!listed)
        sources.append({own, server.displayName, false});
    co_return sources;
}

QCoro::Task<> MediaLibrary::_makeRoom(qint64 incoming)
{
    struct Outcome {
        int removed = 0;
        qint64 bytes = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    // Collected before the job starts, so the background work has its own list and does not touch
    // _playing. Names are enough, as the cached files lie in one folder.
    QStringList playing;
    for (auto it = _playing.cbegin(); it != _playing.cend(); ++it)
        playing.append(QFileInfo(it.key()).fileName());
    std::function<void()> evict = [outcome, folder = _cacheDirectory, limit = _cacheLimit, incoming,
                                   playing] {
        QFileInfoList files;
        qint64 total = 0;
        for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks)) {
            if (!isCachedName(info.fileName()))
                continue;
            files.append(info);
            total += info.size();
        }
        // Oldest first by modification time, which cachedCopy renews whenever it finds a good
        // copy.
        std::sort(files.begin(), files.end(),
                  [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() < b.lastModified(); });
        for (const QFileInfo &info : files) {
            // Stops as soon as the new file fits: with a limit of 100, a total of 90 and 30
            // incoming, files go until the total is 70 or less.
            if (total + incoming <= limit)
                break;
            // A file that is playing or cannot be removed still counts towards the total, so the
            // cache may stay above its limit after this.
            if (playing.contains(info.fileName()) || !QFile::remove(info.absoluteFilePath()))
                continue;
            total -= info.size();
            ++outcome->removed;
            outcome->bytes += info.size();
        }
    };
    co_await runInBackground(std::move(evict), kCacheCheckTimeLimit);
    if (outcome->removed > 0 && _logs)
        qCInfo(lcPacks).noquote() << QStringLiteral(
                                         "Media cache: %1 least recently played files (%2) removed "
                                         "to stay within media_cache_size")
                                         .arg(outcome->removed)
                                         .arg(packcheck::formatBytes(outcome->bytes));
}

QCoro::Task<QString> MediaLibrary::_fetch(MediaFile file, MediaProgress progress)
{
    // Asked again here because the sources are built from the index's folder; without a checked
    // index no digest could be relied on.
    const MediaIndexState index = co_await this->index();
    if (index.status != MediaIndexState::Status::Checked)
        throw MediaUnavailableError(index.problem);
    co_await _makeRoom(file.size);
    const QString parts = _cacheDirectory + u'/' + QLatin1String(kPartsFolderName);
    if (!QDir().mkpath(parts))
        throw PackFileError(QStringLiteral("Cannot create the folder %1").arg(parts));
    // Named by digest and shared by all sources of this file, so what one source delivered is at
    // hand when the next one is tried.
    const QString partPath = parts + u'/' + file.sha256.toLower() + QStringLiteral(".part");
    const QString target = pathOf(file);
    const QList<Source> sources = co_await _sources(file, index);
    // True as soon as one source is a local server. It goes into each request and decides below
    // whether the part file outlives a failure.
    const bool anySource =
        std::any_of(sources.cbegin(), sources.cend(), [](const Source &source) { return source.local; });
    // Copied before the downloads, because the manifest's server may change while they run.
    const QUrl serverBase = origin().base;
    QStringList failures;
    std::exception_ptr lastFailure;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const Source source = sources[i];
        const bool last = i + 1 == sources.size();
        DownloadRequest request;
        request.url = source.url;
        request.partPath = partPath;
        request.sha256 = file.sha256;
        request.sizeHint = file.size;
        request.what = QStringLiteral("the video %1").arg(file.path);
        request.minProgressBytes = PackInstaller::kMinProgressBytes;
        const QString folder = _cacheDirectory;
        // Asks for the file's size plus a reserve, so that the cache does not fill the disk to its
        // last byte.
        request.checkSpace = [folder](qint64 bytes) {
            if (packfiles::availableSpace(folder) < bytes + PackInstaller::kFreeSpaceReserve)
                throw MediaUnavailableError(QStringLiteral("not enough free space in %1 for %2")
                                                .arg(folder, packcheck::formatBytes(bytes)));
        };
        // A local server may redirect to itself alone. The content server may also send the
        // request to the other addresses the manifest source allows.
        if (source.local)
            request.allowedAddress = [url = source.url](const QUrl &to) { return sameServer(to, url); };
        else
            request.allowedAddress = [this, serverBase](const QUrl &to) {
                return _manifests.isAllowedAddress(to) || sameServer(to, serverBase);
            };
        // A time budget applies to a local server with another source after it. With two local
        // servers and the content server, the first two get one and the third gets zero.
        request.timeBudget =
            source.local && !last ? _localPace.budgetFor(file.size) : std::chrono::milliseconds(0);
        request.anySource = anySource;
        if (source.url.isLocalFile())
            request.sourceRoot = QDir::cleanPath(serverBase.toLocalFile());
        PackDownloader downloader(_client, _blockLimit);
        DownloadResult result;
        std::exception_ptr failure;
        try {
            result = co_await downloader.download(request, progress);
        } catch (...) {
            // Kept and not thrown on, so that the loop can go to the next source.
            failure = std::current_exception();
        }
        if (!failure && result.matches) {
            // QFile::rename does not overwrite, and cachedCopy may have left a copy of the wrong
            // size under this name.
            QFile::remove(target);
            if (!QFile::rename(partPath, target))
                throw PackFileError(QStringLiteral("Cannot move %1 to %2").arg(partPath, target));
            // Removed after the move: the record belongs to the part file, which no longer exists.
            packfiles::removeFile(PackDownloader::recordPathOf(partPath));
            if (_logs)
                qCInfo(lcPacks).noquote()
                    << (failures.isEmpty()
                            ? QStringLiteral("Video %1 from %2").arg(file.path, source.from)
                            : QStringLiteral("Video %1: %2; fetched from %3")
                                  .arg(file.path, failures.join(QStringLiteral("; ")), source.from));
            co_return target;
        }
        if (failure) {
            lastFailure = failure;
            failures.append(QStringLiteral("%1 failed (%2)").arg(source.from, describeError(failure)));
        } else {
            // A copy with another digest is gone already (the downloader discards it).
            lastFailure = nullptr;
            const QString refusal =
                QStringLiteral("the video %1 from %2 has the SHA-256 digest %3, the media index names %4")
                    .arg(file.path, source.from, result.sha256, file.sha256.toLower());
            failures.append(refusal);
            if (_logs)
                qCWarning(lcPacks).noquote()
                    << QStringLiteral("Refused %1%2")
                           .arg(refusal, last ? QString() : QStringLiteral("; trying the next source"));
        }
        // Without a local source the part file goes after a failure. With one it stays for the
        // next source, or for a later attempt.
        if (!anySource)
            PackDownloader::discard(partPath);
    }
    // A single source that threw passes on its own exception with its type. After several
    // failures, or a wrong digest, the caller gets one MediaUnavailableError that lists them all.
    if (lastFailure && failures.size() == 1)
        std::rethrow_exception(lastFailure);
    throw MediaUnavailableError(QStringLiteral("the video %1 could not be had: %2")
                                    .arg(file.path, failures.join(QStringLiteral("; "))));
}

} // namespace brimble
