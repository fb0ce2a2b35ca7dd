/*
 * Makes private key files, reads the public key out of them, and signs manifests in place. Signing
 * runs as a pipeline: the manifest is read and validated, rebuilt with its new serial, signed in
 * memory, and only then written out with its signature beside it. Errors from the file and
 * signature helpers are rethrown as PackSigningError with the path or reason in the text. Private
 * key text stays in local buffers that are wiped once the key has been used or written.
 */
#include "PackSigning.h"

#include "asset_pack_manager/AssetPackManifest.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "base/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

// Only the owner may read or write a private key.
constexpr mode_t kPrivateKeyMode = 0600;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The private key's text; the caller wipes it after use.
QByteArray readKeyFile(const QString &path)
{
    try {
        return readRegularFile(path, kMaxPrivateKeyFileBytes);
    } catch (const RegularFileError &e) {
        throw PackSigningError(QStringLiteral("Cannot read the key file %1: %2")
                                   .arg(path, e.error() == EFBIG ? QStringLiteral("it is too large for a key")
                                                                 : QString::fromUtf8(e.what())));
    }
}

// QSaveFile collects the bytes in a temporary file and commit() renames it over the target, so a
// failed open, write or commit leaves the previous file as it was.
void writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PackSigningError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace

QByteArray createPrivateKeyFile(const QString &path)
{
    QByteArray pem;
    QByteArray publicKey;
    try {
        pem = generatePrivateKeyPem();
        publicKey = publicKeyOfPrivateKey(pem);
    } catch (const ManifestSignatureError &e) {
        throw PackSigningError(e.reason());
    }
    // Created with its final mode in one step, never over an existing file (or through a
    // link someone left at that path).
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes an existing path fail with EEXIST, and the umask can only take permission bits
    // away from the mode.
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateKeyMode);
    if (fd < 0) {
        // errno is saved first because wiping the key and building the message may change it.
        const int error = errno;
        wipeSecret(pem);
        if (error == EEXIST)
            throw PackSigningError(
                QStringLiteral("%1 already exists; a key file is never overwritten (choose another path)")
                    .arg(path));
        throw PackSigningError(QStringLiteral("Cannot create %1: %2").arg(path, systemError(error)));
    }
    qsizetype written = 0;
    int error = 0;
    // write() may accept only part of the data: if 100 of 119 bytes go out, the next pass sends
    // the remaining 19 from offset 100. An interrupted call is repeated, and a result of 0 becomes
    // EIO so that the loop cannot spin.
    while (written < pem.size()) {
        const ssize_t n = ::write(fd, pem.constData() + written, size_t(pem.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += n;
    }
    // The first error is the one reported; close() runs in every case so that the descriptor is
    // released.
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    wipeSecret(pem);
    // A partial key file is removed, otherwise a retry on the same path would stop at EEXIST.
    if (error) {
        ::unlink(name.constData());
        throw PackSigningError(QStringLiteral("Cannot write %1: %2").arg(path, systemError(error)));
    }
    return publicKey;
}

QByteArray publicKeyOfKeyFile(const QString &path)
{
    QByteArray pem = readKeyFile(path);
    try {
        const QByteArray key = publicKeyOfPrivateKey(pem);
        wipeSecret(pem);
        return key;
    } catch (const ManifestSignatureError &e) {
        wipeSecret(pem);
        throw PackSigningError(QStringLiteral("%1: %2").arg(path, e.reason()));
    }
}

SignedManifest signManifestFile(const QString &keyPath, const QString &manifestPath, qint64 serial)
{
    QByteArray original;
    try {
        original = readRegularFile(manifestPath, kMaxManifestBytes);
    } catch (const RegularFileError &e) {
        throw PackSigningError(QStringLiteral("Cannot read the manifest %1: %2")
                                   .arg(manifestPath, e.error() == EFBIG ? QStringLiteral("it is too large")
                                                                         : QString::fromUtf8(e.what())));
    }
    // Stateless makes a character cut off at the end of the file an error instead of input
    // awaiting more bytes. The conversion happens on assignment to the QString, so hasError() is
    // meaningful only afterwards.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(original);
    if (decoder.hasError())
        throw PackSigningError(QStringLiteral("The manifest %1 is not UTF-8 text").arg(manifestPath));
    Json document;
    try {
        document = parseManifestText(original.constData(), original.constData() + original.size());
        // Signed only when the app can use it.
        AssetPackManifest::fromJson(document, QUrl::fromLocalFile(manifestPath));
    } catch (const std::exception &e) {
        throw PackSigningError(QStringLiteral("The manifest %1 is not one the app can read: %2")
                                   .arg(manifestPath, QString::fromUtf8(e.what())));
    }
    // The serial leads the document, where a reader sees it first.
    Json signedDocument = Json::object();
    signedDocument["serial"] = serial;
    // The ordered JSON type keeps insertion order, and an old serial is skipped so it cannot
    // overwrite the new one: with serial 7, {"packs": [], "serial": 3} becomes {"serial": 7,
    // "packs": []}.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.key() != "serial")
            signedDocument[it.key()] = it.value();
    }
    // The signature covers exactly these bytes, final line break included, so the same buffer must
    // be both signed and written.
    const QByteArray bytes = QByteArray::fromStdString(signedDocument.dump(2)) + '\n';

    QByteArray pem = readKeyFile(keyPath);
    SignedManifest result;
    QByteArray signature;
    try {
        result.publicKey = publicKeyOfPrivateKey(pem);
        signature = signWithPrivateKey(pem, bytes);
    } catch (const ManifestSignatureError &e) {
        wipeSecret(pem);
        throw PackSigningError(QStringLiteral("%1: %2").arg(keyPath, e.reason()));
    }
    wipeSecret(pem);
    result.serial = serial;
    result.signaturePath = manifestPath + QLatin1String(kSignatureFileSuffix);
    // Nothing is written before this point, so an unreadable manifest or unusable key leaves both
    // files untouched.
    writeAtomically(manifestPath, bytes);
    writeAtomically(result.signaturePath, signature.toBase64() + '\n');
    return result;
}

} // namespace brimble
