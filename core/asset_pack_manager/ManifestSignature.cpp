/*
 * Checks and makes Ed25519 signatures with OpenSSL and reads the lists of public keys they are
 * checked against. Key text is parsed into raw 32-byte keys or a problem text, and a signature
 * counts when one of those keys verifies it over the exact bytes of the message. The manifest
 * check takes base64 signature text and throws with a reason, while keyThatSigned takes raw
 * signature bytes and answers with an empty result. The signing side reads its private key from
 * unencrypted PEM, the form in which new keys are generated.
 */
#include "ManifestSignature.h"

#include "base/AppSettings.h"

#include <nlohmann/json.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace brimble {

namespace {

// These deleters release the OpenSSL objects on each return and throw. unique_ptr does not call
// them for null, so a failed allocation can be held and tested like any other result.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Every encoding of the eight points of small order (order 1, 2, 4 or 8), with the sign
// bit of x cleared: their five y coordinates (0, 1, p - 1 and the two of order 8), and p
// and p + 1, which also read as 0 and 1 (p = 2^255 - 19); any other y plus p needs more
// than 255 bits.
constexpr unsigned char kSmallOrderEncodings[][kEd25519PublicKeyBytes] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// A key of small order is no one's key: OpenSSL takes any 32 bytes, and under such a key
// a signature made without any private key verifies (under the identity, R = identity and
// S = 0 verify for every message).
bool hasSmallOrder(const QByteArray &raw)
{
    // The top bit of the last byte is the sign of x, which the table leaves out, so it is masked
    // first: 0xff is compared as 0x7f. The caller must have checked that the key has 32 bytes,
    // since raw[31] is read at once.
    for (const auto &encoding : kSmallOrderEncodings) {
        bool same = (static_cast<unsigned char>(raw[31]) & 0x7f) == encoding[31];
        // Only the other 31 bytes are left to compare; the loop ends at the first one that
        // differs.
        for (qsizetype i = 0; same && i < kEd25519PublicKeyBytes - 1; ++i)
            same = static_cast<unsigned char>(raw[i]) == encoding[i];
        if (same)
            return true;
    }
    return false;
}

Pkey publicKey(const QByteArray &raw)
{
    // The length test has to come first, because hasSmallOrder reads fixed positions. Null stands
    // for each kind of refusal, OpenSSL's own included.
    if (raw.size() != kEd25519PublicKeyBytes || hasSmallOrder(raw))
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char *>(raw.constData()),
                                            size_t(raw.size())));
}

bool verifies(const QByteArray &rawKey, const QByteArray &message, const QByteArray &signature)
{
    const Pkey key = publicKey(rawKey);
    const MdCtx context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also has no update step, so the
    // whole message goes to a single EVP_DigestVerify call.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means verified. A mismatch gives 0 and other errors can give a negative value, which
    // would count as true if the result were used as a bool.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

Pkey privateKey(const QByteArray &pem)
{
    // The BIO reads straight from the bytes of pem without copying them, so pem must outlive it.
    const Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        throw ManifestSignatureError(QStringLiteral("out of memory"));
    // No passphrase prompt: a key file with one is refused like any unreadable key.
    Pkey key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr));
    // PEM can hold other kinds of key, such as RSA, so the type is checked as well. Callers get a
    // usable Ed25519 key or an exception, not null.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw ManifestSignatureError(
            QStringLiteral("the key file does not hold an unencrypted Ed25519 private key in PEM"));
    return key;
}

QByteArray strictBase64(const QByteArray &text)
{
    // By default Qt skips characters that are not base64; this option makes them an error. Failure
    // and empty input both give an empty array, so callers tell good input by the decoded length.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

PublisherKeys parsePublisherKeys(const QString &text)
{
    return parseEd25519PublicKeys(text, QStringLiteral("publisher_keys"),
                                  QStringLiteral("no manifest is trusted"));
}

// Gives either keys or a problem, not both; blank text gives neither. settingKey and untrusted
// only fill in the message.
PublisherKeys parseEd25519PublicKeys(const QString &text, const QString &settingKey, const QString &untrusted)
{
    PublisherKeys result;
    if (text.trimmed().isEmpty())
        return result;
    const QStringList parts = text.split(u',');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        const QByteArray raw = strictBase64(part.toLatin1());
        // 32 bytes take 44 base64 characters, so the limit of 64 leaves room for a normal key and
        // refuses long text. An empty part, as after a trailing comma, is refused too.
        const bool wellFormed = !part.isEmpty() && part.size() <= 2 * kEd25519PublicKeyBytes &&
                                raw.size() == kEd25519PublicKeyBytes;
        // The key object is built only to see whether OpenSSL accepts it, then dropped; the raw
        // bytes are what is kept.
        if (!wellFormed || !publicKey(raw)) {
            const QString what = wellFormed && hasSmallOrder(raw)
                                     ? QStringLiteral("is a placeholder of small order that anyone can sign "
                                                      "for without a private key, not a real key")
                                     : QStringLiteral("is not a base64 Ed25519 public key of 32 bytes");
            // The text of a public key is no secret, but a mistyped one is best shown short.
            result.problem =
                QStringLiteral("%1 is not usable: key %2 (\"%3\") %4, so %5 until it is corrected")
                    .arg(settingKey)
                    .arg(i + 1)
                    .arg(part.left(kKeyNameLength) +
                             (part.size() > kKeyNameLength ? QStringLiteral("…") : QString()),
                         what, untrusted);
            // One bad entry voids the whole list: with a good key 1 and a bad key 2, no key is
            // left and the problem names key 2.
            result.keys.clear();
            return result;
        }
        // Repeats are dropped by their decoded bytes, and the keys stay in the order they were
        // written.
        if (!result.keys.contains(raw))
            result.keys.append(raw);
    }
    return result;
}

PublisherKeys configuredPublisherKeys()
{
    // The setting is read and parsed again on each call, so callers see its current text.
    return parsePublisherKeys(publisherKeysText());
}

QString publisherKeyText(const QByteArray &rawKey)
{
    return QString::fromLatin1(rawKey.toBase64());
}

QString publisherKeyName(const QByteArray &rawKey)
{
    // A short label for people. Different keys can begin alike, so identity has to be decided on
    // the raw bytes.
    return publisherKeyText(rawKey).left(kKeyNameLength);
}

QByteArray readSignatureText(const QByteArray &text)
{
    // The size is tested before any trimming or decoding, so an oversized file costs no further
    // work.
    if (text.size() > kMaxSignatureFileBytes)
        throw ManifestSignatureError(
            QStringLiteral("signature does not verify (the signature file is larger than %1 bytes)")
                .arg(kMaxSignatureFileBytes));
    // Spaces and a final newline around the text are accepted; a line break inside the base64 is
    // not, as strictBase64 stops at it.
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw ManifestSignatureError(QStringLiteral("no signature (the signature file is empty)"));
    const QByteArray signature = strictBase64(trimmed);
    if (signature.size() != kEd25519SignatureBytes)
        throw ManifestSignatureError(QStringLiteral(
            "signature does not verify (the signature file is not a base64 Ed25519 signature)"));
    return signature;
}

QByteArray verifyManifestSignature(const PublisherKeys &keys, const QByteArray &manifest,
                                   const std::optional<QByteArray> &signatureText)
{
    // A key list with a problem holds no keys, so without this test the error would blame the
    // signature instead of the setting.
    if (!keys.problem.isEmpty())
        throw ManifestSignatureError(keys.problem);
    if (!signatureText)
        throw ManifestSignatureError(QStringLiteral("no signature"));
    const QByteArray signature = readSignatureText(*signatureText);
    // One matching key is enough, and it is returned so that the caller knows which one signed.
    // With no keys there is nothing to try, and the throw below follows.
    for (const QByteArray &key : keys.keys) {
        if (verifies(key, manifest, signature))
            return key;
    }
    throw ManifestSignatureError(QStringLiteral("signature does not verify"));
}

// Works like verifyManifestSignature, but on a raw signature and without exceptions: a wrong
// length, an empty key list or no match all give an empty array.
QByteArray keyThatSigned(const PublisherKeys &keys, const QByteArray &message, const QByteArray &signature)
{
    if (signature.size() != kEd25519SignatureBytes)
        return {};
    for (const QByteArray &key : keys.keys) {
        if (verifies(key, message, signature))
            return key;
    }
    return {};
}

qint64 manifestSerial(const nlohmann::ordered_json &document)
{
    if (document.is_object()) {
        const auto found = document.find("serial");
        // A serial written as 5.0 or "5" is not an integer in JSON terms and ends in the error
        // below.
        if (found != document.end() && found->is_number_integer()) {
            // The largest value that fits is 9223372036854775807. One more would turn negative in
            // the conversion to qint64 and rank below every ordinary serial.
            if (found->is_number_unsigned() &&
                found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
                throw ManifestSignatureError(QStringLiteral("the manifest's \"serial\" is too large"));
            return found->get<qint64>();
        }
    }
    throw ManifestSignatureError(QStringLiteral("the signed manifest has no integer \"serial\""));
}

QByteArray generatePrivateKeyPem()
{
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // A secure-memory BIO, which OpenSSL clears when it is freed, because the PEM text in it is
    // the private key.
    const Bio bio(BIO_new(BIO_s_secmem()));
    // The null cipher writes the key unencrypted, the only form privateKey accepts.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ManifestSignatureError(QStringLiteral("could not make an Ed25519 key"));
    // data points into the BIO's own buffer, so the bytes are copied out before bio is freed on
    // return. That copy is ordinary memory; wipeSecret can clear it.
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(length));
}

QByteArray publicKeyOfPrivateKey(const QByteArray &pem)
{
    const Pkey key = privateKey(pem);
    QByteArray raw(kEd25519PublicKeyBytes, '\0');
    // length goes in as the room in the buffer and comes back as the bytes written, hence the
    // second check.
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1 ||
        length != size_t(kEd25519PublicKeyBytes))
        throw ManifestSignatureError(QStringLiteral("could not read the public key of the private key"));
    return raw;
}

// The result is raw bytes, as keyThatSigned takes them; verifyManifestSignature expects them as
// base64 text. Ed25519 uses no randomness in signing, so the same key and message give the same
// signature.
QByteArray signWithPrivateKey(const QByteArray &pem, const QByteArray &message)
{
    const Pkey key = privateKey(pem);
    const MdCtx context(EVP_MD_CTX_new());
    QByteArray signature(kEd25519SignatureBytes, '\0');
    size_t length = size_t(signature.size());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        length != size_t(kEd25519SignatureBytes))
        throw ManifestSignatureError(QStringLiteral("could not sign with the private key"));
    return signature;
}

void wipeSecret(QByteArray &bytes)
{
    // OPENSSL_cleanse is used because a plain memset before the release may be optimized away.
    // data() detaches a shared QByteArray, so only this object's bytes are wiped: call it on the
    // sole holder of the secret.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace brimble
