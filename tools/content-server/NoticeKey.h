#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

namespace brimble::content_server {

// The notice key's file name in the server's state folder (beside its notices file).
inline constexpr char kNoticeKeyFileName[] = "notice-key.pem";
// A private key in PEM is a few lines.
inline constexpr qint64 kMaxNoticeKeyFileBytes = 16 * 1024;

// The server's own Ed25519 key, with which it signs every notice event it sends, so
// that a machine that lists its public key in notice_keys can tell its notices from
// anyone else's on the network (see notices/NoticeTrust.h in the core). Made at the
// first start and kept in a file that only its owner can read.
class NoticeSigner {
public:
    // Reads the key in `path`, or makes a new one there when there is no file at all
    // (mode 0600; its folder, when missing, 0700). Throws std::runtime_error naming the
    // fault and the path: a file that others may read, that is not a regular file, or
    // that holds no Ed25519 private key (a damaged one is never replaced by itself: the
    // machines that trust its public key would stop showing notices).
    static std::shared_ptr<const NoticeSigner> loadOrCreate(const QString &path);

    // The key in PEM; throws std::runtime_error when it is not an Ed25519 private key.
    explicit NoticeSigner(QByteArray privateKeyPem);
    ~NoticeSigner();
    NoticeSigner(const NoticeSigner &) = delete;
    NoticeSigner &operator=(const NoticeSigner &) = delete;

    // Its public key, base64 of 32 bytes: what notice_keys names.
    QString publicKeyText() const { return _publicKeyText; }
    // Whether loadOrCreate made it.
    bool created() const { return _created; }
    // The signature field line ("sig: BASE64\n") of an event with this id and data.
    QByteArray signatureField(QByteArrayView id, QByteArrayView data) const;

private:
    QByteArray _pem;
    QString _publicKeyText;
    bool _created = false;
};

// The bytes of a regular file of at most `maxBytes` that its owner alone can read or
// write, without following a link and never waiting on a FIFO or a device. `what`
// names it in the errors ("secret file"); `tooLongHint` follows the error of a file that
// is too long. Throws std::runtime_error.
QByteArray readOwnerOnlyFile(const QString &path, qint64 maxBytes, const QString &what,
                             const QString &tooLongHint = {});

} // namespace brimble::content_server
