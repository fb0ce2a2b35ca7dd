#pragma once

#include "MediaIndex.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "base/Http.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace brimble {

// Where a mirror keeps the manifest, the archives and the media below its folder: the
// content server's own paths, so that the folder can be served as a web server's root
// or used as it is.
inline constexpr char kMirrorUploadPath[] = "resource/brimbleeduction/assets/upload";
inline constexpr char kMirrorMediaPath[] = "resource/brimbleeduction/assets/media";

struct MirroredPack {
    QString id;
    qint64 version = 0;
    QString archiveName;
    bool fetched = false; // false: the archive was there already
};

struct MirroredMedia {
    QString path; // relative to the media folder
    bool fetched = false;
};

struct MediaMirrorOutcome {
    QUrl indexUrl;
    bool indexFound = false; // false: the server has no media index; nothing was touched
    QList<MirroredMedia> files;
    // Files that could not be copied; the others are copied all the same.
    QList<std::pair<QString, std::exception_ptr>> failures;
};

// Copies the content server's manifest, the archives of the chosen packs and the media
// that pages play into a folder, in the server's layout, checking every digest.
//
// Everything below the folder is opened relative to descriptors of its own folders,
// never through a link: a link anywhere in the layout is refused before anything is
// written, and only files that the mirror's own record says it wrote are ever deleted.
// One mirror at a time works on a folder (a lock file in it); a second one fails at once
// with a clear error.
class PackMirror {
public:
    PackMirror(AssetPackManager &manager, QString folder);
    ~PackMirror();
    PackMirror(const PackMirror &) = delete;
    PackMirror &operator=(const PackMirror &) = delete;

    // Trusts an archive or media file whose size and modification time are those recorded
    // when it was last checked, instead of reading it again (bit rot then goes unseen).
    void setQuick(bool quick) { _quick = quick; }
    // Without media, the media folder is neither created nor written.
    void setMedia(bool media) { _media = media; }

    // Creates the folder and its layout, takes the lock and refuses links. Throws.
    void open();

    // The archives of the packs named with everything they depend on (all packs when none
    // is named), then the manifest listing only those, each "url" the archive's file name
    // next to it. Archives already there with the right digest are kept; a transfer that
    // breaks off is continued by the next run; archives that an earlier run wrote for
    // packs the new manifest does not list are deleted once it is written.
    QCoro::Task<QList<MirroredPack>> mirrorPacks(QStringList packIds, AssetPackProgress onProgress);

    // The media that the server's media index lists, then the index itself; media files
    // that an earlier run wrote and the index no longer lists are deleted. A server
    // without an index leaves the media folder as it is.
    QCoro::Task<MediaMirrorOutcome> mirrorMedia(AssetPackProgress onProgress);

    // What was known of a file when it was last read whole.
    struct FileCheck {
        qint64 size = 0;
        qint64 modified = 0; // nanoseconds since the epoch
        QString sha256;
    };

private:
    struct Layout;
    struct State;
    QCoro::Task<std::optional<FileCheck>> _check(int folder, QString name, QString path, QString sha256,
                                                 std::optional<FileCheck> known);
    QCoro::Task<FileCheck> _fetchInto(int folder, QString name, QString path, QUrl source, QString sha256,
                                      qint64 sizeHint, QString what, QString progressId,
                                      AssetPackProgress onProgress);
    void _saveState();
    // The parts of open(): the mirror's lock, its folders, the record of earlier runs.
    void _lock(Layout &layout) const;
    void _openFolders(Layout &layout) const;
    void _readState(const Layout &layout);
    // Removes what earlier runs wrote for packs no longer mirrored, and unfinished copies.
    void _pruneArchives(const QList<MirroredPack> &mirrored);
    // The server's media index, std::nullopt when it has none.
    QCoro::Task<std::optional<QByteArray>> _fetchMediaIndex(QUrl indexUrl);
    // Removes media that the index no longer lists, and unfinished copies of files that
    // did not fail now.
    void _pruneMedia(const QList<MediaFile> &files, const MediaMirrorOutcome &outcome);

    AssetPackManager &_manager;
    QString _folder;
    bool _quick = false;
    bool _media = true;
    std::unique_ptr<HttpClient> _client; // for the whole run: replies may outlive a transfer
    std::unique_ptr<Layout> _layout;
    std::unique_ptr<State> _state;
    // The digest of the media index that the mirrored manifest signs (mirrorPacks sets
    // it): the stick then keeps the index's own bytes, which that signature covers.
    std::optional<QString> _signedIndexSha256;
};

} // namespace brimble
