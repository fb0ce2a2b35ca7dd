#pragma once

#include "ContentOrigin.h"
#include "MediaFiles.h"
#include "PackInstaller.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace brimble {

class HttpClient;
class LocalServers;
class ManifestSource;

// The media index of the manifest in use, as far as it can be trusted.
struct MediaIndexState {
    enum class Status {
        Checked, // the index the manifest names, its digest checked
        None,    // the manifest names no index (an older server): videos are streamed unchecked
        Refused, // the manifest names one that cannot be had or does not match: no video plays
    };
    Status status = Status::None;
    QList<MediaFile> files;
    QUrl folder;     // the folder the index's paths lie in (the index's own), ending in "/"
    QString problem; // why it was refused
    const MediaFile *find(const QString &path) const;
};

// A video or picture that cannot be played checked: not in the index, the index refused,
// or no source had a copy with its digest. The message names the cause for adults.
class MediaUnavailableError : public std::runtime_error {
public:
    explicit MediaUnavailableError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// received: the bytes of the file so far; total: its size.
using MediaProgress = std::function<void(qint64 received, qint64 total)>;

// The videos and pictures that pages play, each checked against the media index whose
// digest the manifest names, kept in a bounded cache on this machine (brimble_media
// beside the content folder, least recently played first out) so that a second play,
// or an offline machine, needs no network. A file missing from the cache is fetched as
// archives are: first from a server found on the local network whose index lists the
// same digest, then from the server of the manifest in use, a transfer cut on one
// continuing on the next; a copy with another digest is refused and the next source is
// asked.
class MediaLibrary {
public:
    static constexpr char kFolderName[] = "brimble_media";
    static constexpr char kPartsFolderName[] = ".parts";
    // The setting media_cache_size, in MiB, and its bounds.
    static constexpr qint64 kDefaultCacheMiB = 2048;
    static constexpr qint64 kMaxCacheMiB = 1024 * 1024;
    // Checking a cached copy again before it plays (hashing it off the GUI thread), and
    // reading or writing the stored index.
    static constexpr std::chrono::milliseconds kCacheCheckTimeLimit{120'000};
    // The media index, from a server (the whole response).
    static constexpr std::chrono::milliseconds kIndexTimeLimit{20'000};
    static constexpr std::chrono::milliseconds kLocalIndexTimeLimit{5000};

    MediaLibrary(HttpClient &client, ManifestSource &manifests, LocalServers &localServers,
                 QString supportDirectory, std::chrono::milliseconds blockLimit, LocalArchivePace localPace);
    ~MediaLibrary();
    MediaLibrary(const MediaLibrary &) = delete;
    MediaLibrary &operator=(const MediaLibrary &) = delete;

    // The cache's bound in bytes; by default the setting media_cache_size.
    void setCacheLimit(qint64 bytes) { _cacheLimit = bytes; }
    qint64 cacheLimit() const { return _cacheLimit; }
    const QString &cacheDirectory() const { return _cacheDirectory; }
    void setLogs(bool enabled) { _logs = enabled; }

    // The server of the manifest in use (see ContentOrigin): page addresses without a
    // scheme lie below it.
    const ContentOrigin &origin() const;

    // The index of the manifest in use (loading the manifest first). A checked index is
    // kept for the run and on disk (beside the cached files, for offline runs); a refused
    // one is tried again at the next call.
    QCoro::Task<MediaIndexState> index();
    // The index a manifest names, fetched from its address and checked against its digest
    // and size; nothing is kept. Throws MediaUnavailableError naming the problem (or the
    // fetch's own failure).
    QCoro::Task<QList<MediaFile>> fetchIndex(MediaIndexRecord record);
    // The file of the index that an address names: one in the index's folder, or in the
    // media folder below the origin's base address; std::nullopt for any other address.
    std::optional<MediaFile> fileOf(const MediaIndexState &index, const QString &address) const;

    // The path of the cached copy of a file when it is there and still has its digest
    // (checked again off the GUI thread; a damaged copy is removed), else empty. Marks it
    // as just used.
    QCoro::Task<QString> cachedCopy(MediaFile file);
    // The cached copy, fetched first when it is missing. Throws MediaUnavailableError
    // when no source has it (each source's failure named), or the last source's failure.
    QCoro::Task<QString> ensure(MediaFile file, MediaProgress progress);

    // A file being played is not evicted while it plays.
    void setPlaying(const QString &path, bool playing);
    // The path a file's checked copy has in the cache (whether or not it is there).
    QString pathOf(const MediaFile &file) const;

private:
    struct Source {
        QUrl url;
        QString from;
        bool local = false;
    };
    struct PendingFetch;
    struct LocalIndex {
        QUrl folder;
        QList<MediaFile> files;
    };
    QCoro::Task<MediaIndexState> _loadIndex();
    // confined: a file address must lie in the folder that serves as the content server.
    QCoro::Task<QByteArray> _fetchIndex(QUrl url, qint64 maxBytes, std::chrono::milliseconds limit,
                                        bool confined = true);
    QCoro::Task<QList<Source>> _sources(MediaFile file, MediaIndexState index);
    QCoro::Task<QString> _fetch(MediaFile file, MediaProgress progress);
    QCoro::Task<> _makeRoom(qint64 incoming);

    HttpClient &_client;
    ManifestSource &_manifests;
    LocalServers &_localServers;
    const QString _cacheDirectory;
    const std::chrono::milliseconds _blockLimit;
    const LocalArchivePace _localPace;
    qint64 _cacheLimit;
    bool _logs = true;
    std::optional<MediaIndexState> _index;
    QString _indexDigest;                                    // of the index kept in _index
    QHash<QString, std::optional<LocalIndex>> _localIndexes; // by server base address
    QHash<QString, std::shared_ptr<PendingFetch>> _pending;  // by digest
    QHash<QString, int> _playing;
};

// The setting media_cache_size in bytes (MiB in the setting); a value that is not a
// whole number from 1 to MediaLibrary::kMaxCacheMiB is named on brimble.settings and the
// default holds.
qint64 configuredMediaCacheBytes();

} // namespace brimble
