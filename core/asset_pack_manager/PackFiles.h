#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// File-system steps of the pack installer. Every failure throws PackFileError with
// the path and the system's reason. Links are never followed: a link is removed or
// moved as itself.
namespace brimble::packfiles {

// Whether anything (a file, folder or link) exists at the path.
bool exists(const QString &path);
// Whether the path is a folder itself, not a link to one.
bool isRealDirectory(const QString &path);

void makeDirectories(const QString &path);
void removeFile(const QString &path); // nothing to do when it is missing
void removeTree(const QString &path); // a folder with everything in it, or a single file or link
void renamePath(const QString &from, const QString &to);

// Swaps two existing paths in one atomic step. False when the platform or file system
// cannot do that (the caller then renames one after the other).
bool exchangePaths(const QString &first, const QString &second);

// Makes a folder's entries (created, renamed or removed names) durable.
void flushDirectory(const QString &path);
// Makes every file and folder below the path, and the path itself, durable.
void flushTree(const QString &path);

// An incremental SHA-256 digest (OpenSSL, with the processor's SHA instructions).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const char *data, qint64 size);
    // The digest as 64 lower-case hexadecimal digits; call once.
    QString finish();

private:
    void *_context; // EVP_MD_CTX
};

// Feeds a file's bytes from its current position to the digest in large blocks: at most
// maxBytes, or all when maxBytes is negative. Returns how many were read. Blocking.
qint64 hashFileBytes(int fd, const QString &path, Sha256 &hash, qint64 maxBytes = -1);

// The space that an unprivileged user may still fill on the file system that holds the
// path, in bytes.
qint64 availableSpace(const QString &path);

// A file written from its start, or continued at its end, for the downloaded archive.
// Failures throw PackFileError with the system's own reason ("No space left on device").
class OutputFile {
public:
    explicit OutputFile(QString path, bool append = false); // created, and emptied unless appended to
    OutputFile(int fd, QString path);                       // takes over a descriptor opened for writing
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    void write(const char *data, qint64 size);
    // Closes the file; a failure that shows only now (a late write error) throws.
    void close();

private:
    QString _path;
    int _fd = -1;
};

// An inter-process lock (flock) on a lock file, which is created when missing and never
// deleted. Held until unlock() or destruction; the system releases it when the process
// ends, however it ends.
class LockFile {
public:
    explicit LockFile(QString path); // throws PackFileError when the file cannot be opened
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    // Takes the lock without waiting; false when another holder has it.
    bool tryLock();
    void unlock();

private:
    QString _path;
    int _fd = -1;
    bool _held = false;
};

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal digits, read from
// disk in large blocks; lets the event loop run between blocks.
QCoro::Task<QString> sha256OfFile(QString path);

// The space a file, link or folder tree takes on disk in bytes (allocated blocks), never
// following links; 0 when nothing is there. Blocking.
qint64 diskUsage(const QString &path);

// Where a relative path leads inside root when the links on disk are followed, as the
// folder names below root (links resolved, "." and ".." applied; names that do not
// exist are taken as written). std::nullopt when it leads outside root, through an
// absolute link, or through too many links.
std::optional<QStringList> resolveInside(const QString &root, const QString &relativePath);

} // namespace brimble::packfiles
