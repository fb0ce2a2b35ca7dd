#include "PackMirror.h"

#include "MediaIndex.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "asset_pack_manager/PackDownload.h"
#include "asset_pack_manager/PackFiles.h"
#include "asset_pack_manager/PackTree.h"
#include "base/AppConfig.h"
#include "base/Background.h"
#include "base/Http.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;
using packfiles::detail::describeErrno;
using packfiles::detail::UniqueFd;

// Beside the archives: what the mirror wrote, and what it found when it last read each
// file whole.
constexpr char kStateName[] = ".mirror-state.json";
constexpr char kManifestName[] = "manifest.json";
// In the mirror's folder: held by the run that works on it.
constexpr char kLockName[] = ".mirror.lock";
// A record above this size makes open() fail; it is not treated as empty.
constexpr qint64 kMaxStateBytes = 16 * 1024 * 1024;
// Applies to each of the four lists in the record. Entries beyond it are dropped on reading, and a
// dropped file is no longer pruned because nothing names it.
constexpr qint64 kMaxStateEntries = 100000;
constexpr int kMaxNameBytes = 255;
// Reading an archive or a video whole on a slow stick.
constexpr std::chrono::minutes kHashTimeLimit(10);
// Bounds both the local read of the media index and the request for it over HTTP.
constexpr std::chrono::seconds kIndexTimeLimit(20);
// Deeper than any layout a mirror writes: the media index allows kMaxMediaDepth.
constexpr int kMaxScanDepth = kMaxMediaDepth + 2;

// O_NOFOLLOW guards only the last part of a path, which is why folders below the root are opened
// one part at a time, each relative to the descriptor of its parent.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// File names as the system calls take them. Length limits are measured on these bytes, not on the
// characters.
QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// The exception type matters to callers: mirrorMedia() ends the run on PackRefusedError but merely
// notes other errors against the file concerned.
[[noreturn]] void refuseLink(const QString &root, const QString &path)
{
    throw PackRefusedError(
        QStringLiteral("Refusing to mirror into %1: %2 is a link. mirror writes only real files "
                       "and folders inside its folder, so that nothing outside it is changed; "
                       "remove the link and run it again")
            .arg(root, path));
}

// `expected` is placed after "is not a" in the message, so it must be a noun that fits there, such
// as "folder" or "regular file".
[[noreturn]] void refuseKind(const QString &root, const QString &path, const char *expected)
{
    throw PackRefusedError(
        QStringLiteral("Refusing to mirror into %1: %2 is not a %3; move it away and run it again")
            .arg(root, path, QLatin1String(expected)));
}

// What is at `name` in the folder, not following a link; std::nullopt when nothing is.
std::optional<struct stat> statAt(int folder, const QByteArray &name, const QString &path)
{
    struct stat info;
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return info;
    // Only ENOENT counts as absent. Other errors throw, so that an unreadable file is not taken
    // for a missing one and fetched again.
    if (errno == ENOENT)
        return std::nullopt;
    throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
}

// The modification time in nanoseconds, which _check() compares for equality with the recorded
// one.
qint64 modifiedOf(const struct stat &info)
{
#ifdef __APPLE__
    const struct timespec &time = info.st_mtimespec;
#else
    const struct timespec &time = info.st_mtim;
#endif
    // The seconds are widened before the multiplication, so a narrower time type cannot overflow
    // in it: 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1'000'000'000 + qint64(time.tv_nsec);
}

// Flushing a file does not cover its entry in the folder, so a rename or deletion needs the folder
// flushed as well to survive a power loss.
void flushFolder(int folder, const QString &path)
{
    if (::fsync(folder) != 0)
        throw PackFileError(QStringLiteral("Cannot flush %1 to disk: %2").arg(path, describeErrno(errno)));
}

void removeAt(int folder, const QByteArray &name, const QString &path)
{
    // A file that is already gone counts as deleted, so pruning can be repeated after an
    // interrupted run. With flags 0 a link would be removed itself, not its target, and a folder
    // makes the call fail.
    if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT)
        throw PackFileError(QStringLiteral("Cannot delete %1: %2").arg(path, describeErrno(errno)));
}

// Whether a name can be a plain file name of the mirror (an archive's, a part file's).
bool isPlainName(const QString &name)
{
    // Both kinds of slash are refused, so the name stays inside one folder also where a backslash
    // separates folders. The length counts encoded bytes: 128 letters of two bytes each make 256
    // and are refused.
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') && name != u"." &&
           name != u".." && encoded(name).size() <= kMaxNameBytes &&
           std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Where a signed manifest's archive lies in a mirror: beside the manifest under the file
// name of its address, which is where the app looks first (a relative address names that
// place itself; an absolute one elsewhere is looked for there before it is fetched).
QString signedArchiveName(const QString &id, const AssetPack &pack, const QUrl &baseUri)
{
    // The name comes from the path of the resolved address, without its query: "a.zip?v=2" gives
    // "a.zip", and an absolute ".../x/a.zip" also gives "a.zip". A relative "x/a.zip" is refused
    // below.
    const QUrl reference(pack.url);
    const QUrl source = baseUri.resolved(reference);
    const QString name = source.fileName(QUrl::FullyDecoded);
    // A relative address in a subfolder would need that folder in the mirror too.
    const bool beside = !reference.isRelative() || (!pack.url.contains(u'/') && !pack.url.contains(u'\\'));
    // Names with a leading dot are left to the mirror's own files, such as the record, the lock
    // and the part files, so an archive cannot collide with them.
    if (!beside || !isPlainName(name) || name.startsWith(u'.') || !name.endsWith(QStringLiteral(".zip")))
        throw PackRefusedError(
            QStringLiteral("Refusing to mirror the pack %1: its signed manifest names the archive %2, which "
                           "a mirror cannot keep beside the manifest under that name")
                .arg(id, addressForDisplay(source)));
    return name;
}

QString partNameOf(const QString &name)
{
    // "a.zip" becomes ".a.zip.part". The leading dot keeps it apart from finished archives, whose
    // names may not start with one.
    return u'.' + name + QStringLiteral(".part");
}

// The part file and what the downloader keeps beside it.
void removePartAt(int folder, const QString &name, const QString &displayFolder)
{
    // Files that are not there are passed over, so this can also clear up after the part file
    // itself has been renamed into place.
    const QString part = partNameOf(name);
    for (const QString &file : {part, part + QStringLiteral(".json"), part + QStringLiteral(".json.tmp")})
        removeAt(folder, encoded(file), displayFolder + u'/' + file);
}

// Replaces `name` in the folder with `bytes` in one step: a new file beside it, flushed,
// renamed over it. Never writes through a link.
void writeAtomically(int folder, const QString &name, const QString &path, const QByteArray &bytes)
{
    const QByteArray target = encoded(name);
    const QByteArray temporary = encoded(u'.' + name + QStringLiteral(".tmp"));
    // The rename below would replace a link silently, so the kind of the target is checked first:
    // only a missing or a regular file is replaced.
    if (const auto info = statAt(folder, target, path); info && !S_ISREG(info->st_mode))
        throw PackRefusedError(QStringLiteral("Refusing to replace %1: it is not a regular file").arg(path));
    // A temporary file left by an interrupted run would make the O_EXCL open below fail. O_EXCL in
    // turn ensures that the file written to was created here.
    removeAt(folder, temporary, path);
    UniqueFd file(
        ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0)
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, describeErrno(errno)));
    // Takes the error as a value because the unlinkat() may overwrite errno before the message is
    // built.
    const auto fail = [&](int error) {
        ::unlinkat(folder, temporary.constData(), 0);
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, describeErrno(error)));
    };
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    // write() may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped; a call interrupted by a signal is simply repeated.
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        data += written;
        left -= written;
    }
    // The contents must be on disk before the rename. Otherwise a power loss could leave the final
    // name pointing at an empty or partial file.
    if (::fsync(file.get()) != 0)
        fail(errno);
    // Some file systems report a failed write only on close, so the result is checked while the
    // old file is still in place.
    if (!file.close())
        fail(errno);
    // Within one folder the rename is a single step: a reader finds either the whole old file or
    // the whole new one.
    if (::renameat(folder, temporary.constData(), folder, target.constData()) != 0)
        fail(errno);
    flushFolder(folder, path);
}

// A small file of the mirror, read whole: std::nullopt when it is missing. Refuses a
// link, and anything that is not a regular file (a FIFO would block the read).
std::optional<QByteArray> readSmallAt(int folder, const QString &name, const QString &path, qint64 maxBytes,
                                      const QString &root)
{
    UniqueFd file(
        ::openat(folder, encoded(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        // With O_NOFOLLOW, opening a link fails with ELOOP, which is how a link is told from other
        // errors here.
        if (errno == ELOOP)
            refuseLink(root, path);
        throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
    }
    struct stat info;
    // Kind and size are taken from the open descriptor, so they belong to the file that is read
    // even if the name is given to another file meanwhile.
    if (::fstat(file.get(), &info) != 0)
        throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
    if (!S_ISREG(info.st_mode))
        refuseKind(root, path, "regular file");
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (info.st_size > maxBytes)
        throw PackFileError(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
    QByteArray bytes(qsizetype(info.st_size), '\0');
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
        // The file became shorter after the size was taken; the truncate below cuts the buffer to
        // what was read. Bytes added after that moment are not read.
        if (count == 0)
            break;
        done += count;
    }
    bytes.truncate(done);
    return bytes;
}

// Opens (and creates, when asked) the folder `name` inside `parent`; a link or anything
// but a folder there is refused.
UniqueFd openFolderAt(int parent, const QString &name, const QString &path, bool create, const QString &root)
{
    const QByteArray bytes = encoded(name);
    std::optional<struct stat> info = statAt(parent, bytes, path);
    if (!info) {
        // An empty UniqueFd stands for a missing folder, so callers that pass create = false must
        // test get() < 0 before using it.
        if (!create)
            return UniqueFd();
        // EEXIST is accepted because another process may have created the entry since the first
        // look. The second look then decides whether it really is a folder.
        if (::mkdirat(parent, bytes.constData(), 0755) != 0 && errno != EEXIST)
            throw PackFileError(
                QStringLiteral("Cannot create the folder %1: %2").arg(path, describeErrno(errno)));
        info = statAt(parent, bytes, path);
    }
    if (info && S_ISLNK(info->st_mode))
        refuseLink(root, path);
    if (!info || !S_ISDIR(info->st_mode))
        refuseKind(root, path, "folder");
    UniqueFd folder(::openat(parent, bytes.constData(), kFolderFlags));
    if (folder.get() < 0) {
        // The entry may have been exchanged since it was examined. Opening a link with O_NOFOLLOW
        // and O_DIRECTORY can report either of these two errors, depending on the system.
        if (errno == ELOOP || errno == ENOTDIR)
            refuseLink(root, path);
        throw PackFileError(QStringLiteral("Cannot open the folder %1: %2").arg(path, describeErrno(errno)));
    }
    return folder;
}

// Refuses the first link found below the folder (a planted link would lead a write or a
// deletion out of the mirror, and a web server serving the folder would follow it).
void refuseLinksBelow(int folder, const QString &path, const QString &root, int depth)
{
    // The upload or media folder itself is depth 0. The limit also bounds the open descriptors,
    // since every level of the recursion keeps its folder open.
    if (depth > kMaxScanDepth)
        throw PackRefusedError(
            QStringLiteral("Refusing to mirror into %1: %2 is nested too deeply").arg(root, path));
    // Subfolders are collected first and entered after the listing has ended, so the folder is not
    // being listed while the recursion works below it.
    std::vector<QByteArray> folders;
    packfiles::detail::forEachEntryAt(folder, path, [&](const char *entry) {
        const QByteArray name(entry);
        const QString childPath = path + u'/' + QFile::decodeName(name);
        const std::optional<struct stat> info = statAt(folder, name, childPath);
        // The entry vanished between the listing and this look, so there is nothing left to
        // refuse.
        if (!info)
            return;
        if (S_ISLNK(info->st_mode))
            refuseLink(root, childPath);
        if (S_ISDIR(info->st_mode))
            folders.push_back(name);
    });
    for (const QByteArray &name : folders) {
        const QString childPath = path + u'/' + QFile::decodeName(name);
        UniqueFd child(::openat(folder, name.constData(), kFolderFlags));
        if (child.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                refuseLink(root, childPath);
            throw PackFileError(
                QStringLiteral("Cannot open the folder %1: %2").arg(childPath, describeErrno(errno)));
        }
        refuseLinksBelow(child.get(), childPath, root, depth + 1);
    }
}

// The packs to copy, in the manifest's order: all, or those named and what they depend
// on (each once, however many paths lead to it).
QStringList selectPacks(const AssetPackManifest &manifest, const QStringList &packIds)
{
    // The ids already taken. It both removes duplicates and ends the walk when packs depend on
    // each other in a circle.
    QSet<QString> chosen;
    if (packIds.isEmpty()) {
        for (const auto &[id, pack] : manifest.packs())
            chosen.insert(id);
    } else {
        // A work list taken from its end. If a needs b and c, and b needs c: a is chosen, then c,
        // then b, which adds c once more, and that second c is skipped.
        QStringList pending = packIds;
        while (!pending.isEmpty()) {
            const QString id = pending.takeLast();
            if (chosen.contains(id))
                continue;
            const AssetPack *pack = manifest.find(id);
            // This covers dependencies as well as the names given: an id that the manifest lacks
            // stops the run before anything is copied.
            if (!pack)
                throw AssetPackException(QString::fromUtf8(packtext::kUnknownPack) + id);
            chosen.insert(id);
            pending.append(pack->dependencies);
        }
    }
    // The walk above reaches packs in no useful order, so the manifest is gone through again to
    // restore its own order.
    QStringList ordered;
    for (const auto &[id, pack] : manifest.packs()) {
        if (chosen.contains(id) && !ordered.contains(id))
            ordered.append(id);
    }
    return ordered;
}

// A media path as a relative URL reference, each part percent-encoded ("a b.mp4" ->
// "a%20b.mp4"; a colon cannot turn it into a scheme).
QUrl mediaReference(const QString &path)
{
    // The slashes between the parts stay as they are, while characters with a meaning in an
    // address are escaped: "x/a#1.mp4" becomes "x/a%231.mp4", so nothing is cut off as a fragment.
    QByteArrayList parts;
    for (const QString &segment : path.split(u'/'))
        parts.append(QUrl::toPercentEncoding(segment));
    return QUrl::fromEncoded(parts.join('/'), QUrl::StrictMode);
}

// Reads a local media index off the GUI thread (a stick that has gone away may hang);
// std::nullopt when there is none.
QCoro::Task<std::optional<QByteArray>> readLocalIndex(QString path)
{
    // Shared with the work below, which also holds its own copy of the path. The work thus refers
    // to nothing in this coroutine's frame, even if it were still running once the wait had ended.
    auto result = std::make_shared<std::optional<QByteArray>>();
    std::function<void()> work = [result, path] {
        UniqueFd file(::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) {
            // Only a missing file leaves the result empty. Other failures throw, so a stick that
            // cannot be read does not pass for a source without media.
            if (errno == ENOENT)
                return;
            throw HttpError(
                QStringLiteral("Cannot read the media index %1: %2").arg(path, describeErrno(errno)));
        }
        struct stat info;
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw HttpError(QStringLiteral("The media index %1 is not a regular file").arg(path));
        // Tested before the buffer is allocated.
        if (info.st_size > kMaxMediaIndexBytes)
            throw MediaIndexError(QStringLiteral("the media index %1 is larger than %2 bytes")
                                      .arg(path)
                                      .arg(kMaxMediaIndexBytes));
        QByteArray bytes(qsizetype(info.st_size), '\0');
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::pread(file.get(), bytes.data() + done, size_t(bytes.size() - done), done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw HttpError(
                    QStringLiteral("Cannot read the media index %1: %2").arg(path, describeErrno(errno)));
            // The file became shorter while it was read; what was read so far is kept and the JSON
            // parser judges it later.
            if (count == 0)
                break;
            done += count;
        }
        bytes.truncate(done);
        *result = bytes;
    };
    co_await runInBackground(std::move(work), kIndexTimeLimit);
    co_return std::optional<QByteArray>(*result);
}

} // namespace

// The folders of the layout, each open for the whole run.
struct PackMirror::Layout {
    QString root;    // the mirror's folder as given
    UniqueFd top;    // the mirror's folder
    // A flock() lock goes with the open descriptor, so the folder stays locked exactly as long as
    // this member is open.
    UniqueFd lock;   // the lock file, locked
    UniqueFd upload; // manifest, archives, state
    QString uploadPath;
    UniqueFd media; // media files and their index; opened when media are mirrored
    QString mediaPath;
};

// What the mirror wrote: the files it checked (by name, with what it found), and part
// files it started. Only these are ever deleted.
struct PackMirror::State {
    // Keyed by plain file name in the upload folder, whereas `media` is keyed by path relative to
    // the media folder, with slashes.
    std::map<QString, FileCheck> archives;
    std::map<QString, FileCheck> media;
    std::set<QString> archiveParts; // archive names whose part file may lie beside them
    std::set<QString> mediaParts;   // media paths whose part file may lie beside them
};

PackMirror::PackMirror(AssetPackManager &manager, QString folder)
    : _manager(manager), _folder(std::move(folder)), _client(std::make_unique<HttpClient>()),
      _state(std::make_unique<State>())
{
    // Archives follow redirects as the app's installer does: with publisher keys, plain
    // http from any host, because the signed manifest's digests decide.
    _client->setRedirectRule([](const QUrl &url) { return isAllowedPackAddress(url); });
}

// Defined here and not in the header because destroying the unique pointers needs the complete
// types Layout and State.
PackMirror::~PackMirror() = default;

namespace {

// Reads back what checkJson() writes. A record with a missing or mistyped field gives
// std::nullopt, and _readState() then skips it: that file is hashed whole when it is next wanted,
// and it is not deleted by pruning.
std::optional<PackMirror::FileCheck> checkOf(const Json &record)
{
    const auto size = record.is_object() ? record.find("size") : record.end();
    const auto modified = record.is_object() ? record.find("modified") : record.end();
    const auto sha = record.is_object() ? record.find("sha256") : record.end();
    // is_object() is tested first; the three iterators are valid to use only when the record is an
    // object.
    if (!record.is_object() || size == record.end() || !size->is_number_integer() ||
        modified == record.end() || !modified->is_number_integer() || sha == record.end() ||
        !sha->is_string())
        return std::nullopt;
    return PackMirror::FileCheck{size->get<qint64>(), modified->get<qint64>(),
                                 QString::fromStdString(sha->get<std::string>())};
}

bool isArchiveName(const QString &name)
{
    // Keys from the record later name files to delete. This check keeps them to archives in the
    // upload folder, so a record cannot lead to the removal of the manifest or of a file
    // elsewhere.
    return isPlainName(name) && !name.startsWith(u'.') && name.endsWith(QStringLiteral(".zip"));
}

// The field names must stay the same as those checkOf() looks for.
Json checkJson(const PackMirror::FileCheck &check)
{
    return {{"size", check.size}, {"modified", check.modified}, {"sha256", check.sha256.toStdString()}};
}

} // namespace

void PackMirror::open()
{
    // Built apart and moved into _layout only at the end. If a step throws, the local object
    // closes its descriptors, which also releases the lock, and _layout stays as it was.
    auto layout = std::make_unique<Layout>();
    layout->root = QDir(_folder).absolutePath();
    // The folder itself may be reached through links (/media/usb is often one); what lies
    // inside it is the mirror's own and never followed.
    if (!QDir().mkpath(layout->root))
        throw PackFileError(QStringLiteral("Cannot create the folder %1").arg(layout->root));
    layout->top = UniqueFd(::open(encoded(layout->root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (layout->top.get() < 0)
        throw PackFileError(
            QStringLiteral("Cannot open the folder %1: %2").arg(layout->root, describeErrno(errno)));

    // The lock comes before the subfolders are created and the record is read. Otherwise another
    // run could change the record between this run's reading and its next save.
    _lock(*layout);

    // Needed before _readState(), which reads the record through the upload folder's descriptor.
    _openFolders(*layout);

    _readState(*layout);
    _layout = std::move(layout);
}

void PackMirror::_lock(Layout &layout) const
{
    const QString lockPath = layout.root + u'/' + QLatin1String(kLockName);
    // The lock file is created when missing and stays there afterwards. The lock belongs to the
    // file and not to its name, so deleting it could let two runs lock two different files.
    layout.lock = UniqueFd(
        ::openat(layout.top.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (layout.lock.get() < 0) {
        if (errno == ELOOP)
            refuseLink(layout.root, lockPath);
        throw PackFileError(
            QStringLiteral("Cannot open the lock file %1: %2").arg(lockPath, describeErrno(errno)));
    }
    struct stat lockInfo;
    if (::fstat(layout.lock.get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode))
        refuseKind(layout.root, lockPath, "regular file");
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, so a second run gets a message and
    // does not wait silently.
    while (::flock(layout.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            throw PackFileError(
                QStringLiteral("Another brimble-packs mirror is writing to %1; try again when it "
                               "has finished")
                    .arg(layout.root));
        throw PackFileError(QStringLiteral("Cannot lock %1: %2").arg(lockPath, describeErrno(errno)));
    }
}

void PackMirror::_openFolders(Layout &layout) const
{
    // Down to the upload and media folders, each part a real folder.
    UniqueFd parent(::fcntl(layout.top.get(), F_DUPFD_CLOEXEC, 0));
    QString path = layout.root;
    const QStringList common = QString::fromLatin1(kMirrorUploadPath).split(u'/');
    // Stops before the last part: for a path a/b/c it opens a and then a/b, and leaves `parent` at
    // a/b, where the upload folder and the media folder are both opened.
    for (qsizetype i = 0; i + 1 < common.size(); ++i) {
        path += u'/' + common[i];
        parent = openFolderAt(parent.get(), common[i], path, true, layout.root);
    }
    layout.uploadPath = path + u'/' + common.last();
    layout.upload = openFolderAt(parent.get(), common.last(), layout.uploadPath, true, layout.root);
    layout.mediaPath = layout.root + u'/' + QLatin1String(kMirrorMediaPath);
    const QString mediaName = QString::fromLatin1(kMirrorMediaPath).section(u'/', -1);
    // Opened from the same parent as the upload folder, so the two paths may differ only in their
    // last part. The folder is created only when _media is set, but one that already exists is
    // opened and scanned either way.
    layout.media = openFolderAt(parent.get(), mediaName, layout.mediaPath, _media, layout.root);
    // Scanned before the record is read or anything below is written, so a link found here stops
    // the run with the contents untouched.
    refuseLinksBelow(layout.upload.get(), layout.uploadPath, layout.root, 0);
    if (layout.media.get() >= 0)
        refuseLinksBelow(layout.media.get(), layout.mediaPath, layout.root, 0);
}

void PackMirror::_readState(const Layout &layout)
{
    // The record of what earlier runs wrote.
    const std::optional<QByteArray> bytes =
        readSmallAt(layout.upload.get(), QLatin1String(kStateName),
                    layout.uploadPath + u'/' + QLatin1String(kStateName), kMaxStateBytes, layout.root);
    if (bytes) {
        // With exceptions turned off, damaged JSON gives a value that is neither object nor array.
        // Nothing is then taken from it: files are hashed anew, and those of earlier runs are no
        // longer pruned.
        const Json document =
            Json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
        // Entries that fail `accept` or have no usable record are dropped one by one; the others
        // still count.
        const auto readChecks = [](const Json &object, std::map<QString, FileCheck> &into, auto accept) {
            if (!object.is_object())
                return;
            for (const auto &[name, record] : object.items()) {
                const QString key = QString::fromStdString(name);
                const std::optional<FileCheck> check = checkOf(record);
                if (check && accept(key) && into.size() < size_t(kMaxStateEntries))
                    into.emplace(key, *check);
            }
        };
        const auto readNames = [](const Json &array, std::set<QString> &into, auto accept) {
            if (!array.is_array())
                return;
            for (const Json &name : array) {
                if (name.is_string() && into.size() < size_t(kMaxStateEntries)) {
                    const QString key = QString::fromStdString(name.get<std::string>());
                    if (accept(key))
                        into.insert(key);
                }
            }
        };
        const auto isMediaPath = [](const QString &path) { return mediaPathProblem(path).isEmpty(); };
        // The key "archives" tells the two record layouts apart. In the flat one the keys are
        // archive names, which end in ".zip", so none that is accepted can be mistaken for it.
        if (document.is_object() && document.contains("archives")) {
            readChecks(document["archives"], _state->archives, isArchiveName);
            // The document is const, and operator[] on a const object requires that the key
            // exists, hence the contains() before each access.
            if (document.contains("media"))
                readChecks(document["media"], _state->media, isMediaPath);
            if (document.contains("archive_parts"))
                readNames(document["archive_parts"], _state->archiveParts, isArchiveName);
            if (document.contains("media_parts"))
                readNames(document["media_parts"], _state->mediaParts, isMediaPath);
        } else {
            // Written by earlier versions: the archives' records at the top.
            readChecks(document, _state->archives, isArchiveName);
        }
    }
}

void PackMirror::_saveState()
{
    // Names are stored as UTF-8 under the keys that _readState() looks for; the two methods must
    // change together.
    Json archives = Json::object();
    for (const auto &[name, check] : _state->archives)
        archives[name.toStdString()] = checkJson(check);
    Json media = Json::object();
    for (const auto &[path, check] : _state->media)
        media[path.toStdString()] = checkJson(check);
    // Started explicitly as an array, so that an empty set is written as [] and not as null.
    Json archiveParts = Json::array();
    for (const QString &name : _state->archiveParts)
        archiveParts.push_back(name.toStdString());
    Json mediaParts = Json::array();
    for (const QString &path : _state->mediaParts)
        mediaParts.push_back(path.toStdString());
    const Json document = {{"archives", archives},
                           {"media", media},
                           {"archive_parts", archiveParts},
                           {"media_parts", mediaParts}};
    // Replacing the file in one step means an interruption leaves either the previous record or
    // the new one, never half of one.
    writeAtomically(_layout->upload.get(), QLatin1String(kStateName),
                    _layout->uploadPath + u'/' + QLatin1String(kStateName),
                    QByteArray::fromStdString(document.dump(1)) + '\n');
}

// Decides whether the file in the mirror can stay: returns its check when the digest matches, and
// std::nullopt when it is missing or differs, which tells the caller to fetch it. A link or
// another kind of entry throws instead.
QCoro::Task<std::optional<PackMirror::FileCheck>>
PackMirror::_check(int folder, QString name, QString path, QString sha256, std::optional<FileCheck> known)
{
    const QByteArray bytes = encoded(name);
    const std::optional<struct stat> info = statAt(folder, bytes, path);
    if (!info)
        co_return std::nullopt;
    if (S_ISLNK(info->st_mode))
        refuseLink(_layout->root, path);
    if (!S_ISREG(info->st_mode))
        refuseKind(_layout->root, path, "regular file");
    // In quick mode an unchanged size and time stand in for reading the file. The recorded digest
    // must still equal the wanted one: if the record says A and the manifest now names B, the
    // answer is std::nullopt without any hashing.
    if (_quick && known && known->size == qint64(info->st_size) && known->modified == modifiedOf(*info))
        co_return known->sha256 == sha256 ? known : std::nullopt;

    // Read whole: only what was hashed is recorded, with the size and time it had then.
    auto result = std::make_shared<FileCheck>();
    // The work gets its own duplicate of the folder descriptor, so it does not depend on how long
    // the caller keeps the folder open.
    auto folderCopy = std::make_shared<UniqueFd>(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (folderCopy->get() < 0)
        throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
    std::function<void()> work = [result, folderCopy, bytes, path] {
        UniqueFd file(
            ::openat(folderCopy->get(), bytes.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (file.get() < 0 || ::fstat(file.get(), &opened) != 0)
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
        // The name may have been given to something else since statAt(), so the kind is checked
        // again on the open file.
        if (!S_ISREG(opened.st_mode))
            throw PackRefusedError(QStringLiteral("Refusing to read %1: it is not a regular file").arg(path));
        packfiles::Sha256 hash;
        result->size = packfiles::hashFileBytes(file.get(), path, hash);
        // This time was taken before the first byte was read. A write during the hashing that
        // moves the file's time on makes the next quick check miss the record and read the file
        // again.
        result->modified = modifiedOf(opened);
        result->sha256 = hash.finish();
    };
    co_await runInBackground(std::move(work), kHashTimeLimit);
    // The comparison counts letter case; mirrorPacks() passes the manifest's digest in lower case.
    if (result->sha256 != sha256)
        co_return std::nullopt;
    co_return *result;
}

// Downloads into a part file beside the target and renames it into place once digest and size
// agree, so the target name does not hold a partial copy. The caller lists the part in the record
// beforehand and removes it from there on success.
QCoro::Task<PackMirror::FileCheck> PackMirror::_fetchInto(int folder, QString name, QString path, QUrl source,
                                                          QString sha256, qint64 sizeHint, QString what,
                                                          QString progressId, AssetPackProgress onProgress)
{
    // Everything before the last slash: "/m/a/b.mp4" gives "/m/a".
    const QString folderPath = path.section(u'/', 0, -2);
    const QString partName = partNameOf(name);
    PackDownloader downloader(*_client, _manager.archiveTimeLimit());
    DownloadRequest request;
    request.url = source;
    request.partPath = folderPath + u'/' + partName;
    request.partFolder = folder;
    request.partName = partName;
    request.sha256 = sha256;
    request.sizeHint = sizeHint;
    request.what = what;
    request.minProgressBytes = AssetPackManager::kMinProgressBytes;
    if (source.isLocalFile()) {
        // From a folder server: a link there may not make a file elsewhere into content.
        const QString manifestPath = _manager.manifestUrl().toLocalFile();
        // If the manifest lies at its usual place below a folder, that whole folder is the root
        // the source must stay within; otherwise it is just the folder holding the manifest. The
        // size comparison keeps the root from becoming empty.
        const QString suffix = QString::fromLatin1(AssetPackManager::kManifestPath);
        request.sourceRoot = manifestPath.endsWith(suffix) && manifestPath.size() > suffix.size()
                                 ? manifestPath.chopped(suffix.size())
                                 : QFileInfo(manifestPath).absolutePath();
    }
    const QString downloading = QString::fromUtf8(packtext::kDownloading) + u'\n';
    // Capped at 0.95 because the flush and rename still follow; the callers report 1.0 themselves.
    // 50 of 200 bytes give 0.25, 200 of 200 give 0.95, and an unknown total gives 0.
    DownloadProgress progress = [&](qint64 received, qint64 total) {
        if (onProgress)
            onProgress(progressId, std::clamp(total > 0 ? double(received) / double(total) : 0.0, 0.0, 0.95),
                       downloading + AssetPackManager::formatBytes(received) + QStringLiteral(" / ") +
                           AssetPackManager::formatBytes(total));
    };
    const DownloadResult download = co_await downloader.download(request, progress);
    // The target has not been touched at this point, so a copy that was there before remains.
    if (!download.matches)
        throw AssetPackException(QString::fromUtf8(packtext::kDigestMismatch),
                                 QStringLiteral("%1 from %2 has the SHA-256 digest %3, the manifest names %4")
                                     .arg(what, addressForDisplay(source), download.sha256, sha256));

    // The checked bytes take the place of whatever was there (bit rot included).
    const QByteArray target = encoded(name);
    // Looked at again because the download may have taken long and the entry may have changed
    // since _check().
    if (const auto info = statAt(folder, target, path); info && !S_ISREG(info->st_mode)) {
        if (S_ISLNK(info->st_mode))
            refuseLink(_layout->root, path);
        refuseKind(_layout->root, path, "regular file");
    }
    UniqueFd part(::openat(folder, encoded(partName).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (part.get() < 0 || ::fstat(part.get(), &info) != 0)
        throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(request.partPath, describeErrno(errno)));
    // The digest was computed by the downloader, so the size is compared to catch a part file that
    // was changed after that.
    if (qint64(info.st_size) != download.size)
        throw PackFileError(QStringLiteral("%1 changed while it was being written").arg(request.partPath));
    // The bytes reach the disk before the name does, as in writeAtomically().
    if (::fsync(part.get()) != 0)
        throw PackFileError(
            QStringLiteral("Cannot flush %1 to disk: %2").arg(request.partPath, describeErrno(errno)));
    if (::renameat(folder, encoded(partName).constData(), folder, target.constData()) != 0)
        throw PackFileError(
            QStringLiteral("Cannot move %1 to %2: %3").arg(request.partPath, path, describeErrno(errno)));
    // The part file itself is gone after the rename; this clears what the downloader kept beside
    // it.
    removePartAt(folder, name, folderPath);
    flushFolder(folder, folderPath);
    // The time was read before the rename, which does not alter a file's modification time, so a
    // later quick check finds the same value.
    co_return FileCheck{download.size, modifiedOf(info), download.sha256};
}

namespace {

// The archive's file name of each pack to mirror. Unsigned, each archive is named
// ID-VERSION.zip: with versions never negative, the part after the last "-" is the
// version, so two packs never share a name. Either way no two may differ only in letter
// case, as one file on a USB stick.
QHash<QString, QString> archiveNamesOf(const AssetPackManifest &manifest, const QStringList &selected,
                                       bool isSigned)
{
    // Maps the case-folded archive name to the pack id, while archiveNames maps the id to the name
    // as it will be written.
    QHash<QString, QString> names;
    QHash<QString, QString> archiveNames;
    for (const QString &id : selected) {
        if (!AssetPackManager::isUsablePackId(id) || !isPlainName(id))
            throw PackRefusedError(
                QStringLiteral("Refusing the pack id \"%1\": it cannot name a file").arg(id));
        // The ids come from selectPacks(), which takes them from this same manifest, so find() has
        // a result to dereference.
        const AssetPack &pack = *manifest.find(id);
        // Unsigned, a pack "my-pack" of version 3 becomes "my-pack-3.zip", whatever its address
        // says.
        const QString archiveName = isSigned
                                        ? signedArchiveName(id, pack, manifest.baseUri())
                                        : id + u'-' + QString::number(pack.version) + QStringLiteral(".zip");
        // "Maps-1.zip" and "maps-1.zip" fold to the same key, and the second one is refused.
        const QString key = archiveName.toCaseFolded();
        if (names.contains(key))
            throw PackRefusedError(
                QStringLiteral("Refusing to mirror the packs %1 and %2: their archives %3 and %4 "
                               "would be one file where letter case does not count")
                    .arg(names[key], id, archiveNames.value(names[key]), archiveName));
        names.insert(key, id);
        archiveNames.insert(id, archiveName);
    }
    return archiveNames;
}

} // namespace

QCoro::Task<QList<MirroredPack>> PackMirror::mirrorPacks(QStringList packIds, AssetPackProgress onProgress)
{
    const AssetPackManager::ManifestFiles files = co_await _manager.fetchManifestFiles();
    const QByteArray &body = files.body;
    // A signed manifest is copied byte for byte with its signature: its archives then lie
    // beside it under the names its addresses give, where the app looks for them first.
    const bool isSigned = files.signature && !files.signature->trimmed().isEmpty();
    Json document = Json::parse(body.constData(), body.constData() + body.size());
    const AssetPackManifest manifest = AssetPackManifest::fromJson(document, _manager.manifestUrl());
    const QStringList selected = selectPacks(manifest, packIds);
    const QHash<QString, QString> archiveNames = archiveNamesOf(manifest, selected, isSigned);
    _signedIndexSha256.reset();
    if (isSigned && manifest.mediaIndex())
        _signedIndexSha256 = manifest.mediaIndex()->sha256.toLower();

    const int upload = _layout->upload.get();
    const QString &uploadPath = _layout->uploadPath;
    QList<MirroredPack> mirrored;
    Json packs = Json::object();
    for (const QString &id : selected) {
        const AssetPack pack = *manifest.find(id);
        const QString expected = pack.sha256.toLower();
        MirroredPack result{id, pack.version, archiveNames.value(id), false};
        const QString targetPath = uploadPath + u'/' + result.archiveName;
        std::optional<FileCheck> known;
        if (const auto it = _state->archives.find(result.archiveName); it != _state->archives.end())
            known = it->second;
        std::optional<FileCheck> check =
            co_await _check(upload, result.archiveName, targetPath, expected, known);
        if (check) {
            _state->archives[result.archiveName] = *check;
        } else {
            const QUrl source = manifest.baseUri().resolved(QUrl(pack.url));
            if (!_manager.isAllowedArchiveAddress(source))
                throw PackRefusedError(QStringLiteral("Refusing to download the pack %1 from %2: %3")
                                           .arg(id, addressForDisplay(source), allowedServersText()));
            _state->archives.erase(result.archiveName);
            _state->archiveParts.insert(result.archiveName);
            _saveState();
            check = co_await _fetchInto(upload, result.archiveName, targetPath, source, expected, pack.size,
                                        QStringLiteral("the pack %1").arg(id), id, onProgress);
            _state->archiveParts.erase(result.archiveName);
            _state->archives[result.archiveName] = *check;
            _saveState();
            result.fetched = true;
        }
        if (onProgress)
            onProgress(id, 1.0, QString::fromUtf8(packtext::kReady));

        Json record = document["packs"][id.toStdString()];
        record["url"] = result.archiveName.toStdString();
        record["size"] = check->size;
        packs[id.toStdString()] = std::move(record);
        mirrored.append(result);
    }

    // The manifest last: until it is replaced, the previous one and its archives stand.
    if (isSigned) {
        const QString signatureName = QLatin1String(kManifestName) + QLatin1String(kSignatureFileSuffix);
        writeAtomically(upload, signatureName, uploadPath + u'/' + signatureName, *files.signature);
        writeAtomically(upload, QLatin1String(kManifestName),
                        uploadPath + u'/' + QLatin1String(kManifestName), body);
    } else {
        document["packs"] = std::move(packs);
        writeAtomically(upload, QLatin1String(kManifestName),
                        uploadPath + u'/' + QLatin1String(kManifestName),
                        QByteArray::fromStdString(document.dump(2)) + '\n');
    }

    _pruneArchives(mirrored);
    co_return mirrored;
}

void PackMirror::_pruneArchives(const QList<MirroredPack> &mirrored)
{
    const int upload = _layout->upload.get();
    const QString &uploadPath = _layout->uploadPath;
    // What earlier runs wrote for packs the manifest no longer lists, and unfinished
    // copies; nothing else.
    QSet<QString> keep;
    // What counts is this run's selection. If a pack goes from version 2 to 3, its archive for
    // version 2 is deleted, and so is the recorded archive of a pack left out of packIds.
    for (const MirroredPack &pack : mirrored)
        keep.insert(pack.archiveName);
    for (auto it = _state->archives.begin(); it != _state->archives.end();) {
        if (keep.contains(it->first)) {
            ++it;
            continue;
        }
        removeAt(upload, encoded(it->first), uploadPath + u'/' + it->first);
        // erase() returns the following entry, so the iterator is advanced by hand only where an
        // entry is kept.
        it = _state->archives.erase(it);
    }
    // Finished downloads have already left this set, and a failed one ends mirrorPacks() before it
    // gets here, so what remains comes from earlier runs.
    for (const QString &name : _state->archiveParts)
        removePartAt(upload, name, uploadPath);
    _state->archiveParts.clear();
    // The deletions are flushed before the record forgets the files. In the other order a power
    // loss could bring back files that no record names.
    flushFolder(upload, uploadPath);
    _saveState();
}

namespace {

// The folder that holds a media file, opened (and created) part by part below the media
// folder, never through a link; std::nullopt for a folder that is missing when not
// created.
std::optional<UniqueFd> openMediaFolder(int media, const QString &mediaPath, const QString &path, bool create,
                                        const QString &root)
{
    // A duplicate, so the result can be closed without closing the layout's media folder. A file
    // directly in the media folder gets this duplicate itself.
    UniqueFd folder(::fcntl(media, F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0)
        throw PackFileError(
            QStringLiteral("Cannot open the folder %1: %2").arg(mediaPath, describeErrno(errno)));
    QString reached = mediaPath;
    const QStringList segments = path.split(u'/');
    // The last segment is the file's name and is not opened: for "a/b/c.mp4" the loop opens a and
    // then a/b.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        reached += u'/' + segments[i];
        UniqueFd next = openFolderAt(folder.get(), segments[i], reached, create, root);
        if (next.get() < 0)
            return std::nullopt;
        folder = std::move(next);
    }
    return folder;
}

} // namespace

QCoro::Task<MediaMirrorOutcome> PackMirror::mirrorMedia(AssetPackProgress onProgress)
{
    if (!_media || _layout->media.get() < 0)
        throw std::logic_error("the mirror was opened without media");
    MediaMirrorOutcome outcome;
    // The media folder lies beside the upload folder of the manifest.
    outcome.indexUrl =
        _manager.manifestUrl().resolved(QUrl(QStringLiteral("../media/%1").arg(kMediaIndexName)));
    const std::optional<QByteArray> body = co_await _fetchMediaIndex(outcome.indexUrl);
    if (!body)
        co_return outcome;
    outcome.indexFound = true;
    if (_signedIndexSha256) {
        packfiles::Sha256 hash;
        hash.add(body->constData(), body->size());
        if (hash.finish() != *_signedIndexSha256)
            throw PackRefusedError(
                QStringLiteral("The media index %1 does not have the SHA-256 digest that the "
                               "signed manifest names for it; no media were copied")
                    .arg(outcome.indexUrl.toString()));
    }
    const QList<MediaFile> files = parseMediaIndex(*body);

    const int media = _layout->media.get();
    const QString &mediaPath = _layout->mediaPath;
    QList<MediaFile> present;
    for (const MediaFile &file : files) {
        const QString path = mediaPath + u'/' + file.path;
        const QString name = file.path.section(u'/', -1);
        try {
            const std::optional<UniqueFd> folder =
                openMediaFolder(media, mediaPath, file.path, true, _layout->root);
            std::optional<FileCheck> known;
            if (const auto it = _state->media.find(file.path); it != _state->media.end())
                known = it->second;
            std::optional<FileCheck> check = co_await _check(folder->get(), name, path, file.sha256, known);
            const bool fetched = !check;
            if (!check) {
                const QUrl source = outcome.indexUrl.resolved(mediaReference(file.path));
                _state->media.erase(file.path);
                _state->mediaParts.insert(file.path);
                _saveState();
                check = co_await _fetchInto(folder->get(), name, path, source, file.sha256, file.size,
                                            QStringLiteral("the media file %1").arg(file.path),
                                            QStringLiteral("media/") + file.path, onProgress);
                _state->mediaParts.erase(file.path);
                _saveState();
            }
            _state->media[file.path] = *check;
            present.append(file);
            outcome.files.append({file.path, fetched});
        } catch (const PackRefusedError &) {
            throw; // a link or a stranger in the layout: nothing more is written
        } catch (...) {
            outcome.failures.append({file.path, std::current_exception()});
        }
        if (onProgress)
            onProgress(QStringLiteral("media/") + file.path, 1.0, QString::fromUtf8(packtext::kReady));
    }

    // The index lists what is here, each file checked; an index that the manifest signs
    // is kept as it is, as only its own bytes verify (a file missing here is then fetched
    // from the next source, or fails alone).
    writeAtomically(media, QLatin1String(kMediaIndexName), mediaPath + u'/' + QLatin1String(kMediaIndexName),
                    _signedIndexSha256 ? *body : mediaIndexDocument(present));

    _pruneMedia(files, outcome);
    co_return outcome;
}

// Returns std::nullopt only when the source has no index, that is for a missing local file or
// status 404 or 410. Other failures throw, so a server error such as 500 is not mistaken for a
// source without media.
QCoro::Task<std::optional<QByteArray>> PackMirror::_fetchMediaIndex(QUrl indexUrl)
{
    std::optional<QByteArray> body;
    if (indexUrl.isLocalFile()) {
        body = co_await readLocalIndex(indexUrl.toLocalFile());
    } else {
        if (!isAllowedServerAddress(indexUrl))
            throw PackRefusedError(QStringLiteral("Refusing the media index address %1: %2")
                                       .arg(addressForDisplay(indexUrl), allowedServersText()));
        const HttpResponse response = co_await _client->get(indexUrl, kIndexTimeLimit, kMaxMediaIndexBytes);
        // The client's redirect rule is the one meant for archives, so the address that finally
        // answered is checked against the rule for servers here.
        if (!isAllowedServerAddress(response.url))
            throw PackRefusedError(
                QStringLiteral("Refusing the media index from %1: redirected off the allowed "
                               "servers")
                    .arg(response.url.toString()));
        constexpr int kNotFound = 404;
        constexpr int kGone = 410;
        if (response.status >= 200 && response.status <= 299)
            body = response.body;
        else if (response.status != kNotFound && response.status != kGone)
            throw HttpError(QStringLiteral("the media index request %1 was answered with status %2")
                                .arg(indexUrl.toString())
                                .arg(response.status));
    }
    co_return body;
}

void PackMirror::_pruneMedia(const QList<MediaFile> &files, const MediaMirrorOutcome &outcome)
{
    const int media = _layout->media.get();
    const QString &mediaPath = _layout->mediaPath;
    // Media that earlier runs wrote and the index no longer lists, and unfinished copies.
    QSet<QString> listed;
    // Built from the index as fetched, including files whose copy failed.
    for (const MediaFile &file : files)
        listed.insert(file.path);
    for (auto it = _state->media.begin(); it != _state->media.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        // Opened without creating: if the folder is gone, so is the file, and only the record's
        // entry is dropped. Folders that become empty are left in place.
        if (const auto folder = openMediaFolder(media, mediaPath, it->first, false, _layout->root))
            removeAt(folder->get(), encoded(it->first.section(u'/', -1)), mediaPath + u'/' + it->first);
        it = _state->media.erase(it);
    }
    // Parts of downloads that failed in this run stay, both on disk and in the record. Others,
    // such as the part of a file no longer in the index, are deleted.
    for (auto it = _state->mediaParts.begin(); it != _state->mediaParts.end();) {
        const bool failedNow = std::any_of(outcome.failures.begin(), outcome.failures.end(),
                                           [&](const auto &failure) { return failure.first == *it; });
        if (failedNow) { // continued by the next run
            ++it;
            continue;
        }
        if (const auto folder = openMediaFolder(media, mediaPath, *it, false, _layout->root)) {
            // The folder's path is needed only for messages; the deletion itself goes through the
            // descriptor.
            const QString folderPath = (mediaPath + u'/' + *it).section(u'/', 0, -2);
            removePartAt(folder->get(), it->section(u'/', -1), folderPath);
        }
        it = _state->mediaParts.erase(it);
    }
    _saveState();
}

} // namespace brimble
