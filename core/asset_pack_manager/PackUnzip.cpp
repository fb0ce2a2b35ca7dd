#include "PackUnzip.h"

#include "AssetPackException.h"
#include "PackChecks.h"
#include "PackFiles.h"
#include "PackTree.h"
#include "base/Async.h"
#include "base/Background.h"

#include <QFile>
#include <QStringDecoder>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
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

constexpr size_t kCopyBlock = 128 * 1024;
constexpr size_t kInflateInput = 64 * 1024;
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

// Writes a block to the file whole.
void writeAll(int fd, const unsigned char *data, size_t size, const QString &filePath)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(filePath, describeErrno(errno)));
        }
        data += written;
        size -= size_t(written);
    }
}

// The inflater's state and its input block, made once per archive (about 150 KiB).
struct Inflater {
    inflate_state state;
    unsigned char input[kInflateInput];
};

// Reads one entry's bytes as they were before compression. Stored and deflated entries
// are read raw from the archive and deflated ones inflated with ISA-L, several times as
// fast as libzip's decoding through zlib; their CRC-32 is checked here at the end. Other
// methods are decoded by libzip, which checks the CRC itself.
class EntryReader {
public:
    EntryReader(zip_t *archive, zip_uint64_t index, const zip_stat_t &stat, Inflater &inflater, QString label)
        : _inflater(inflater), _label(std::move(label))
    {
        const bool known = (stat.valid & ZIP_STAT_COMP_METHOD) != 0;
        _mode = !known                               ? Mode::Decoded
                : stat.comp_method == ZIP_CM_STORE   ? Mode::Stored
                : stat.comp_method == ZIP_CM_DEFLATE ? Mode::Deflated
                                                     : Mode::Decoded;
        _expectedCrc = (stat.valid & ZIP_STAT_CRC) ? std::optional<quint32>(stat.crc) : std::nullopt;
        _file.reset(zip_fopen_index(archive, index, _mode == Mode::Decoded ? 0 : ZIP_FL_COMPRESSED));
        if (!_file)
            throw PackArchiveError(
                QStringLiteral("Cannot unpack %1: %2").arg(_label, QString::fromUtf8(zip_strerror(archive))));
        if (_mode == Mode::Deflated) {
            isal_inflate_init(&_inflater.state);
            _inflater.state.crc_flag = ISAL_GZIP_NO_HDR; // raw deflate, CRC-32 of the output
        }
    }

    // The next bytes into `out`; 0 at the entry's end.
    size_t read(unsigned char *out, size_t capacity)
    {
        if (_mode == Mode::Deflated)
            return inflateInto(out, capacity);
        const size_t count = readFile(out, capacity);
        if (_mode == Mode::Stored)
            _crc = crc32_gzip_refl(_crc, out, count);
        return count;
    }

    // Closes the entry once read to its end; throws when its data was damaged.
    void finish()
    {
        const int closeResult = zip_fclose(_file.release());
        if (closeResult != 0)
            throw damaged(describeZipError(closeResult));
        const quint32 crc = _mode == Mode::Deflated ? _inflater.state.crc : _crc;
        if (_mode != Mode::Decoded && _expectedCrc && crc != *_expectedCrc)
            throw damaged(QStringLiteral("CRC error"));
    }

private:
    enum class Mode { Stored, Deflated, Decoded };

    PackArchiveError damaged(const QString &reason) const
    {
        return PackArchiveError(QStringLiteral("Cannot unpack %1: %2").arg(_label, reason));
    }

    size_t readFile(unsigned char *out, size_t capacity)
    {
        const zip_int64_t count = zip_fread(_file.get(), out, capacity);
        if (count < 0)
            throw damaged(QString::fromUtf8(zip_file_strerror(_file.get())));
        return size_t(count);
    }

    size_t inflateInto(unsigned char *out, size_t capacity)
    {
        inflate_state &state = _inflater.state;
        state.next_out = out;
        state.avail_out = uint32_t(capacity);
        while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
            if (state.avail_in == 0 && !_inputEnded) {
                state.next_in = _inflater.input;
                state.avail_in = uint32_t(readFile(_inflater.input, kInflateInput));
                _inputEnded = state.avail_in == 0;
            }
            const uint32_t inBefore = state.avail_in;
            const uint32_t outBefore = state.avail_out;
            if (isal_inflate(&state) != ISAL_DECOMP_OK)
                throw damaged(QStringLiteral("the compressed data is damaged"));
            const bool moved = state.avail_in != inBefore || state.avail_out != outBefore;
            if (!moved && state.block_state != ISAL_BLOCK_FINISH && (state.avail_in > 0 || _inputEnded))
                throw damaged(QStringLiteral("the compressed data ends early"));
        }
        return capacity - state.avail_out;
    }

    Inflater &_inflater;
    QString _label;
    Mode _mode = Mode::Decoded;
    std::unique_ptr<zip_file_t, EntryCloser> _file;
    std::optional<quint32> _expectedCrc;
    quint32 _crc = 0;
    bool _inputEnded = false;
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

// A handle on the archive, with its inflater and its block. libzip reads an archive
// from one thread at a time, so the calling thread has one (names, folders, links) and
// each file being filled at once on a disk thread has one of its own, opened by the
// first file filled with it, on that thread.
struct ArchiveHandle {
    explicit ArchiveHandle(QString path) : archivePath(std::move(path)) {}
    QString archivePath;
    std::unique_ptr<zip_t, ArchiveCloser> archive;
    Inflater inflater;
    std::vector<unsigned char> block = std::vector<unsigned char>(kCopyBlock);
};

// A regular file created by the calling thread, to be filled from its entry.
struct FileJob {
    zip_uint64_t index = 0;
    zip_stat_t stat{};
    UniqueFd file;
    QString filePath;
    QString label;
};

// Reads, inflates, hashes and writes one entry into its file, then closes the file.
// Runs on a disk thread; the digest is taken from the very blocks written, so that the
// index records the bytes on disk without reading them back.
WrittenFile fillFile(ArchiveHandle &handle, FileJob &job)
{
    // Producing more than the header declares is an error, so that the free-space check
    // made from the headers holds.
    const qint64 declared = (job.stat.valid & ZIP_STAT_SIZE) ? qint64(job.stat.size) : 0;
    if (!handle.archive)
        handle.archive = openArchive(handle.archivePath);
    EntryReader entry(handle.archive.get(), job.index, job.stat, handle.inflater, job.label);
    packfiles::Sha256 hash;
    qint64 produced = 0;
    while (const size_t count = entry.read(handle.block.data(), handle.block.size())) {
        produced += qint64(count);
        if (produced > declared)
            throw PackArchiveError(
                QStringLiteral("Cannot unpack %1: it produces more than the %2 bytes its header declares")
                    .arg(job.label)
                    .arg(declared));
        hash.add(reinterpret_cast<const char *>(handle.block.data()), qint64(count));
        writeAll(job.file.get(), handle.block.data(), count, job.filePath);
    }
    entry.finish();
    struct stat info;
    if (::fstat(job.file.get(), &info) != 0)
        throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(job.filePath, describeErrno(errno)));
#ifdef __linux__
    // Start writing the file back now; the flush before the swap then mostly waits for
    // work already under way.
    ::sync_file_range(job.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (!job.file.close())
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(job.filePath, describeErrno(errno)));
    return {quint64(info.st_ino), produced, hash.finish()};
}

// Fills files on disk threads, a few at once, so that on two cores one file is
// inflated and hashed while another is, and the calling thread only settles names,
// folders and links in entry order. Results are taken in the order the files were
// started, so that the first failure reported is that of the earliest entry.
class FileFiller {
public:
    explicit FileFiller(QString archivePath) : _archivePath(std::move(archivePath)) {}

    FileFiller(const FileFiller &) = delete;
    FileFiller &operator=(const FileFiller &) = delete;

    // Waits, when as many files as there are lanes are being filled, for the earliest.
    QCoro::Task<> makeRoom(WrittenFiles &written)
    {
        if (_running.size() >= lanes())
            co_await finishOne(written);
    }

    // Starts filling the file; makeRoom() comes first.
    void start(FileJob job, QString relative)
    {
        std::shared_ptr<ArchiveHandle> handle;
        if (_free.empty()) {
            handle = std::make_shared<ArchiveHandle>(_archivePath);
        } else {
            handle = std::move(_free.back());
            _free.pop_back();
        }
        auto result = std::make_shared<WrittenFile>();
        auto shared = std::make_shared<FileJob>(std::move(job));
        std::function<void()> work = [handle, shared, result] { *result = fillFile(*handle, *shared); };
        QCoro::Task<> task = runInBackground(std::move(work), packcheck::kTreeTimeLimit);
        _running.push_back({std::move(task), std::move(handle), std::move(result), std::move(relative)});
    }

    // Waits for every file started, recording each in `written`. After a failure the
    // others are still waited for, so that nothing writes on once this has returned; the
    // earliest failure is thrown.
    QCoro::Task<> finishAll(WrittenFiles &written)
    {
        std::exception_ptr failure;
        while (!_running.empty()) {
            try {
                co_await finishOne(written);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    bool idle() const { return _running.empty(); }

private:
    struct Running {
        QCoro::Task<> task;
        std::shared_ptr<ArchiveHandle> handle;
        std::shared_ptr<WrittenFile> result;
        QString relative;
    };

    static size_t lanes()
    {
        static const size_t count = std::thread::hardware_concurrency() > 1 ? 2 : 1;
        return count;
    }

    QCoro::Task<> finishOne(WrittenFiles &written)
    {
        Running running = std::move(_running.front());
        _running.pop_front();
        co_await std::move(running.task);
        // A handle whose work timed out may still be in use; only a finished one returns.
        _free.push_back(std::move(running.handle));
        written.insert(running.relative, *running.result);
    }

    QString _archivePath;
    std::deque<Running> _running;
    std::vector<std::shared_ptr<ArchiveHandle>> _free;
};

class Unpacker {
public:
    Unpacker(QString archivePath, QString destination)
        : _own(archivePath), _archivePath(archivePath), _tree(std::move(destination)),
          _filler(std::move(archivePath))
    {
        _own.archive = openArchive(_archivePath);
        _archive = _own.archive.get();
    }

    QCoro::Task<> run()
    {
        std::exception_ptr failure;
        try {
            co_await unpackEntries();
        } catch (...) {
            failure = std::current_exception();
        }
        // The files still being filled come from earlier entries: their failure is the
        // one to report.
        try {
            co_await _filler.finishAll(_written);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            std::rethrow_exception(failure);
        removeLinksLeadingOut({});
    }

    WrittenFiles takeWritten() { return std::move(_written); }

private:
    QCoro::Task<> unpackEntries()
    {
        const zip_int64_t count = zip_get_num_entries(_archive, 0);
        for (zip_int64_t index = 0; index < count; ++index) {
            co_await unpackEntry(zip_uint64_t(index));
            if (++_entriesSinceYield >= kYieldEveryEntries) {
                _entriesSinceYield = 0;
                co_await delay(std::chrono::milliseconds(0));
            }
        }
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
        if (isLink(index)) {
            // A link may replace a file still being filled: those land first.
            co_await _filler.finishAll(_written);
            EntryReader entry(_archive, index, stat, _own.inflater, entryLabel(rawName));
            createLink(entry, *folder, leaf, stat);
        } else {
            co_await writeFile(index, stat, *folder, leaf, rawName);
        }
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

    void createLink(EntryReader &entry, const Components &folder, const std::string &leaf,
                    const zip_stat_t &stat)
    {
        if ((stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(kMaxLinkTarget))
            return;
        std::string target;
        while (const size_t count = entry.read(_own.block.data(), _own.block.size())) {
            target.append(reinterpret_cast<const char *>(_own.block.data()), count);
            if (target.size() > size_t(kMaxLinkTarget))
                return;
        }
        entry.finish();
        if (target.empty() || target.find('\0') != std::string::npos || !_tree.resolve(folder, target))
            return; // empty, absolute, or leading outside
        const UniqueFd folderFd = _tree.openDirectory(folder, true);
        clearName(folderFd.get(), folder, leaf);
        Components path = folder;
        path.push_back(leaf);
        _written.remove(relativePath(path));
        if (::symlinkat(target.c_str(), folderFd.get(), leaf.c_str()) != 0)
            throw PackFileError(QStringLiteral("Cannot create the link %1: %2")
                                    .arg(_tree.pathOf(path), describeErrno(errno)));
    }

    static QString relativePath(const Components &path)
    {
        return QFile::decodeName(QByteArray::fromStdString(packfiles::detail::joinComponents(path)));
    }

    // Creates the file and has it filled off this thread.
    QCoro::Task<> writeFile(zip_uint64_t index, zip_stat_t stat, Components folder, std::string leaf,
                            QByteArray name)
    {
        const UniqueFd folderFd = _tree.openDirectory(folder, true);
        struct stat existing;
        const bool taken = ::fstatat(folderFd.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken && !_filler.idle()) // a name that occurs twice: the earlier file lands first
            co_await _filler.finishAll(_written);
        clearName(folderFd.get(), folder, leaf);
        Components path = folder;
        path.push_back(leaf);
        FileJob job;
        job.index = index;
        job.stat = stat;
        job.stat.name = nullptr; // the name lives in this thread's handle
        job.stat.valid &= ~zip_uint64_t(ZIP_STAT_NAME);
        job.filePath = _tree.pathOf(path);
        job.label = entryLabel(name);
        co_await _filler.makeRoom(_written);
        // O_EXCL with O_NOFOLLOW: the name was just cleared, so this creates a new
        // file and can never open one through a link.
        job.file = UniqueFd(::openat(folderFd.get(), leaf.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (job.file.get() < 0)
            throw PackFileError(
                QStringLiteral("Cannot write %1: %2").arg(job.filePath, describeErrno(errno)));
        _filler.start(std::move(job), relativePath(path));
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

    ArchiveHandle _own;
    zip_t *_archive = nullptr; // _own's
    QString _archivePath;
    Tree _tree;
    FileFiller _filler;
    WrittenFiles _written;
    int _entriesSinceYield = 0;
};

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

QCoro::Task<WrittenFiles> unpackArchive(QString archivePath, QString destination)
{
    Unpacker unpacker(std::move(archivePath), std::move(destination));
    co_await unpacker.run();
    co_return unpacker.takeWritten();
}

} // namespace brimble
