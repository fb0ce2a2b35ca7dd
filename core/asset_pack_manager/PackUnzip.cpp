#include "PackUnzip.h"

#include "AssetPackException.h"
#include "PackTree.h"
#include "base/Async.h"

#include <QFile>
#include <QStringDecoder>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using packfiles::detail::Components;
using packfiles::detail::describeErrno;
using packfiles::detail::Tree;
using packfiles::detail::UniqueFd;

constexpr size_t kCopyBlock = 256 * 1024;
constexpr qint64 kYieldEveryBytes = 8 * 1024 * 1024;
constexpr int kYieldEveryEntries = 64;
// Link targets are short paths; anything longer is not a link we would create.
constexpr qint64 kMaxLinkTarget = 4096;

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

struct EntryCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

QString describeZipError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

class Unpacker {
public:
    Unpacker(zip_t *archive, QString archivePath, QString destination)
        : _archive(archive), _archivePath(std::move(archivePath)), _tree(std::move(destination)),
          _block(kCopyBlock)
    {
    }

    QCoro::Task<> run()
    {
        const zip_int64_t count = zip_get_num_entries(_archive, 0);
        for (zip_int64_t index = 0; index < count; ++index) {
            co_await unpackEntry(zip_uint64_t(index));
            if (++_entriesSinceYield >= kYieldEveryEntries)
                co_await yield();
        }
        removeLinksLeadingOut({});
    }

private:
    QCoro::Task<> yield()
    {
        _entriesSinceYield = 0;
        _bytesSinceYield = 0;
        co_await delay(std::chrono::milliseconds(0));
    }

    QString entryLabel(const QByteArray &name) const
    {
        return QStringLiteral("%1 in %2").arg(QString::fromUtf8(name), _archivePath);
    }

    QCoro::Task<> unpackEntry(zip_uint64_t index)
    {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(_archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            throw PackArchiveError(QStringLiteral("Cannot read entry %1 of %2: %3")
                                       .arg(index)
                                       .arg(_archivePath, QString::fromUtf8(zip_strerror(_archive))));
        const QByteArray rawName(stat.name);
        if (rawName.isEmpty() || rawName.endsWith('/') || rawName.endsWith('\\'))
            co_return; // folders come into being with the files written into them
        if (!isUtf8(rawName))
            co_return;
        QByteArray name = rawName;
        name.replace('\\', '/');
        if (name.startsWith('/'))
            co_return;
        auto components =
            packfiles::detail::normaliseLexically(packfiles::detail::splitPath(name.toStdString()));
        if (!components || components->empty())
            co_return;
        const std::string leaf = components->back();
        components->pop_back();
        const auto folder = _tree.resolve({}, packfiles::detail::joinComponents(*components));
        if (!folder)
            co_return;

        checkReadable(stat, rawName);
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(_archive, index, 0));
        if (!entry)
            throw PackArchiveError(QStringLiteral("Cannot unpack %1: %2")
                                       .arg(entryLabel(rawName), QString::fromUtf8(zip_strerror(_archive))));
        if (isLink(index))
            createLink(entry.get(), *folder, leaf, stat, rawName);
        else
            co_await writeFile(std::move(entry), *folder, leaf, rawName,
                               (stat.valid & ZIP_STAT_SIZE) ? qint64(stat.size) : 0);
    }

    void checkReadable(const zip_stat_t &stat, const QByteArray &name) const
    {
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            throw PackArchiveError(
                QStringLiteral("Cannot unpack %1: the entry is encrypted").arg(entryLabel(name)));
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0))
            throw PackArchiveError(QStringLiteral("Cannot unpack %1: unsupported compression method %2")
                                       .arg(entryLabel(name))
                                       .arg(stat.comp_method));
    }

    bool isLink(zip_uint64_t index) const
    {
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(_archive, index, 0, &system, &attributes) != 0)
            return false;
        return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }

    // Makes room for a new entry of that name: an earlier file or link goes; a folder
    // cannot be replaced by a file.
    void clearName(int folderFd, const Components &folder, const std::string &leaf) const
    {
        struct stat info;
        if (::fstatat(folderFd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        Components path = folder;
        path.push_back(leaf);
        if (S_ISDIR(info.st_mode))
            throw PackFileError(QStringLiteral("Cannot write %1: a folder of that name is in the way")
                                    .arg(_tree.pathOf(path)));
        if (::unlinkat(folderFd, leaf.c_str(), 0) != 0)
            throw PackFileError(
                QStringLiteral("Cannot replace %1: %2").arg(_tree.pathOf(path), describeErrno(errno)));
    }

    // Reads the next block of an entry; 0 at its end.
    size_t readBlock(zip_file_t *entry, const QByteArray &name)
    {
        const zip_int64_t count = zip_fread(entry, _block.data(), _block.size());
        if (count < 0)
            throw PackArchiveError(QStringLiteral("Cannot unpack %1: %2")
                                       .arg(entryLabel(name), QString::fromUtf8(zip_file_strerror(entry))));
        return size_t(count);
    }

    void createLink(zip_file_t *entry, const Components &folder, const std::string &leaf,
                    const zip_stat_t &stat, const QByteArray &name)
    {
        if ((stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(kMaxLinkTarget))
            return;
        std::string target;
        while (const size_t count = readBlock(entry, name)) {
            target.append(reinterpret_cast<const char *>(_block.data()), count);
            if (target.size() > size_t(kMaxLinkTarget))
                return;
        }
        if (target.empty() || target.find('\0') != std::string::npos || !_tree.resolve(folder, target))
            return; // empty, absolute, or leading outside
        const UniqueFd folderFd = _tree.openDirectory(folder, true);
        clearName(folderFd.get(), folder, leaf);
        if (::symlinkat(target.c_str(), folderFd.get(), leaf.c_str()) != 0) {
            Components path = folder;
            path.push_back(leaf);
            throw PackFileError(QStringLiteral("Cannot create the link %1: %2")
                                    .arg(_tree.pathOf(path), describeErrno(errno)));
        }
    }

    // `declared`: the size the entry's header gives; producing more is an error, so that
    // the free-space check made from the headers holds.
    QCoro::Task<> writeFile(std::unique_ptr<zip_file_t, EntryCloser> entry, Components folder,
                            std::string leaf, QByteArray name, qint64 declared)
    {
        const UniqueFd folderFd = _tree.openDirectory(folder, true);
        clearName(folderFd.get(), folder, leaf);
        Components path = folder;
        path.push_back(leaf);
        const QString filePath = _tree.pathOf(path);
        // O_EXCL with O_NOFOLLOW: the name was just cleared, so this creates a new
        // file and can never open one through a link.
        UniqueFd file(::openat(folderFd.get(), leaf.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0)
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(filePath, describeErrno(errno)));
        qint64 produced = 0;
        while (const size_t count = readBlock(entry.get(), name)) {
            produced += qint64(count);
            if (produced > declared)
                throw PackArchiveError(
                    QStringLiteral("Cannot unpack %1: it produces more than the %2 bytes its header declares")
                        .arg(entryLabel(name))
                        .arg(declared));
            const unsigned char *data = _block.data();
            size_t left = count;
            while (left > 0) {
                const ssize_t written = ::write(file.get(), data, left);
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    throw PackFileError(
                        QStringLiteral("Cannot write %1: %2").arg(filePath, describeErrno(errno)));
                }
                data += written;
                left -= size_t(written);
            }
            _bytesSinceYield += qint64(count);
            if (_bytesSinceYield >= kYieldEveryBytes)
                co_await yield();
        }
        const int closeResult = zip_fclose(entry.release());
        if (closeResult != 0)
            throw PackArchiveError(
                QStringLiteral("Cannot unpack %1: %2").arg(entryLabel(name), describeZipError(closeResult)));
#ifdef __linux__
        // Start writing the file back now; the flush before the swap then mostly waits
        // for work already under way.
        ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        if (!file.close())
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(filePath, describeErrno(errno)));
    }

    // A link may lead outside once later links exist (a -> b/.. followed by b -> .).
    void removeLinksLeadingOut(const Components &folder)
    {
        const UniqueFd folderFd = _tree.openDirectory(folder, false);
        const int listFd = ::dup(folderFd.get());
        std::unique_ptr<DIR, int (*)(DIR *)> listing(listFd >= 0 ? ::fdopendir(listFd) : nullptr, ::closedir);
        if (!listing) {
            if (listFd >= 0)
                ::close(listFd);
            throw PackFileError(QStringLiteral("Cannot read the folder %1: %2")
                                    .arg(_tree.pathOf(folder), describeErrno(errno)));
        }
        std::vector<std::string> folders;
        while (const dirent *item = ::readdir(listing.get())) {
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info;
            if (::fstatat(folderFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                folders.push_back(name);
            } else if (S_ISLNK(info.st_mode)) {
                Components path = folder;
                path.push_back(name);
                if (!_tree.resolve(folder, name)) {
                    if (::unlinkat(folderFd.get(), name.c_str(), 0) != 0)
                        throw PackFileError(QStringLiteral("Cannot remove the link %1: %2")
                                                .arg(_tree.pathOf(path), describeErrno(errno)));
                }
            }
        }
        for (const std::string &name : folders) {
            Components path = folder;
            path.push_back(name);
            removeLinksLeadingOut(path);
        }
    }

    zip_t *_archive;
    QString _archivePath;
    Tree _tree;
    std::vector<unsigned char> _block;
    qint64 _bytesSinceYield = 0;
    int _entriesSinceYield = 0;
};

std::unique_ptr<zip_t, ArchiveCloser> openArchive(const QString &archivePath)
{
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &code));
    if (!archive)
        throw PackArchiveError(
            QStringLiteral("Cannot read the archive %1: %2").arg(archivePath, describeZipError(code)));
    return archive;
}

} // namespace

ArchiveSummary summarizeArchive(const QString &archivePath)
{
    const auto archive = openArchive(archivePath);
    ArchiveSummary summary;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    summary.entries = count;
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(index), ZIP_FL_ENC_RAW, &stat) != 0)
            throw PackArchiveError(QStringLiteral("Cannot read entry %1 of %2: %3")
                                       .arg(index)
                                       .arg(archivePath, QString::fromUtf8(zip_strerror(archive.get()))));
        if (!(stat.valid & ZIP_STAT_SIZE))
            continue;
        // Saturates instead of overflowing: a sum this large is refused anyway.
        const zip_uint64_t room = zip_uint64_t(std::numeric_limits<qint64>::max() - summary.expandedBytes);
        summary.expandedBytes = stat.size >= room ? std::numeric_limits<qint64>::max()
                                                  : summary.expandedBytes + qint64(stat.size);
    }
    return summary;
}

QCoro::Task<> unpackArchive(QString archivePath, QString destination)
{
    const auto archive = openArchive(archivePath);
    Unpacker unpacker(archive.get(), archivePath, std::move(destination));
    co_await unpacker.run();
}

} // namespace brimble
