/*
 * Turns a pack's folder tree into a sorted list of records, stores that list with the pack's
 * details as JSON, and compares a stored list with a fresh scan. scanTree opens the top folder and
 * hands its descriptor to Scanner, which walks down by descriptor and collects records that
 * scanTree then sorts. writeFile and readFile move a PackIndex to and from disk through toJson and
 * fromJson, which must agree on member names and kind words. compare works on two record lists
 * alone and touches no files. Failures of the file system surface as PackFileError, malformed
 * index content as PackIndexError.
 */
#include "PackIndex.h"

#include "AssetPackException.h"
#include "PackFiles.h"
#include "PackTree.h"
#include "base/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;
using packfiles::detail::describeErrno;
using packfiles::detail::UniqueFd;

// Our own documents are three levels deep; anything deeper is damage.
constexpr int kMaxJsonDepth = 8;

// These words are part of the index format. fromJson takes a word other than "file" or "link" as
// Kind::Other, so renaming one here would make existing indexes load with the wrong kind.
const char *kindName(PackFileRecord::Kind kind)
{
    switch (kind) {
    case PackFileRecord::Kind::File:
        return "file";
    case PackFileRecord::Kind::Link:
        return "link";
    case PackFileRecord::Kind::Other:
        return "other";
    }
    return "other";
}

// Hashes from the descriptor's current position, so pass a freshly opened one. The size comes from
// the bytes actually read, which keeps size and digest describing the same content.
QString sha256OfOpenFile(int fd, const QString &path, qint64 &size)
{
    packfiles::Sha256 hash;
    size = packfiles::hashFileBytes(fd, path, hash);
    return hash.finish();
}

// Gathers records across the recursive calls of scanFolder, in the order the folders list them. It
// keeps only a reference to the written files, so that map must outlive the scanner.
class Scanner {
public:
    Scanner(QString root, const WrittenFiles &written) : _root(std::move(root)), _written(written) {}

    // The folder descriptor stays the caller's. Each level keeps two descriptors open while its
    // subfolders are scanned, the folder and its duplicate, so a tree 128 levels deep needs about
    // 256 at once.
    void scanFolder(int folder, const QString &relative, int depth)
    {
        // The pack's own folder counts as depth 1, so 128 levels pass and a folder at level 129
        // throws.
        if (depth > packindex::kMaxDepth)
            throw PackFileError(QStringLiteral("%1 is nested too deeply").arg(pathOf(relative)));
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // leaves the original usable for the fstatat, openat and readlinkat calls below.
        const int listFd = ::dup(folder);
        if (listFd < 0)
            throw PackFileError(
                QStringLiteral("Cannot read the folder %1: %2").arg(pathOf(relative), describeErrno(errno)));
        std::unique_ptr<DIR, int (*)(DIR *)> listing(::fdopendir(listFd), ::closedir);
        if (!listing) {
            ::close(listFd);
            throw PackFileError(
                QStringLiteral("Cannot read the folder %1: %2").arg(pathOf(relative), describeErrno(errno)));
        }
        while (const dirent *entry = ::readdir(listing.get())) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            // Checked before the next entry is looked at: with 1,000,000 records held, one more
            // entry of whatever type ends the scan. Folders passed on the way add nothing to the
            // count.
            if (qsizetype(records.size()) >= packindex::kMaxEntries)
                throw PackFileError(
                    QStringLiteral("%1 holds more than %2 entries").arg(_root).arg(packindex::kMaxEntries));
            const QString childPath = relative + u'/' + QFile::decodeName(name);
            struct stat info;
            // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target, and the link
            // branch below would never be reached.
            if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                throw PackFileError(
                    QStringLiteral("Cannot read %1: %2").arg(pathOf(childPath), describeErrno(errno)));
            PackFileRecord record;
            record.path = childPath;
            if (S_ISDIR(info.st_mode)) {
                // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a
                // link or a file after fstatat, so the walk cannot leave the tree that way.
                UniqueFd child(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.get() < 0)
                    throw PackFileError(
                        QStringLiteral("Cannot open %1: %2").arg(pathOf(childPath), describeErrno(errno)));
                scanFolder(child.get(), childPath, depth + 1);
                // A folder gets no record of its own and shows only in the paths of what lies in
                // it, so an empty folder leaves no trace in the index.
                continue;
            }
            if (S_ISREG(info.st_mode)) {
                record.kind = PackFileRecord::Kind::File;
                digestFile(folder, name, info, record);
            } else if (S_ISLNK(info.st_mode)) {
                // Some file systems report size 0 for a link, hence the fallback of 4096.
                // readlinkat adds no terminator and returns the length, so the buffer is cut to
                // it: a 7-byte target gets 8 bytes of room and is resized to 7.
                std::string target(size_t(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
                const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
                if (length < 0)
                    throw PackFileError(
                        QStringLiteral("Cannot read %1: %2").arg(pathOf(childPath), describeErrno(errno)));
                target.resize(size_t(length));
                record.kind = PackFileRecord::Kind::Link;
                record.linkTarget = QFile::decodeName(QByteArray::fromStdString(target));
            } else {
                record.kind = PackFileRecord::Kind::Other;
            }
            records.push_back(std::move(record));
        }
    }

    QString pathOf(const QString &relative) const { return _root + u'/' + relative; }

    std::vector<PackFileRecord> records;

private:
    // The size and digest of a regular file: as it was written when the unpacking
    // recorded this very file, else read from disk.
    void digestFile(int folder, const char *name, const struct stat &info, PackFileRecord &record) const
    {
        // The path alone is not enough: a file that was replaced since it was written normally has
        // another inode, and one that grew or shrank has another size. Both are then read from
        // disk.
        const auto known = _written.constFind(record.path);
        if (known != _written.cend() && known->inode == quint64(info.st_ino) &&
            known->size == qint64(info.st_size)) {
            record.size = known->size;
            record.sha256 = known->sha256;
            return;
        }
        // Non-blocking: a file swapped for a pipe between the two calls never hangs the scan.
        UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0)
            throw PackFileError(
                QStringLiteral("Cannot open %1: %2").arg(pathOf(record.path), describeErrno(errno)));
        record.sha256 = sha256OfOpenFile(file.get(), pathOf(record.path), record.size);
    }

    QString _root;
    const WrittenFiles &_written;
};

QString requiredText(const Json &object, const char *member)
{
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string())
        throw PackIndexError(QStringLiteral("the index has no text \"%1\"").arg(QLatin1String(member)));
    return QString::fromStdString(it->get<std::string>());
}

// Accepts only numbers written as integers; 3.0 parses as floating point and is refused like a
// missing member.
qint64 requiredNumber(const Json &object, const char *member)
{
    const auto it = object.find(member);
    if (it == object.end() || !it->is_number_integer())
        throw PackIndexError(QStringLiteral("the index has no number \"%1\"").arg(QLatin1String(member)));
    return it->get<qint64>();
}

} // namespace

QByteArray PackIndex::toJson() const
{
    // An explicit array, because an empty list would otherwise be written as null, which fromJson
    // rejects for "files".
    Json files = Json::array();
    for (const PackFileRecord &record : this->files) {
        Json item = {{"path", record.path.toStdString()}, {"kind", kindName(record.kind)}};
        if (record.kind == PackFileRecord::Kind::File) {
            item["size"] = record.size;
            item["sha256"] = record.sha256.toStdString();
        } else if (record.kind == PackFileRecord::Kind::Link) {
            item["target"] = record.linkTarget.toStdString();
        }
        files.push_back(std::move(item));
    }
    Json dependencies = Json::array();
    for (const QString &dependency : this->dependencies)
        dependencies.push_back(dependency.toStdString());
    // ordered_json keeps the order of insertion, so the pack's details come ahead of the long file
    // list in the text.
    Json document = {{"pack", packId.toStdString()},
                     {"version", version},
                     {"archive_sha256", archiveSha256.toStdString()},
                     {"dependencies", std::move(dependencies)}};
    // Left out when empty; fromJson leaves the field empty when the member is absent, so the value
    // survives the round trip.
    if (!source.isEmpty())
        document["source"] = source.toStdString();
    document["files"] = std::move(files);
    return QByteArray::fromStdString(document.dump(1)) + '\n';
}

PackIndex PackIndex::fromJson(const QByteArray &bytes)
{
    Json document;
    try {
        // The callback runs during parsing, so excessive nesting stops the parse early. Its
        // PackIndexError is not a Json::exception and passes the catch below with its own message.
        document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(),
                               [](int depth, Json::parse_event_t, Json &) {
                                   if (depth > kMaxJsonDepth)
                                       throw PackIndexError(QStringLiteral("the index is nested too deeply"));
                                   return true;
                               });
    } catch (const Json::exception &e) {
        throw PackIndexError(QStringLiteral("the index is not JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!document.is_object())
        throw PackIndexError(QStringLiteral("the index is not a JSON object"));
    PackIndex index;
    index.packId = requiredText(document, "pack");
    index.version = requiredNumber(document, "version");
    index.archiveSha256 = requiredText(document, "archive_sha256");
    // Dependencies and source are read leniently: a missing or wrongly typed member leaves the
    // field empty, and a dependency that is not text is skipped. The file list, in contrast, is
    // required.
    const auto dependencies = document.find("dependencies");
    if (dependencies != document.end() && dependencies->is_array()) {
        for (const Json &dependency : *dependencies) {
            if (dependency.is_string())
                index.dependencies.append(QString::fromStdString(dependency.get<std::string>()));
        }
    }
    const auto source = document.find("source");
    if (source != document.end() && source->is_string())
        index.source = QString::fromStdString(source->get<std::string>());
    const auto files = document.find("files");
    if (files == document.end() || !files->is_array())
        throw PackIndexError(QStringLiteral("the index has no file list"));
    for (const Json &item : *files) {
        if (!item.is_object())
            throw PackIndexError(QStringLiteral("the index's file list holds a non-object"));
        PackFileRecord record;
        record.path = requiredText(item, "path");
        const QString kind = requiredText(item, "kind");
        if (kind == u"file") {
            record.kind = PackFileRecord::Kind::File;
            record.size = requiredNumber(item, "size");
            record.sha256 = requiredText(item, "sha256");
        } else if (kind == u"link") {
            record.kind = PackFileRecord::Kind::Link;
            record.linkTarget = requiredText(item, "target");
        } else {
            // An unknown kind is kept as Other, without size or digest. If a regular file or link
            // lies at that path, compare reports it as changed.
            record.kind = PackFileRecord::Kind::Other;
        }
        index.files.push_back(std::move(record));
    }
    // Sorted here whatever order the document had, since compare takes the order of its missing
    // and changed lists from the recorded files.
    std::sort(index.files.begin(), index.files.end(),
              [](const PackFileRecord &a, const PackFileRecord &b) { return a.path < b.path; });
    return index;
}

namespace packindex {

// Passing packId as the starting relative path puts it at the front of each record: root "/c" and
// pack "songs" give "songs/sub/a.txt". A link in place of the pack's folder is not followed and
// throws.
std::vector<PackFileRecord> scanTree(const QString &root, const QString &packId, const WrittenFiles &written)
{
    Scanner scanner(root, written);
    const QString top = root + u'/' + packId;
    UniqueFd folder(
        ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        // A pack folder that does not exist is an empty tree, not a failure; compare then lists
        // every recorded path as missing.
        if (errno == ENOENT)
            return {};
        throw PackFileError(QStringLiteral("Cannot open %1: %2").arg(top, describeErrno(errno)));
    }
    scanner.scanFolder(folder.get(), packId, 1);
    // readdir promises no order, so the records are sorted before they are handed out.
    std::sort(scanner.records.begin(), scanner.records.end(),
              [](const PackFileRecord &a, const PackFileRecord &b) { return a.path < b.path; });
    return std::move(scanner.records);
}

// Takes each recorded path off the map of found ones, so what remains at the end was added.
// Recorded a, b, c against found a, a different b, and d gives missing c, changed b, added d.
PackDamage compare(const std::vector<PackFileRecord> &recorded, const std::vector<PackFileRecord> &found)
{
    // The map points into found, which must stay unmodified during the comparison. Its key order
    // also sorts the added list.
    std::map<QString, const PackFileRecord *> onDisk;
    for (const PackFileRecord &record : found)
        onDisk.emplace(record.path, &record);
    PackDamage damage;
    for (const PackFileRecord &record : recorded) {
        const auto it = onDisk.find(record.path);
        if (it == onDisk.end()) {
            damage.missing.append(record.path);
            continue;
        }
        // Equality covers kind, size, digest and link target, so a file replaced by a link of the
        // same name counts as changed.
        if (!(*it->second == record))
            damage.changed.append(record.path);
        onDisk.erase(it);
    }
    for (const auto &[path, record] : onDisk)
        damage.added.append(path);
    return damage;
}

PackIndex readFile(const QString &path)
{
    QByteArray bytes;
    try {
        bytes = readRegularFile(path, kMaxIndexFileBytes);
    } catch (const RegularFileError &e) {
        // A file over the size limit is treated as a malformed index, while other read failures, a
        // missing file among them, are file-system errors. Callers can tell the two apart by
        // exception type.
        if (e.error() == EFBIG)
            throw PackIndexError(QString::fromStdString(e.what()));
        throw PackFileError(QString::fromStdString(e.what()));
    }
    return PackIndex::fromJson(bytes);
}

void writeFile(const QString &path, const PackIndex &index)
{
    // QSaveFile writes to a temporary file and puts it in place only on commit. When a step fails
    // before that, the exception leaves the previous index as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = index.toJson();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace packindex

} // namespace brimble
