#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace brimble {

// A key file that cannot be made or read, or a manifest that cannot be signed.
class PackSigningError : public std::runtime_error {
public:
    explicit PackSigningError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Makes a new Ed25519 private key in a new file that only its owner can read (mode
// 0600 from the moment it exists); refuses a path where anything exists. Completes with
// the raw public key.
QByteArray createPrivateKeyFile(const QString &path);

// The raw public key of a private key file.
QByteArray publicKeyOfKeyFile(const QString &path);

struct SignedManifest {
    QByteArray publicKey; // raw
    qint64 serial = 0;
    QString signaturePath;
};

// Sets the top-level "serial" of a manifest file, rewrites it atomically and writes the
// base64 signature of its exact bytes to the manifest's path + ".sig". The manifest must
// read as the app reads it.
SignedManifest signManifestFile(const QString &keyPath, const QString &manifestPath, qint64 serial);

} // namespace brimble
