/*
 * Gets the server's notice key from its file, or makes one, and signs with it. With nothing at the
 * path, loadOrCreate generates a key and stores it through createOwnerOnlyFile; when something is
 * there, or another process made the file first, it reads it through readOwnerOnlyFile. Either way
 * the PEM goes into a NoticeSigner, which derives the public key text once and keeps the PEM for
 * signatureField until it is destroyed.
 */
#include "NoticeKey.h"

#include "asset_pack_manager/ManifestSignature.h"
#include "notices/NoticeTrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brimble::content_server {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const QString &message)
{
    // Unwinding does not release a raw descriptor or a temporary file, so callers close and unlink
    // before they call this.
    throw std::runtime_error(message.toStdString());
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    // write may take fewer bytes than asked, so each round goes on from `done`.
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// Writes `bytes` to a new file at `path` that only its owner can read, whole or not at
// all: written beside it, flushed and then linked in, so that a file already there (a
// second server starting at the same moment made one) is never replaced. False when
// there is such a file.
bool createOwnerOnlyFile(const QString &path, const QByteArray &bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath makes the parents with default permissions; only the last folder is limited to its
    // owner. mkdir fails on an existing folder, so the final isDir accepts one that another
    // process made after the first check.
    if (!QFileInfo(folder).isDir() &&
        !(QDir().mkpath(QFileInfo(folder).absolutePath()) &&
          QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) &&
        !QFileInfo(folder).isDir())
        fail(QStringLiteral("cannot make the notice key file %1: cannot create the folder %2")
                 .arg(path, folder));
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        fail(QStringLiteral("cannot make the notice key file %1: %2").arg(path, errnoText(errno)));
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno; a failed write or flush is reported ahead of
    // a failed close.
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.constData());
        fail(QStringLiteral("cannot write the notice key file %1: %2").arg(path, errnoText(error)));
    }
    // link fails when the name is taken, where rename would replace the file. Once it succeeds the
    // file has both names, so removing the temporary one loses nothing.
    const bool linked = ::link(temporary.constData(), QFile::encodeName(path).constData()) == 0;
    const int linkError = errno;
    ::unlink(temporary.constData());
    if (!linked && linkError == EEXIST)
        return false;
    if (!linked)
        fail(QStringLiteral("cannot make the notice key file %1: %2").arg(path, errnoText(linkError)));
    // The new name is an entry in the folder and needs its own flush to outlast a power failure.
    // The file itself is complete by now, so a failure here is not reported.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

} // namespace

QByteArray readOwnerOnlyFile(const QString &path, qint64 maxBytes, const QString &what,
                             const QString &tooLongHint)
{
    const QByteArray name = QFile::encodeName(path);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type is seen.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        fail(QStringLiteral("cannot open the %1 %2: %3").arg(what, path, errnoText(errno)));
    struct stat info {};
    // Asked of the open descriptor, not the path, so that the file checked is the one read below
    // even if the path changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(QStringLiteral("the %1 %2 is not a regular file").arg(what, path));
    }
    // Mode 0640 leaves 0040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        fail(QStringLiteral("the %1 %2 can be read or written by others than its owner (mode %3); make it "
                            "mode 0600 (chmod 600)")
                 .arg(what, path)
                 .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    // One byte past the bound tells a file that is too long, also one that grew.
    QByteArray bytes(maxBytes + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    int readError = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            readError = errno;
        if (count <= 0)
            break;
        filled += count;
    }
    ::close(fd);
    if (readError != 0) {
        wipeSecret(bytes);
        fail(QStringLiteral("cannot read the %1 %2: %3").arg(what, path, errnoText(readError)));
    }
    // For a `maxBytes` of 16384 the buffer holds 16385: a file of 16384 bytes passes, and a longer
    // one fills the buffer and is refused.
    if (filled > maxBytes) {
        wipeSecret(bytes);
        fail(QStringLiteral("the %1 %2 is longer than %3 bytes%4")
                 .arg(what, path)
                 .arg(maxBytes)
                 .arg(tooLongHint.isEmpty() ? QString() : QStringLiteral("; ") + tooLongHint));
    }
    bytes.truncate(filled);
    return bytes;
}

NoticeSigner::NoticeSigner(QByteArray privateKeyPem) : _pem(std::move(privateKeyPem))
{
    try {
        // Deriving the public key also checks the PEM, so a signer that exists holds a usable key.
        _publicKeyText = publisherKeyText(publicKeyOfPrivateKey(_pem));
    } catch (const ManifestSignatureError &) {
        // The destructor does not run for an object whose constructor throws, so the key is wiped
        // here.
        wipeSecret(_pem);
        throw std::runtime_error("not an unencrypted Ed25519 private key in PEM");
    }
}

NoticeSigner::~NoticeSigner()
{
    wipeSecret(_pem);
}

std::shared_ptr<const NoticeSigner> NoticeSigner::loadOrCreate(const QString &path)
{
    struct stat info {};
    bool created = false;
    QByteArray pem;
    // lstat sees a link itself, so even a dangling one counts as present and no key is made;
    // readOwnerOnlyFile then refuses it. Errors other than ENOENT also lead to the read, which
    // reports them.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT) {
        pem = generatePrivateKeyPem();
        created = createOwnerOnlyFile(path, pem);
        if (!created)
            wipeSecret(pem); // another server made one meanwhile: that one counts
    }
    if (!created)
        pem = readOwnerOnlyFile(path, kMaxNoticeKeyFileBytes, QStringLiteral("notice key file"));
    std::shared_ptr<NoticeSigner> signer;
    try {
        signer = std::make_shared<NoticeSigner>(std::move(pem));
    } catch (const std::runtime_error &) {
        fail(QStringLiteral("the notice key file %1 does not hold an unencrypted Ed25519 private key in PEM "
                            "(is it damaged?); move it away and start the server again to make a new "
                            "key, then give the machines its public key for notice_keys "
                            "(--print-notice-key)")
                 .arg(path));
    }
    signer->_created = created;
    return signer;
}

QByteArray NoticeSigner::signatureField(QByteArrayView id, QByteArrayView data) const
{
    // toBase64 adds no line breaks, so the newline at the end is the only one after the field's
    // name.
    return QByteArray(kNoticeSignatureField) + ": " +
           signWithPrivateKey(_pem, noticeSignedBytes(id, data)).toBase64() + '\n';
}

} // namespace brimble::content_server
