#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>

namespace brimble {

// Publisher signatures on the manifest: Ed25519 over the exact bytes of manifest.json,
// kept beside it in manifest.json.sig as one line of base64. The publisher's public keys
// are the setting publisher_keys; with them set, only a manifest signed by one of them,
// whose "serial" is not older than the stored copy's, is used.

// Why a manifest is not trusted, in plain English for logs and the command line.
class ManifestSignatureError : public std::runtime_error {
public:
    explicit ManifestSignatureError(const QString &reason)
        : std::runtime_error(reason.toStdString()), _reason(reason)
    {
    }
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

inline constexpr qsizetype kEd25519PublicKeyBytes = 32;
inline constexpr qsizetype kEd25519SignatureBytes = 64;
// A signature file is one line of base64 (88 characters); anything much larger is not one.
inline constexpr qint64 kMaxSignatureFileBytes = 1024;
// A private key file in PEM is a few lines.
inline constexpr qint64 kMaxPrivateKeyFileBytes = 16 * 1024;
// The signature file's name is the manifest's with this appended.
inline constexpr char kSignatureFileSuffix[] = ".sig";
// Characters of a key's base64 text that name it in messages.
inline constexpr qsizetype kKeyNameLength = 8;

// The publisher keys in effect. A setting that names a key that cannot be used leaves
// `problem` set: then no manifest is trusted at all (a typo must never turn checking
// off), and every refusal says why.
struct PublisherKeys {
    QList<QByteArray> keys; // raw 32-byte Ed25519 public keys
    QString problem;
    // Whether manifests must be signed: the setting names at least one key, usable or not.
    bool isSet() const { return !keys.isEmpty() || !problem.isEmpty(); }
};

// Parses the setting's text: base64 keys separated by commas (spaces around them are
// ignored). An empty text sets no keys.
PublisherKeys parsePublisherKeys(const QString &text);
// The same for another setting of Ed25519 public keys (notice_keys): a key that cannot
// be used leaves `problem` set, naming `settingKey` and saying what is then not trusted
// (`untrusted`, such as "no notice from a server found on the network is shown").
PublisherKeys parseEd25519PublicKeys(const QString &text, const QString &settingKey,
                                     const QString &untrusted);
// The keys of the setting publisher_keys (environment, settings files, build default).
PublisherKeys configuredPublisherKeys();

// The name of a key in messages: the first characters of its base64 text.
QString publisherKeyName(const QByteArray &rawKey);
QString publisherKeyText(const QByteArray &rawKey);

// The 64 signature bytes of a signature file's text (base64, surrounding white space
// ignored). Throws ManifestSignatureError for an empty, oversized or malformed text.
QByteArray readSignatureText(const QByteArray &text);

// Checks a manifest's exact bytes against a signature file's text (std::nullopt when
// there is none); completes with the key that verified. Throws ManifestSignatureError
// with the reason: "no signature", "signature does not verify", or the keys' problem.
QByteArray verifyManifestSignature(const PublisherKeys &keys, const QByteArray &manifest,
                                   const std::optional<QByteArray> &signatureText);

// The key of `keys` whose signature `signature` (64 raw bytes) is over `message`; empty
// when none verifies (or the signature is not 64 bytes).
QByteArray keyThatSigned(const PublisherKeys &keys, const QByteArray &message, const QByteArray &signature);

// The top-level integer "serial" of a signed manifest. Throws ManifestSignatureError
// when it is missing or not an integer.
qint64 manifestSerial(const nlohmann::ordered_json &document);

// ---- for publishers ----

// A new Ed25519 private key in PEM. The caller writes it where only its owner can read it.
QByteArray generatePrivateKeyPem();
// The raw public key of a PEM private key. Throws ManifestSignatureError when the text
// is not an Ed25519 private key.
QByteArray publicKeyOfPrivateKey(const QByteArray &pem);
// The raw 64-byte signature of `message` by a PEM private key.
QByteArray signWithPrivateKey(const QByteArray &pem, const QByteArray &message);

// Overwrites a buffer that held secret bytes.
void wipeSecret(QByteArray &bytes);

} // namespace brimble
