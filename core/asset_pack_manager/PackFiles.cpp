/*
 * Wraps POSIX file calls so that descriptors have owners and failures surface mostly as
 * PackFileError with the path and often the system's reason. Work inside a folder goes relative to
 * an open descriptor: Tree resolves names and links within its root and opens folders one
 * component at a time, while flushing and measuring walk a tree through forEachEntryAt. Writing
 * and renaming do not flush, so durability is a separate step for the caller. Hashing reads from
 * the descriptor's current position, which lets sha256OfFile work through a large file in slices
 * and give the event loop a turn between them.
 */
#include "PackFiles.h"

#include "AssetPackException.h"
#include "PackTree.h"
#include "base/Async.h"
#include "base/RegularFile.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace brimble::packfiles {

namespace detail {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    // Without this test, a self-assignment would close the descriptor and then keep nothing.
    if (this != &other) {
        close();
        _fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    close();
}

// Hands the descriptor to the caller, who must close it; this object then holds -1 and its
// destructor does nothing.
int UniqueFd::release()
{
    const int fd = _fd;
    _fd = -1;
    return fd;
}

bool UniqueFd::close()
{
    if (_fd < 0)
        return true;
    // The member is cleared before the system call, so a failed close is not tried again on a
    // number that another open may have received meanwhile. EINTR counts as success because Linux
    // has already freed the descriptor by then.
    const int result = ::close(release());
    return result == 0 || errno == EINTR;
}

// No components mean the starting folder itself, written "." because the *at calls reject an empty
// name.
std::string joinComponents(const Components &components)
{
    if (components.empty())
        return ".";
    std::string path;
    for (const std::string &component : components) {
        if (!path.empty())
            path += '/';
        path += component;
    }
    return path;
}

// Empty pieces are dropped but "." and ".." are kept: "a//b/" gives a, b and "" gives nothing. A
// leading slash leaves no trace in the result, so a caller that must refuse absolute paths has to
// look for it first, as Tree::resolve does.
Components splitPath(const std::string &path)
{
    Components parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Works on the names alone, without looking at the disk: a, .., b becomes b, and a, .., .. gives
// nullopt because it climbs above the start. Where a is a link, the disk may lead elsewhere;
// Tree::resolve covers that case.
std::optional<Components> normaliseLexically(const Components &components)
{
    Components result;
    for (const std::string &component : components) {
        if (component == ".")
            continue;
        if (component == "..") {
            if (result.empty())
                return std::nullopt;
            result.pop_back();
            continue;
        }
        result.push_back(component);
    }
    return result;
}

QString describeErrno(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Tree::Tree(QString root) : _root(std::move(root))
{
    // The root itself may be reached through a link. Once open, the descriptor stays with that
    // folder even if its name is later moved or replaced.
    _fd = UniqueFd(::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (_fd.get() < 0)
        throw PackFileError(QStringLiteral("Cannot open the folder %1: %2").arg(_root, describeErrno(errno)));
}

QString Tree::pathOf(const Components &components) const
{
    if (components.empty())
        return _root;
    return _root + u'/' + QFile::decodeName(QByteArray::fromStdString(joinComponents(components)));
}

// Follows links by hand, so that each step can be checked against the root. real holds the
// components already resolved, pending those still to be walked. Returns nullopt for an absolute
// path or link, a climb above the root, or too many links. The result may name something that does
// not exist, and it describes the links as they were during the call.
std::optional<Components> Tree::resolve(const Components &start, const std::string &relative) const
{
    // Enough for any honest tree; a loop of links runs out of it.
    constexpr int kMaxLinks = 40;
    if (!relative.empty() && relative.front() == '/')
        return std::nullopt;
    Components real = start;
    const Components parts = splitPath(relative);
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".")
            continue;
        if (component == "..") {
            // real counts from the root, not from start, so ".." may leave the start folder but
            // not the root.
            if (real.empty())
                return std::nullopt;
            real.pop_back();
            continue;
        }
        real.push_back(component);
        const std::string candidate = joinComponents(real);
        struct stat info;
        if (::fstatat(_fd.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(info.st_mode))
            continue; // a folder, a file, or a name that does not exist: taken as written
        // The link's own name goes, since its target is relative to the folder that holds it. With
        // real at a, b and b linking to "../d", real falls back to a, then the pending ".." and d
        // lead to d.
        real.pop_back();
        if (++links > kMaxLinks)
            return std::nullopt;
        // One byte more than the reported length shows whether the target was cut short: a 5-byte
        // link gets a 6-byte buffer, and a read that fills all 6 means the link has changed since.
        // Where no length is reported, 4096 is assumed.
        std::string target(size_t(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlinkat(_fd.get(), candidate.c_str(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size())
            return std::nullopt;
        target.resize(size_t(length));
        if (target.empty() || target.front() == '/')
            return std::nullopt;
        const Components targetParts = splitPath(target);
        // The target goes in front of what is left, so its components are checked for links and
        // ".." before the rest of the path is walked.
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    return real;
}

// Each component is opened relative to the one before with O_NOFOLLOW, so a link put in place
// after resolve ran makes the open fail instead of leading out of the tree. Components should
// therefore come already resolved. An empty list gives a duplicate of the root's descriptor.
UniqueFd Tree::openDirectory(const Components &components, bool create) const
{
    UniqueFd current(::dup(_fd.get()));
    if (current.get() < 0)
        throw PackFileError(QStringLiteral("Cannot open the folder %1: %2").arg(_root, describeErrno(errno)));
    Components reached;
    for (const std::string &component : components) {
        reached.push_back(component);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.get(), component.c_str(), kFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: someone else made the name in between, and the open that
            // follows decides whether it is a real folder.
            if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST)
                throw PackFileError(QStringLiteral("Cannot create the folder %1: %2")
                                        .arg(pathOf(reached), describeErrno(errno)));
            next = ::openat(current.get(), component.c_str(), kFlags);
        }
        if (next < 0)
            throw PackFileError(
                QStringLiteral("Cannot open the folder %1: %2").arg(pathOf(reached), describeErrno(errno)));
        // The assignment closes the parent, so the walk holds at most two descriptors of its own
        // at a time, however deep the path.
        current = UniqueFd(next);
    }
    return current;
}

void forEachEntryAt(int folder, const QString &path, const std::function<void(const char *name)> &visit)
{
    // closedir closes the descriptor it was given, so the listing gets a copy and the caller's
    // stays open.
    const int listFd = ::dup(folder);
    if (listFd < 0)
        throw PackFileError(QStringLiteral("Cannot read the folder %1: %2").arg(path, describeErrno(errno)));
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::fdopendir(listFd), ::closedir);
    if (!listing) {
        ::close(listFd);
        throw PackFileError(QStringLiteral("Cannot read the folder %1: %2").arg(path, describeErrno(errno)));
    }
    // The copy shares the folder's read position: start from the first entry.
    ::rewinddir(listing.get());
    while (const dirent *entry = ::readdir(listing.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            visit(name);
    }
}

} // namespace detail

using detail::describeErrno;
using detail::UniqueFd;

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool lstatPath(const QString &path, struct stat &info)
{
    return ::lstat(encoded(path).constData(), &info) == 0;
}

// Must run while the descriptor is open.
void fsyncOrThrow(int fd, const QString &path)
{
    if (::fsync(fd) != 0)
        throw PackFileError(QStringLiteral("Cannot flush %1 to disk: %2").arg(path, describeErrno(errno)));
}

// Flushes open files and folders several at a time: each fsync ends with a flush of the
// disk's cache, and flushes issued together are merged instead of waited for one by one
// (a tree of a few hundred files flushed one after the other spent most of its time so).
// Nothing depends on the order: the caller makes the tree visible only once all are done.
class FlushBatch {
public:
    // A full batch is flushed here, so this call can throw for a file added earlier. Whatever is
    // left below the batch size needs a final flush(); destroying the batch only closes the
    // descriptors.
    void add(UniqueFd fd, QString path)
    {
        _items.emplace_back(std::move(fd), std::move(path));
        if (_items.size() >= kBatchSize)
            flush();
    }

    // The threads draw indexes from one shared counter, so each item is flushed by exactly one of
    // them. A failure does not stop the others; the first one recorded is thrown after the helpers
    // have ended.
    void flush()
    {
        std::atomic<size_t> next{0};
        std::mutex mutex;
        QString failure;
        const auto work = [&] {
            for (size_t i = next++; i < _items.size(); i = next++) {
                if (::fsync(_items[i].first.get()) == 0)
                    continue;
                const QString error =
                    QStringLiteral("Cannot flush %1 to disk: %2").arg(_items[i].second, describeErrno(errno));
                const std::lock_guard lock(mutex);
                if (failure.isEmpty())
                    failure = error;
            }
        };
        std::vector<std::thread> helpers;
        // Counting starts at 1 because the calling thread works too: 3 items start 2 helpers, a
        // full batch of 64 starts 7.
        for (int i = 1; i < kThreads && size_t(i) < _items.size(); ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error &) {
                break; // no more threads to be had: the ones there are (and this one) do the rest
            }
        }
        work();
        // The helpers use this call's local variables and _items by reference, so they must have
        // ended before the items are cleared or the function is left.
        for (std::thread &helper : helpers)
            helper.join();
        _items.clear();
        if (!failure.isEmpty())
            throw PackFileError(failure);
    }

private:
    // Bounded, so that a large tree never holds more descriptors open than this.
    static constexpr size_t kBatchSize = 64;
    // Includes the calling thread.
    static constexpr int kThreads = 8;
    std::vector<std::pair<UniqueFd, QString>> _items;
};

// Takes over the folder's descriptor and passes it to the batch after the contents, because the
// walk still needs it to open the children. Unlike diskUsageAt, an entry that cannot be read or
// opened ends the walk with an exception, since the tree could not be called durable. Entries that
// are neither folders nor regular files are not opened.
void flushTreeAt(UniqueFd folder, const QString &path, FlushBatch &batch)
{
    detail::forEachEntryAt(folder.get(), path, [&](const char *name) {
        const QString childPath = path + u'/' + QFile::decodeName(name);
        struct stat info;
        if (::fstatat(folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(childPath, describeErrno(errno)));
        if (S_ISDIR(info.st_mode)) {
            UniqueFd child(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                throw PackFileError(
                    QStringLiteral("Cannot open %1: %2").arg(childPath, describeErrno(errno)));
            flushTreeAt(std::move(child), childPath, batch);
        } else if (S_ISREG(info.st_mode)) {
            UniqueFd child(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                throw PackFileError(
                    QStringLiteral("Cannot open %1: %2").arg(childPath, describeErrno(errno)));
            batch.add(std::move(child), childPath);
        }
        // A link is only a name in its folder; flushing the folder makes it durable.
    });
    batch.add(std::move(folder), path);
}

} // namespace

// Looks at the name itself, so a link whose target is missing counts as existing. Any failure of
// lstat, not just a missing name, gives false.
bool exists(const QString &path)
{
    struct stat info;
    return lstatPath(path, info);
}

bool isRealDirectory(const QString &path)
{
    struct stat info;
    return lstatPath(path, info) && S_ISDIR(info.st_mode);
}

// A folder that is already there counts as success.
void makeDirectories(const QString &path)
{
    if (!QDir().mkpath(path))
        throw PackFileError(QStringLiteral("Cannot create the folder %1").arg(path));
}

// A file that is already gone counts as deleted, so cleaning up can be repeated.
void removeFile(const QString &path)
{
    if (::unlink(encoded(path).constData()) != 0 && errno != ENOENT)
        throw PackFileError(QStringLiteral("Cannot delete %1: %2").arg(path, describeErrno(errno)));
}

void removeTree(const QString &path)
{
    struct stat info;
    if (!lstatPath(path, info)) {
        if (errno == ENOENT)
            return;
        throw PackFileError(QStringLiteral("Cannot delete %1: %2").arg(path, describeErrno(errno)));
    }
    // A link to a folder lands here as well, because lstat describes the link: only the link is
    // deleted and its target stays.
    if (!S_ISDIR(info.st_mode)) {
        removeFile(path);
        return;
    }
    // QDir::removeRecursively removes links as links and never descends through them.
    if (!QDir(path).removeRecursively())
        throw PackFileError(QStringLiteral("Cannot delete the folder %1").arg(path));
}

// An existing file at the target is replaced in one step. Both paths must be on the same file
// system; otherwise the rename fails and this throws.
void renamePath(const QString &from, const QString &to)
{
    if (::rename(encoded(from).constData(), encoded(to).constData()) != 0)
        throw PackFileError(QStringLiteral("Cannot move %1 to %2: %3").arg(from, to, describeErrno(errno)));
}

// Swaps the two names in one step, so neither is missing at any moment; both must exist. False
// means that the system or file system cannot do this and nothing has changed, so the caller needs
// another way. Other failures throw.
bool exchangePaths(const QString &first, const QString &second)
{
#ifdef __linux__
    if (::renameat2(AT_FDCWD, encoded(first).constData(), AT_FDCWD, encoded(second).constData(),
                    RENAME_EXCHANGE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)
        return false;
    throw PackFileError(QStringLiteral("Cannot swap %1 and %2: %3").arg(first, second, describeErrno(errno)));
#else
    Q_UNUSED(first);
    Q_UNUSED(second);
    return false;
#endif
}

// Makes names created, renamed or removed in this folder durable; it does not flush the contents
// of the files.
void flushDirectory(const QString &path)
{
    UniqueFd folder(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throw PackFileError(QStringLiteral("Cannot open %1: %2").arg(path, describeErrno(errno)));
    fsyncOrThrow(folder.get(), path);
}

void flushTree(const QString &path)
{
    UniqueFd folder(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        throw PackFileError(QStringLiteral("Cannot open %1: %2").arg(path, describeErrno(errno)));
    FlushBatch batch;
    flushTreeAt(std::move(folder), path, batch);
    // Flushes the remainder that never filled a batch; a tree of 70 entries, its folders included,
    // leaves 6 for this call.
    batch.flush();
}

qint64 availableSpace(const QString &path)
{
    struct statvfs info;
    if (::statvfs(encoded(path).constData(), &info) != 0)
        throw PackFileError(
            QStringLiteral("Cannot find the free space of %1: %2").arg(path, describeErrno(errno)));
    // f_bavail leaves out blocks reserved for the superuser, and it counts in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

OutputFile::OutputFile(QString path, bool append) : _path(std::move(path))
{
    // Append keeps what is there and adds at the end; otherwise an existing file is emptied at
    // once, before anything is written.
    _fd = ::open(encoded(_path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                 0644);
    if (_fd < 0)
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(_path, describeErrno(errno)));
}

// Takes ownership of a descriptor that is already open; path serves only for messages.
OutputFile::OutputFile(int fd, QString path) : _path(std::move(path)), _fd(fd) {}

// An error from this close is lost, so a caller that must know whether the data was accepted calls
// close() first.
OutputFile::~OutputFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

void OutputFile::write(const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(_fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(_path, describeErrno(errno)));
        }
        // The system may accept only part of the block: after 60 of 100 bytes the loop goes on
        // with the remaining 40. When a later part fails, the earlier bytes stay in the file.
        data += written;
        size -= written;
    }
}

void OutputFile::close()
{
    if (_fd < 0)
        return;
    const int fd = _fd;
    // Cleared before closing, so that the destructor does not close the same number again when
    // this throws.
    _fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(_path, describeErrno(errno)));
}

// Opens or creates the file without locking it. The file is not removed afterwards; its presence
// says nothing about whether the lock is held.
LockFile::LockFile(QString path) : _path(std::move(path))
{
    _fd = ::open(encoded(_path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (_fd < 0)
        throw PackFileError(
            QStringLiteral("Cannot open the lock file %1: %2").arg(_path, describeErrno(errno)));
}

LockFile::~LockFile()
{
    ::close(_fd); // releases the lock with it
}

// Does not wait: false means that another open of the file holds the lock, which with flock can
// also be one in this same process. Calls do not nest, so after several successful ones a single
// unlock() releases it.
bool LockFile::tryLock()
{
    if (_held)
        return true;
    while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        throw PackFileError(QStringLiteral("Cannot lock %1: %2").arg(_path, describeErrno(errno)));
    }
    _held = true;
    return true;
}

void LockFile::unlock()
{
    if (_held)
        ::flock(_fd, LOCK_UN);
    _held = false;
}

Sha256::Sha256() : _context(EVP_MD_CTX_new())
{
    if (!_context || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(_context), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here; a
        // null one is accepted.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(_context));
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(_context));
}

void Sha256::add(const char *data, qint64 size)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(_context), data, size_t(size));
}

// Ends the computation, so call it once and add nothing afterwards. The 32 bytes of the digest
// become 64 lower-case hexadecimal digits.
QString Sha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(_context), digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

// Starts at the descriptor's current position and leaves it after the last byte read, so repeated
// calls continue through the file. A negative maxBytes reads to the end. A result below a
// non-negative maxBytes means the end was reached.
qint64 hashFileBytes(int fd, const QString &path, Sha256 &hash, qint64 maxBytes)
{
    // Large reads keep the digest close to the hash's own speed.
    constexpr qint64 kBlockSize = 256 * 1024;
    std::vector<char> block(kBlockSize);
    qint64 total = 0;
    while (maxBytes < 0 || total < maxBytes) {
        // The last read is cut to the limit: with maxBytes at 300 KiB, the reads ask for 256 KiB
        // and then 44 KiB when each is filled.
        const qint64 wanted = maxBytes < 0 ? kBlockSize : std::min(kBlockSize, maxBytes - total);
        const ssize_t count = ::read(fd, block.data(), size_t(wanted));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
        }
        if (count == 0)
            break;
        hash.add(block.data(), count);
        total += count;
    }
    return total;
}

QCoro::Task<QString> sha256OfFile(QString path)
{
    // The event loop runs every few megabytes so that animations stay smooth.
    constexpr qint64 kYieldEvery = 16 * 1024 * 1024;
    // Only a regular file: a FIFO in an archive's place would block the read for good.
    UniqueFd file;
    try {
        file = UniqueFd(openRegularFile(path));
    } catch (const RegularFileError &e) {
        throw PackFileError(QString::fromUtf8(e.what()));
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    Sha256 hash;
    // A full slice means there may be more. A 40 MiB file is read as 16, 16 and 8 MiB with two
    // pauses; one of exactly 32 MiB needs a third call that returns 0.
    while (hashFileBytes(file.get(), path, hash, kYieldEvery) == kYieldEvery)
        co_await delay(std::chrono::milliseconds(0));
    co_return hash.finish();
}

namespace {

// Adds up what the entries below the folder occupy, leaving the folder's own blocks to the caller.
// A file with several hard links is counted once per name. A subfolder that cannot be opened adds
// only its own blocks.
qint64 diskUsageAt(int folder, const QString &path, int depth)
{
    // Deeper than any tree an archive can make; a loop is impossible without links.
    constexpr int kMaxDepth = 256;
    // Each level keeps a descriptor and a stack frame in use, so the limit bounds both.
    if (depth > kMaxDepth)
        throw PackFileError(QStringLiteral("%1 is nested too deeply").arg(path));
    qint64 total = 0;
    detail::forEachEntryAt(folder, path, [&](const char *name) {
        struct stat info;
        if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return; // gone meanwhile
        // st_blocks counts 512-byte units whatever the file system's block size: a 1-byte file
        // that occupies 8 units adds 4096. A sparse file adds only what is allocated.
        total += qint64(info.st_blocks) * 512;
        if (S_ISDIR(info.st_mode)) {
            UniqueFd child(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() >= 0)
                total += diskUsageAt(child.get(), path + u'/' + QFile::decodeName(name), depth + 1);
        }
    });
    return total;
}

} // namespace

qint64 diskUsage(const QString &path)
{
    struct stat info;
    // A path that cannot be examined, such as a missing one, counts as 0. A link counts with its
    // own blocks, not those of its target.
    if (!lstatPath(path, info))
        return 0;
    qint64 total = qint64(info.st_blocks) * 512;
    if (!S_ISDIR(info.st_mode))
        return total;
    UniqueFd folder(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        throw PackFileError(QStringLiteral("Cannot open %1: %2").arg(path, describeErrno(errno)));
    return total + diskUsageAt(folder.get(), path, 1);
}

// nullopt means the path leads out of root or its links cannot be followed, while an empty list
// means root itself. The names returned need not exist. A root that cannot be opened throws
// instead.
std::optional<QStringList> resolveInside(const QString &root, const QString &relativePath)
{
    const detail::Tree tree(root);
    const auto components = tree.resolve({}, QFile::encodeName(relativePath).toStdString());
    if (!components)
        return std::nullopt;
    QStringList names;
    for (const std::string &component : *components)
        names.append(QFile::decodeName(QByteArray::fromStdString(component)));
    return names;
}

} // namespace brimble::packfiles
