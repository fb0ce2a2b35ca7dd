#pragma once

#include "AssetPackManifest.h"
#include "ContentOrigin.h"
#include "ManifestSignature.h"
#include "SerialRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

class HttpClient;
class LocalServers;
class PreferencesStore;

// Where the manifest of a run came from, once it has been loaded: the content server, a
// content server found on the local network (when the configured one could not serve
// it), or the stored copy (when neither could), with the reason and when that copy was
// saved (unknown for one saved before such dates were kept).
struct ManifestOrigin {
    bool storedCopy = false;
    std::optional<QDateTime> savedAt;
    QString fetchFailure;
    // The manifest was fetched, but could not be kept on this machine (the preferences
    // file could not be written, or its lock was held): fetchFailure names that cause,
    // not the server's.
    bool storeFailed = false;
    QUrl url;            // the manifest's address, when it was fetched in this run
    QString localServer; // the announced name of the local server it came from, or empty
};

// Who signed a manifest, and its serial.
struct ManifestTrust {
    QString keyName; // the first characters of the key's base64 text
    qint64 serial = 0;
    QByteArray key; // the raw public key
};

// The manifest was fetched but could not be kept on this machine; the message names the
// local cause.
class ManifestStoreError : public std::runtime_error {
public:
    explicit ManifestStoreError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Whether two addresses are served by the same server (scheme, host and port), or both
// lie on this machine's disk.
bool sameServer(const QUrl &a, const QUrl &b);
// The address of an archive's file name beside a manifest; std::nullopt for a name that
// cannot be a file's (empty, hidden, with a separator).
std::optional<QUrl> besideManifest(const QUrl &manifestUrl, const QUrl &archiveUrl);

// Where the manifest in use came from, for adults: "the content server URL", "the
// school server "NAME" (URL)", "the stored copy from DATE", with the signer and serial
// when it is signed.
QString describeManifestOrigin(const ManifestOrigin &origin, const std::optional<ManifestTrust> &trust);

// A manifest fetched from an address and checked as the app checks the content server's:
// read as the app reads it and, with publisher keys set, signed by one of them.
struct CheckedManifest {
    QUrl url;
    QByteArray body;
    std::optional<QByteArray> signature;
    std::optional<ManifestTrust> trust; // with publisher keys
    AssetPackManifest manifest;         // its archive addresses resolved against url
    QString documentText;               // what is stored when it is not signed
    qint64 serial = 0;                  // the signed serial, or an unsigned document's "serial" (else 0)
};

// The stored copy of the manifest as it is, read without the network.
struct StoredManifest {
    AssetPackManifest manifest;
    std::optional<QDateTime> savedAt;
};

// The manifest and, when there is one, the text of its signature file, as the content
// server has them now; with publisher keys set, `trust` says by which key it is signed.
struct ManifestFiles {
    QByteArray body;
    std::optional<QByteArray> signature;
    std::optional<ManifestTrust> trust;
};

// The content server's manifest: fetched once per run (concurrent callers share one
// fetch), checked against the publisher keys, and stored in the preferences so that
// the stored copy serves when the server cannot be reached.
class ManifestSource {
public:
    static constexpr char kManifestPath[] = "/resource/brimbleeduction/assets/upload/manifest.json";
    static constexpr char kManifestCacheKey[] = "asset_pack_manifest_cache_v1";
    // When the stored copy was saved (milliseconds since the epoch, UTC), so that adults
    // can be told how old the manifest in use is when the server cannot be reached.
    static constexpr char kManifestSavedAtKey[] = "asset_pack_manifest_saved_at_v1";
    // The signature of the stored copy (base64), when publisher keys are set.
    static constexpr char kManifestSignatureKey[] = "asset_pack_manifest_signature_v1";
    // The server the stored copy came from (ContentOrigin::toRecord), so that media keep
    // coming from it while the stored copy serves.
    static constexpr char kManifestOriginKey[] = "asset_pack_manifest_origin_v1";
    // The largest manifest read from a local folder.
    static constexpr qint64 kMaxLocalManifestBytes = 16 * 1024 * 1024;

    // timeLimit bounds the whole manifest response (with its signature file).
    ManifestSource(PreferencesStore &preferences, HttpClient &client, QUrl manifestUrl,
                   std::chrono::milliseconds timeLimit);
    ~ManifestSource();
    ManifestSource(const ManifestSource &) = delete;
    ManifestSource &operator=(const ManifestSource &) = delete;

    // The manifest of this run: once loaded it is kept; concurrent callers share one load.
    QCoro::Task<AssetPackManifest> load();
    // The manifest of this run if one has been loaded, else null.
    const AssetPackManifest *loaded() const { return _manifest ? &*_manifest : nullptr; }
    const ManifestOrigin &origin() const { return _origin; }
    // The server of the manifest in use, which serves this run's media too: before a
    // manifest is loaded, the configured server; with the stored copy, the server that
    // served it. contentOriginSignal() tells of each change.
    const ContentOrigin &contentOrigin() const { return _contentOrigin; }
    ContentOriginSignal &contentOriginSignal() { return _originSignal; }
    // The stored copy, std::nullopt when there is none or it cannot be read (or, with
    // publisher keys, its signature no longer verifies).
    QCoro::Task<std::optional<StoredManifest>> storedManifest();
    // "2026-05-04 09:30 UTC" (local time), or "an unknown date".
    static QString describeSavedAt(const std::optional<QDateTime> &savedAt);

    // The server's manifest as it stands now, read as the app reads it, for mirroring;
    // with publisher keys set its signature must verify.
    QCoro::Task<QByteArray> fetchDocument();
    // The manifest with its signature file; with publisher keys set the signature must
    // verify (ManifestSignatureError otherwise).
    QCoro::Task<ManifestFiles> fetchFiles();

    // A manifest at another address (a server on the local network), read and its
    // signature checked as above (not yet its serial: see serialProblem); throws
    // ManifestSignatureError (not logged) or the fetch's own failure.
    QCoro::Task<CheckedManifest> fetchChecked(QUrl manifestUrl, std::chrono::milliseconds limit);
    // The servers on the local network that may stand in for the content server, and
    // serve archives; null: none.
    // Why a signed manifest may not replace the stored copy (its serial is behind, or the
    // same with other bytes), or empty.
    QString serialProblem(const CheckedManifest &checked) const;
    void setLocalServers(LocalServers *servers) { _localServers = servers; }

    // The keys a manifest must be signed with; by default the setting publisher_keys.
    void setPublisherKeys(PublisherKeys keys) { _publisherKeys = std::move(keys); }
    // Where the newest signed manifest accepted is recorded (beside the pack indexes, out
    // of the preferences); empty (the default): nowhere.
    void setSerialRecordPath(QString path) { _serialRecordPath = std::move(path); }
    bool checksSignatures() const { return _publisherKeys.isSet(); }
    // Who signed the manifest in use (once loaded); std::nullopt without publisher keys.
    std::optional<ManifestTrust> trust() const { return _trust; }
    // Why the content server's manifest was refused in this run, or empty.
    QString refusal() const { return _refusal; }
    // Whether a manifest fetch that failed while the stored copy serves is logged.
    void setLogsFailures(bool enabled) { _logsFailures = enabled; }

    const QUrl &url() const { return _url; }
    // Whether the pack system may use a server address: isAllowedPackAddress, or the
    // own address of a server found on the local network that is in use.
    bool isAllowedAddress(const QUrl &url) const;
    // Why a redirect from `from` to `to` may not be followed, or empty: the target must be
    // an allowed address, and a server found on the local network may only send a
    // request on to itself (its own scheme, host and port).
    QString redirectProblem(const QUrl &from, const QUrl &to) const;
    // An allowed server address, or (only for a manifest in a local folder) a file in that
    // folder or below.
    bool isAllowedArchiveAddress(const QUrl &archiveUrl) const;
    // Where to look for an archive first: beside a signed manifest that came from a
    // folder or another server, under the address's file name; std::nullopt when not
    // needed.
    std::optional<QUrl> archiveBesideManifest(const QUrl &archiveUrl) const;

private:
    struct PendingLoad;
    // The verified stored copy: a fetched manifest may not go back behind it.
    struct StoredTrust {
        QByteArray bytes;
        ManifestTrust trust;
    };
    // Reads the record of the newest signed manifest accepted (a damaged one is named and
    // ignored), and raises it to the stored copy's serial where that is higher (a record
    // older than the copy: one this version had not written yet).
    QCoro::Task<> _readSerialRecord();
    // The record, when one of the publisher keys signed the manifest it names.
    const SerialRecord *_applicableRecord() const;
    QCoro::Task<> _raiseSerialRecord(SerialRecord record);

    QCoro::Task<AssetPackManifest> _load();
    QCoro::Task<AssetPackManifest> _fetch();
    // When the content server could not serve the manifest: the best one of the servers
    // on the local network, stored and in use; std::nullopt when none qualifies.
    QCoro::Task<std::optional<AssetPackManifest>> _fetchFromLocalServer();
    QCoro::Task<AssetPackManifest> _use(CheckedManifest checked, ManifestOrigin origin);
    QCoro::Task<QByteArray> _fetchBody(QUrl url, std::chrono::milliseconds limit);
    // The text of the signature file beside the manifest, std::nullopt when there is none;
    // `limit` is what remains of the manifest's time limit.
    QCoro::Task<std::optional<QByteArray>> _fetchSignatureText(QUrl url, std::chrono::milliseconds limit);
    // A signed manifest's serial against the stored copy's; throws ManifestSignatureError.
    void _checkSerial(const QByteArray &body, const ManifestTrust &trust) const;
    // documentText: the document as stored when it is not signed (then its exact bytes are).
    QCoro::Task<> _store(QByteArray body, QString documentText, std::optional<QByteArray> signature,
                         std::optional<ManifestTrust> trust, ContentOrigin origin);
    void _setContentOrigin(ContentOrigin origin);
    // The server recorded with the stored copy, or the configured one.
    QCoro::Task<ContentOrigin> _storedContentOrigin();
    // Whether the stored copy's signature still verifies (then its serial and bytes are
    // the ones a newer manifest is compared with).
    QCoro::Task<bool> _trustStoredCopy(QString stored);
    [[noreturn]] void _refuse(const ManifestSignatureError &error, bool remember = true);

    PreferencesStore &_preferences;
    HttpClient &_client;
    const QUrl _url;
    const std::chrono::milliseconds _timeLimit;
    std::optional<AssetPackManifest> _manifest;
    std::shared_ptr<PendingLoad> _pendingLoad;
    ManifestOrigin _origin;
    ContentOrigin _contentOrigin;
    ContentOriginSignal _originSignal;
    bool _logsFailures = true;
    PublisherKeys _publisherKeys;
    std::optional<ManifestTrust> _trust;
    std::optional<StoredTrust> _storedTrust;
    QString _serialRecordPath;
    std::optional<SerialRecord> _serialRecord;
    QString _refusal;
    LocalServers *_localServers = nullptr;
};

} // namespace brimble
