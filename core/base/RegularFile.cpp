/*
 * Opens a path and accepts it only after checking the opened descriptor, so the file that was
 * checked is the very file read later. The reader goes through the opener, then collects blocks
 * until end of file or until the limit is passed. A failure after the open closes the descriptor
 * first and surfaces as a RegularFileError with an errno value.
 */
#include "RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

QString reasonOf(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

} // namespace

int openRegularFile(const QString &path, bool noFollow)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        // Without noFollow, ELOOP means too many links in the path, so it gets the general
        // message.
        if (error == ELOOP && noFollow)
            throw RegularFileError(QStringLiteral("%1 is a link, which is not allowed here").arg(path),
                                   error);
        throw RegularFileError(QStringLiteral("Cannot read %1: %2").arg(path, reasonOf(error)), error);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw RegularFileError(QStringLiteral("Cannot read %1: %2").arg(path, reasonOf(error)), error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // No system call failed here, so errno holds nothing useful and a fitting number is
        // chosen.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        throw RegularFileError(QStringLiteral("Cannot read %1: it is %2").arg(path, kindOf(info.st_mode)),
                               error);
    }
    // Reads of a regular file block as usual from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

QByteArray readRegularFile(const QString &path, qint64 maxBytes, bool noFollow)
{
    const int fd = openRegularFile(path, noFollow);
    QByteArray bytes;
    constexpr qint64 kBlock = 64 * 1024;
    for (;;) {
        const qint64 offset = bytes.size();
        // Asked before each read, so less than one block beyond the limit is kept. With maxBytes
        // 100000 and full reads, a 200000-byte file stops at 131072 bytes. A file of exactly the
        // limit still gets its final empty read and is accepted.
        if (offset > maxBytes)
            break;
        bytes.resize(offset + kBlock);
        const ssize_t count = ::read(fd, bytes.data() + offset, size_t(kBlock));
        if (count < 0) {
            const int error = errno;
            bytes.resize(offset);
            if (error == EINTR)
                continue;
            ::close(fd);
            throw RegularFileError(QStringLiteral("Cannot read %1: %2").arg(path, reasonOf(error)), error);
        }
        bytes.resize(offset + count);
        if (count == 0)
            break;
    }
    ::close(fd);
    if (bytes.size() > maxBytes)
        throw RegularFileError(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes), EFBIG);
    return bytes;
}

} // namespace brimble
