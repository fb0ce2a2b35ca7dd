/*
 * Keeps the server's state files whole on disk in two ways. replacePrivateFile writes all contents
 * to a temporary file and renames it over the old one, and removeLeftoverTemporaryFiles clears
 * such files when a replacement was cut off. AppendedStateFile adds records to a file it holds
 * open and cuts off what a failed append wrote. The two meet when a file that is appended to gets
 * replaced: the open descriptor still refers to the old file, so close() must come before the next
 * append.
 */
#include "StateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble::content_server {

namespace {

// What a replacement's temporary file adds to the state file's name; mkstemp fills
// in the X.
constexpr QByteArrayView temporaryMarker = ".tmp-";
constexpr qsizetype temporaryRandomChars = 6;
// The new contents go to the disk in pieces of this size.
constexpr qsizetype writeBlockBytes = 64 * 1024;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size_t(size - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of 0 bytes sets no errno, and the callers report errno after a false result.
            if (written == 0)
                errno = EIO;
            return false;
        }
        done += written;
    }
    return true;
}

// Makes a new or renamed entry in the folder durable. Nothing is reported on failure, since the
// file's own contents are flushed by other calls.
void syncFolder(const QString &folder)
{
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

// Makes the folder of a state file when it is missing, readable by its owner only.
QString ensureFolder(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() &&
        !(QDir().mkpath(QFileInfo(folder).absolutePath()) &&
          QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)))
        return QStringLiteral("cannot create the folder %1").arg(folder);
    return {};
}

bool isRandomChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

QString replacePrivateFile(const QString &path, const QByteArray &bytes)
{
    return replacePrivateFile(path, [&bytes](const StateChunkSink &sink) { return sink(bytes); });
}

QString replacePrivateFile(const QString &path,
                           const std::function<bool(const StateChunkSink &sink)> &produce)
{
    if (const QString error = ensureFolder(path); !error.isEmpty())
        return error;
    QByteArray temporary =
        QFile::encodeName(path) + temporaryMarker.toByteArray() + QByteArray(temporaryRandomChars, 'X');
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoText(errno);
    // Pieces are gathered into blocks, so that many small ones make few writes.
    QByteArray block;
    // The first failed write is kept here and makes every later sink call return false. It stays 0
    // when `produce` gives up by itself, which is how the two failures are told apart at the end.
    int writeError = 0;
    const auto flush = [&] {
        if (!block.isEmpty() && !writeAll(fd, block.constData(), block.size()))
            writeError = errno;
        block.resize(0);
        return writeError == 0;
    };
    const StateChunkSink sink = [&](QByteArrayView chunk) {
        if (writeError != 0)
            return false;
        // A piece this large gains nothing from gathering and is written directly, but the block
        // goes out first to keep the bytes in order.
        if (chunk.size() >= writeBlockBytes) {
            if (!flush())
                return false;
            if (!writeAll(fd, chunk.data(), chunk.size()))
                writeError = errno;
            return writeError == 0;
        }
        // With 60000 bytes gathered, a piece of 6000 would make 66000, past 65536, so the 60000
        // are written and the piece starts the next block.
        if (block.size() + chunk.size() > writeBlockBytes && !flush())
            return false;
        if (block.capacity() < writeBlockBytes)
            block.reserve(writeBlockBytes);
        block.append(chunk);
        return true;
    };
    // The last flush writes the remaining partial block. It also returns false after an earlier
    // write error, so a `produce` that ignores the sink's result cannot get a broken file renamed
    // into place.
    bool written = produce(sink) && flush();
    if (written && ::fsync(fd) != 0) {
        writeError = errno;
        written = false;
    }
    // The descriptor is closed in every case, but its error counts only when nothing failed
    // before, so that the first cause is the one reported.
    if (::close(fd) != 0 && written) {
        writeError = errno;
        written = false;
    }
    if (!written) {
        ::unlink(temporary.constData());
        return writeError != 0 ? errnoText(writeError) : QStringLiteral("the new contents could not be made");
    }
    // Comes after the fsync, so that the state file's name never refers to contents that have not
    // been flushed.
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.constData());
        return errnoText(renameError);
    }
    syncFolder(QFileInfo(path).absolutePath());
    return {};
}

bool isLeftoverTemporaryName(QByteArrayView stateName, QByteArrayView name)
{
    if (!name.startsWith(stateName) || name.size() <= stateName.size() || name[stateName.size()] != '.')
        return false;
    // For the state name "tokens", "tokens.tmp-aB3xYz" loses ".tmp-" and "tokens.a1b2c3" loses
    // only the dot; both leave six characters. The first is accepted by its marker, the second
    // because its digits rule out a typed word.
    QByteArrayView rest = name.sliced(stateName.size());
    const bool current = rest.startsWith(temporaryMarker);
    rest = rest.sliced(current ? temporaryMarker.size() : 1);
    if (rest.size() != temporaryRandomChars)
        return false;
    bool chosenLooking = true; // all lower-case letters, as a word someone typed
    for (const char c : rest) {
        if (!isRandomChar(c))
            return false;
        chosenLooking = chosenLooking && c >= 'a' && c <= 'z';
    }
    return current || !chosenLooking;
}

int removeLeftoverTemporaryFiles(const QString &path, QStringList *errors)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray stateName = QFile::encodeName(info.fileName());
    DIR *directory = ::opendir(folder.constData());
    if (!directory)
        return 0; // no folder yet: nothing was left in it
    int removed = 0;
    while (const dirent *entry = ::readdir(directory)) {
        const QByteArrayView name(entry->d_name);
        if (!isLeftoverTemporaryName(stateName, name))
            continue;
        struct stat status {};
        // The entry is examined and removed relative to the open folder, without following a link,
        // so a link with a matching name is left alone.
        if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(directory), entry->d_name, 0) == 0)
            ++removed;
        else if (errors)
            errors->append(
                QStringLiteral("%1/%2: %3")
                    .arg(QFile::decodeName(folder), QFile::decodeName(entry->d_name), errnoText(errno)));
    }
    ::closedir(directory);
    return removed;
}

AppendedStateFile::~AppendedStateFile()
{
    close();
}

void AppendedStateFile::close()
{
    if (_fd >= 0)
        ::close(_fd);
    // Clears both fields, so that a second close does nothing and the next file opened starts
    // without the old one's failure.
    _fd = -1;
    _intact = true;
}

QString AppendedStateFile::open(const QString &path)
{
    if (const QString error = ensureFolder(path); !error.isEmpty())
        return error;
    const QByteArray name = QFile::encodeName(path);
    bool created = false;
    _fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    // Creating is a separate, exclusive step so that `created` is true only when this call made
    // the file; only then is there a new folder entry to flush.
    if (_fd < 0 && errno == ENOENT) {
        _fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     S_IRUSR | S_IWUSR);
        created = _fd >= 0;
    }
    if (_fd < 0)
        return errnoText(errno);
    struct stat status {};
    if (::fstat(_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno;
        close();
        return S_ISREG(status.st_mode) ? errnoText(error) : QStringLiteral("not a regular file");
    }
    // It names real devices: readable by its owner only, whatever made it.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::fchmod(_fd, status.st_mode & S_IRWXU);
    if (created)
        syncFolder(QFileInfo(path).absolutePath());
    return {};
}

QString AppendedStateFile::append(const QString &path, QByteArrayView bytes)
{
    if (_fd < 0) {
        if (const QString error = open(path); !error.isEmpty())
            return error;
    }
    struct stat status {};
    if (::fstat(_fd, &status) != 0)
        return errnoText(errno);
    // The length to return to: if the file has 1000 bytes and 120 of a 300-byte record go out
    // before the disk is full, it is cut from 1120 back to 1000. A failed flush is undone the same
    // way.
    const off_t end = status.st_size;
    if (writeAll(_fd, bytes.data(), bytes.size()) && ::fdatasync(_fd) == 0)
        return {};
    // Saved first, because ftruncate may overwrite errno and the caller needs the cause of the
    // failed append.
    const int error = errno;
    // What went out of a failed append must not run into the next record.
    _intact = ::ftruncate(_fd, end) == 0;
    return errnoText(error);
}

} // namespace brimble::content_server
