#include "Fakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/ManifestSignature.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <memory>

using namespace brimble;
using test::HttpReply;
using test::PackRecord;

namespace {

const QString kManifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
// The signature lies beside the manifest under the manifest's full name plus this ending; the
// folder test names its file in the same way.
const QString kSignaturePath = kManifestPath + QStringLiteral(".sig");
// Holds the archives beside the manifest. A relative address such as songs.zip leads here, and so
// does the first attempt for an absolute address, by its file name.
const QString kUploadFolder = QStringLiteral("/resource/brimbleeduction/assets/upload/");
const QString kCacheKey = QString::fromLatin1(AssetPackManager::kManifestCacheKey);
const QString kSignatureKey = QString::fromLatin1(AssetPackManager::kManifestSignatureKey);
const QByteArray kArchive =
    test::packArchive(QStringLiteral("songs"), {{"index.html", "the publisher's songs"}});
// A well-formed archive for the same pack id. A manifest carrying its digest would let it through
// the digest check, which leaves the signature as the barrier.
const QByteArray kHostileArchive =
    test::packArchive(QStringLiteral("songs"), {{"index.html", "<script>evil</script>"}});

// Private keys of two publishers and a stranger, made once.
struct Keys {
    // Each member generates its own pair, so a signature made with one key does not verify with
    // another.
    QByteArray first = generatePrivateKeyPem();
    QByteArray second = generatePrivateKeyPem();
    QByteArray stranger = generatePrivateKeyPem();
};
const Keys &keys()
{
    // Made on the first call and kept until the program ends, so the tests may hold references to
    // single keys.
    static const Keys made;
    return made;
}

QByteArray manifestWith(qint64 serial, const QString &url, const QString &sha256,
                        const QByteArray &extra = {})
{
    // The document as a publisher writes it: a serial and the packs.
    auto document = nlohmann::ordered_json::parse(
        test::manifestJson(
            {{QStringLiteral("songs"), 1, url, sha256, 0, QStringLiteral("songs/index.html"), {}}})
            .toStdString());
    // The serial goes first and the packs follow in insertion order, so equal arguments give equal
    // bytes. The row with the same serial and the same bytes depends on this.
    nlohmann::ordered_json signedDocument = {{"serial", serial}};
    signedDocument["packs"] = document["packs"];
    // The extra bytes stand outside the JSON document, just before the final newline. They must be
    // white space to keep the document valid: " " changes the bytes and the signature but not the
    // content.
    return QByteArray::fromStdString(signedDocument.dump(2)) + extra + '\n';
}
QByteArray manifestOfSerial(qint64 serial, const QByteArray &extra = {})
{
    return manifestWith(serial, QStringLiteral("songs.zip"), test::sha256Hex(kArchive), extra);
}

QByteArray signatureOf(const QByteArray &pem, const QByteArray &body)
{
    return signWithPrivateKey(pem, body).toBase64() + '\n';
}

// Builds the key set directly, without going through parsePublisherKeys(), and leaves its problem
// text empty.
PublisherKeys keysOf(std::initializer_list<QByteArray> pems)
{
    PublisherKeys result;
    for (const QByteArray &pem : pems)
        result.keys.append(publicKeyOfPrivateKey(pem));
    return result;
}

// A manager with publisher keys on its own store and folder, against the test server.
struct SignedServer {
    QTemporaryDir dir;
    test::TestHttpServer server;
    test::FakePreferencesStore store;
    std::unique_ptr<AssetPackManager> manager;
    // Starts with the first publisher alone. A change takes effect at the next restart(), which
    // hands the keys to the new manager.
    PublisherKeys publisherKeys = keysOf({keys().first});

    SignedServer()
    {
        // The honest archive is there from the start; a test that needs another one routes the
        // same path again.
        server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(kArchive));
    }

    // Stands for a new run of the program: the new manager has nothing in memory, while the store
    // and the folder keep what earlier runs left. An empty address means the test server's
    // manifest.
    void restart(const QUrl &url = {})
    {
        manager = std::make_unique<AssetPackManager>(store, dir.path(),
                                                     url.isEmpty() ? server.url(kManifestPath) : url);
        manager->setPublisherKeys(publisherKeys);
    }
    // No value removes the signature route, while an empty value serves a signature file without
    // content. The manager is tested with both.
    void serve(const QByteArray &body, const std::optional<QByteArray> &signature)
    {
        server.route("GET", kManifestPath, HttpReply::json(body));
        if (signature)
            server.route("GET", kSignaturePath, HttpReply::ok(*signature, "text/plain"));
        else
            server.removeRoute("GET", kSignaturePath);
    }
    // A stored copy as a run that trusted it left it.
    void storeCopy(const QByteArray &body, const QByteArray &signature)
    {
        // The body keeps its final newline, because the signature covers it. The signature loses
        // its own, which is not part of the base64 text.
        store.values.insert(kCacheKey, QString::fromUtf8(body));
        store.values.insert(kSignatureKey, QString::fromLatin1(signature.trimmed()));
    }
    qint64 loadedSerial()
    {
        // Restarting first means that the serial comes from the server or the store and not from
        // an earlier manager's memory. -1 says that a manifest loaded without being trusted by a
        // signature; a failed load throws through to the caller.
        restart();
        const AssetPackManifest manifest = test::run(manager->loadManifest());
        Q_UNUSED(manifest);
        return manager->manifestTrust() ? manager->manifestTrust()->serial : -1;
    }
    int archiveRequests() const { return server.count("GET", kUploadFolder + QStringLiteral("songs.zip")); }
};

// The damaged variant has an intact body and one altered signature character. Table rows carry
// these values as int, hence the casts.
enum class Stored { None, Serial42, Serial42Damaged };

// The encodings of the points of small order: the seven y coordinates (the canonical five
// and the non-canonical p and p + 1), each with the sign bit of x clear and set.
QByteArray smallOrderPoint(const char *hex, bool signBit)
{
    QByteArray raw = QByteArray::fromHex(hex);
    if (signBit)
        raw[31] = char(raw[31] | 0x80);
    return raw;
}
const QList<std::pair<const char *, const char *>> kSmallOrderPoints = {
    {"all zero, y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"the identity, y = 1", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"order 8, first", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
    {"order 8, second", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
    {"y = p - 1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p, non-canonical 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p + 1, non-canonical identity", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
};

// Whether OpenSSL by itself takes a signature under a raw public key.
bool opensslVerifies(const QByteArray &rawKey, const QByteArray &message, const QByteArray &signature)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(rawKey.constData()), 32);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool verified =
        key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(
            context, reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified;
}

// A manifest "signed" without any private key: R the identity and S zero. Under a key of
// order n it verifies whenever the message's hash is a multiple of n, so the spaces at
// its end are varied until OpenSSL takes it (64 tries: for order 8 all fail with odds of
// 2e-4, and the messages are fixed). Empty when none is taken.
std::pair<QByteArray, QByteArray> forgedManifest(const QByteArray &rawKey)
{
    QByteArray signature(64, '\0');
    signature[0] = 1;
    for (int spaces = 0; spaces < 64; ++spaces) {
        const QByteArray body = manifestOfSerial(99, QByteArray(spaces, ' '));
        if (opensslVerifies(rawKey, body, signature))
            return {body, signature.toBase64() + '\n'};
    }
    return {};
}

} // namespace

class TestManifestSignature : public QObject {
    Q_OBJECT
private slots:
    void keySetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("keyCount");
        QTest::addColumn<bool>("usable");
        const QString a = publisherKeyText(publicKeyOfPrivateKey(keys().first));
        const QString b = publisherKeyText(publicKeyOfPrivateKey(keys().second));
        // No setting is a valid state without keys, unlike a bad setting, which also yields no
        // keys but reports a problem.
        QTest::newRow("unset") << QString() << 0 << true;
        QTest::newRow("one") << a << 1 << true;
        QTest::newRow("two with spaces") << QStringLiteral(" %1 , %2 ").arg(a, b) << 2 << true;
        // Duplicates are merged, so the count is 1.
        QTest::newRow("the same twice") << a + u',' + a << 1 << true;
        // Any bad key refuses every manifest rather than dropping the check.
        QTest::newRow("one bad among good") << a + QStringLiteral(",not-a-key") << 0 << false;
        // The comma leaves an empty last entry, which counts as a bad key and is not skipped.
        QTest::newRow("a trailing comma") << a + u',' << 0 << false;
        // Correct base64, but one byte short of the 32 that an Ed25519 public key has.
        QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << 0 << false;
        QTest::newRow("a private key's PEM") << QString::fromLatin1(keys().first) << 0 << false;
    }
    void keySetting()
    {
        QFETCH(QString, setting);
        const PublisherKeys parsed = parsePublisherKeys(setting);
        QTEST(int(parsed.keys.size()), "keyCount");
        QTEST(parsed.problem.isEmpty(), "usable");
        // A setting that cannot be read still counts as set, with no keys in it. If it counted as
        // unset, a typing error would switch the signature check off.
        QCOMPARE(parsed.isSet(), !setting.isEmpty());
        // The private key is never echoed back in the message.
        QVERIFY(!parsed.problem.contains(QStringLiteral("PRIVATE KEY")));
        // Twenty characters from position 40 lie past the PEM header line, within the encoded key.
        // This catches a message that quotes key material without the words checked above.
        QVERIFY(!parsed.problem.contains(QString::fromLatin1(keys().first).mid(40, 20)));
    }

    // A key of small order is a placeholder, not a publisher's key: under it a signature
    // verifies that no one made with a private key.
    void smallOrderKey_data()
    {
        QTest::addColumn<QByteArray>("rawKey");
        QTest::addColumn<bool>("usable");
        for (const auto &[name, hex] : kSmallOrderPoints) {
            QTest::newRow(name) << smallOrderPoint(hex, false) << false;
            QTest::addRow("%s, sign bit set", name) << smallOrderPoint(hex, true) << false;
        }
        QTest::newRow("a publisher's key") << publicKeyOfPrivateKey(keys().first) << true;
        // One bit away from a placeholder is an ordinary point.
        QTest::newRow("y = 2") << smallOrderPoint(
                                      "0200000000000000000000000000000000000000000000000000000000000000",
                                      false)
                               << true;
    }
    void smallOrderKey()
    {
        QFETCH(QByteArray, rawKey);
        QFETCH(bool, usable);
        const QString text = publisherKeyText(rawKey);
        for (const QString &setting :
             {text, publisherKeyText(publicKeyOfPrivateKey(keys().second)) + u',' + text}) {
            const PublisherKeys parsed = parsePublisherKeys(setting);
            QCOMPARE(parsed.problem.isEmpty(), usable);
            if (usable)
                continue;
            QVERIFY(parsed.keys.isEmpty());
            QVERIFY2(parsed.problem.startsWith(QStringLiteral("publisher_keys is not usable: key ")) &&
                         parsed.problem.contains(QStringLiteral("small order")),
                     qPrintable(parsed.problem));
        }
    }

    // With a placeholder key in the setting, a manifest signed without a private key (one
    // that OpenSSL itself takes under that key) is never used, nor stored, nor any of its
    // archives fetched; a stored copy is left as it was.
    void forgedSignatureUnderAPlaceholderKey_data()
    {
        QTest::addColumn<QByteArray>("rawKey");
        QTest::addColumn<bool>("storedCopy");
        for (const auto &[name, hex] : kSmallOrderPoints) {
            QTest::newRow(name) << smallOrderPoint(hex, false) << false;
            QTest::addRow("%s, sign bit set", name) << smallOrderPoint(hex, true) << false;
        }
        QTest::newRow("the identity, with a stored copy")
            << smallOrderPoint(kSmallOrderPoints[1].second, false) << true;
    }
    void forgedSignatureUnderAPlaceholderKey()
    {
        QFETCH(QByteArray, rawKey);
        QFETCH(bool, storedCopy);
        const auto [forged, signature] = forgedManifest(rawKey);
        // OpenSSL alone takes the forgery under every one of these encodings: the attack is
        // real, and only the key check stops it.
        QVERIFY(!forged.isEmpty());
        SignedServer s;
        s.publisherKeys = parsePublisherKeys(publisherKeyText(rawKey));
        s.server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(kHostileArchive));
        const QByteArray stored = manifestOfSerial(42);
        if (storedCopy)
            s.storeCopy(stored, signatureOf(keys().first, stored));
        s.serve(forged, signature);
        s.restart();
        QVERIFY_THROWS_EXCEPTION(AssetPackException,
                                 test::run(s.manager->ensurePack(QStringLiteral("songs"), {})));
        QVERIFY(!s.manager->manifestTrust());
        QVERIFY2(s.manager->manifestRefusal().startsWith(QStringLiteral("publisher_keys is not usable")),
                 qPrintable(s.manager->manifestRefusal()));
        QCOMPARE(s.archiveRequests(), 0);
        QCOMPARE(s.store.values.value(kCacheKey).toString().toUtf8(), storedCopy ? stored : QByteArray());
        QVERIFY(!QFileInfo::exists(s.dir.path() + QStringLiteral("/brimble_content/songs")));
    }

    void signatureText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason"); // empty: read
        // The signed message does not matter here, since readSignatureText() gets the text alone
        // and cannot verify it against a body.
        const QByteArray good = signWithPrivateKey(keys().first, "m").toBase64();
        QTest::newRow("one line") << good + '\n' << QString();
        QTest::newRow("white space around") << "\r\n  " + good + " \n\n" << QString();
        QTest::newRow("empty") << QByteArray() << "no signature";
        // White space is trimmed before the test for emptiness, so a blank file counts as having
        // no signature and not as a malformed one.
        QTest::newRow("blank") << QByteArray(" \n") << "no signature";
        QTest::newRow("garbage") << QByteArray("hello there") << "signature does not verify";
        // Decodes without error, to one byte less than a signature has, so the length must be
        // checked after decoding.
        QTest::newRow("63 bytes") << QByteArray(63, 's').toBase64() << "signature does not verify";
        // A lenient decoder would skip the asterisk and arrive at the good signature; this row
        // requires strict decoding.
        QTest::newRow("base64 with a stray character")
            << good.left(40) + '*' + good.mid(40) << "signature does not verify";
        QTest::newRow("too large") << QByteArray(kMaxSignatureFileBytes + 1, 'A')
                                   << "signature does not verify";
    }
    void signatureText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        try {
            // Reached past the call only if the text was read, so the next check fails the row
            // when a refusal was expected.
            QCOMPARE(readSignatureText(text).size(), kEd25519SignatureBytes);
            QVERIFY2(reason.isEmpty(), "the text should have been refused");
        } catch (const ManifestSignatureError &e) {
            // The second condition is needed because every string starts with an empty one:
            // without it, a good text that was refused would pass.
            QVERIFY2(e.reason().startsWith(reason) && !reason.isEmpty(), qPrintable(e.reason()));
        }
    }

    // What the server offers, what the store holds, and which manifest a run uses.
    void trust_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("signature"); // "missing": no signature file
        QTest::addColumn<int>("stored");           // Stored
        QTest::addColumn<bool>("twoKeys");
        QTest::addColumn<qint64>("usedSerial"); // 0: no manifest at all
        QTest::addColumn<QString>("refusal");   // how the reason starts

        const QByteArray body43 = manifestOfSerial(43);
        const QByteArray &first = keys().first;
        QTest::newRow("good signature")
            << body43 << signatureOf(first, body43) << int(Stored::None) << false << qint64(43) << QString();
        QTest::newRow("good signature, newer than the stored one")
            << body43 << signatureOf(first, body43) << int(Stored::Serial42) << false << qint64(43)
            << QString();
        QByteArray changed = body43;
        // Changes one letter of the archive's name. The document stays valid JSON of the same
        // length, so the signature is what reveals the change.
        changed[changed.indexOf("songs.zip")] = 'S';
        QTest::newRow("a changed byte") << changed << signatureOf(first, body43) << int(Stored::None) << false
                                        << qint64(0) << "signature does not verify";
        // The refusal and the use of serial 42 go together: the reason is still reported when the
        // stored copy takes over.
        QTest::newRow("a changed byte, stored copy kept")
            << changed << signatureOf(first, body43) << int(Stored::Serial42) << false << qint64(42)
            << "signature does not verify";
        QTest::newRow("another key") << body43 << signatureOf(keys().stranger, body43)
                                     << int(Stored::Serial42) << false << qint64(42)
                                     << "signature does not verify";
        QTest::newRow("no signature file") << body43 << QByteArray("missing") << int(Stored::Serial42)
                                           << false << qint64(42) << "no signature";
        QTest::newRow("empty signature file")
            << body43 << QByteArray() << int(Stored::Serial42) << false << qint64(42) << "no signature";
        QTest::newRow("garbage signature file")
            << body43 << QByteArray("\x01\x02 not base64 \xff") << int(Stored::Serial42) << false
            << qint64(42) << "signature does not verify";
        // Properly signed but older. A valid signature is not enough, or an old manifest could be
        // served again to undo a newer one.
        const QByteArray body41 = manifestOfSerial(41);
        QTest::newRow("rollback to a lower serial")
            << body41 << signatureOf(first, body41) << int(Stored::Serial42) << false << qint64(42)
            << "serial 41 is older than the stored 42";
        // One more space before the final newline: serial, content and signature are all valid,
        // but the bytes are not those stored. One serial may stand for one exact manifest only.
        const QByteArray other42 = manifestOfSerial(42, " ");
        QTest::newRow("the same serial, other bytes")
            << other42 << signatureOf(first, other42) << int(Stored::Serial42) << false << qint64(42)
            << "serial 42 is the stored manifest's, but the manifest differs from it";
        // Byte for byte the stored manifest, as a server without news would offer it, so it is
        // accepted and no reason is given.
        const QByteArray same42 = manifestOfSerial(42);
        QTest::newRow("the same serial, the same bytes")
            << same42 << signatureOf(first, same42) << int(Stored::Serial42) << false << qint64(42)
            << QString();
        // A stored copy that no longer verifies is ignored: nothing to fall back on, and
        // nothing to compare the serial with.
        QTest::newRow("stored copy damaged, server refused")
            << changed << signatureOf(first, body43) << int(Stored::Serial42Damaged) << false << qint64(0)
            << "signature does not verify";
        // Serial 41 would be refused beside a valid 42. As the damaged copy does not count, 41 is
        // accepted here and replaces it in the store.
        QTest::newRow("stored copy damaged, older server copy")
            << body41 << signatureOf(first, body41) << int(Stored::Serial42Damaged) << false << qint64(41)
            << QString();
        QTest::newRow("two keys, the first signs")
            << body43 << signatureOf(first, body43) << int(Stored::None) << true << qint64(43) << QString();
        // One matching key is enough, and its place in the list does not matter.
        QTest::newRow("two keys, the second signs") << body43 << signatureOf(keys().second, body43)
                                                    << int(Stored::None) << true << qint64(43) << QString();
        QTest::newRow("two keys, neither signs")
            << body43 << signatureOf(keys().stranger, body43) << int(Stored::None) << true << qint64(0)
            << "signature does not verify";
        // The signature is good, but without a serial the manifest could not be compared with a
        // stored one, so it is refused.
        QByteArray noSerial = test::manifestJson({});
        QTest::newRow("signed but without a serial")
            << noSerial << signatureOf(first, noSerial) << int(Stored::None) << false << qint64(0)
            << "the signed manifest has no integer \"serial\"";
    }
    void trust()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, signature);
        QFETCH(int, stored);
        QFETCH(bool, twoKeys);
        QFETCH(qint64, usedSerial);
        QFETCH(QString, refusal);

        SignedServer s;
        if (twoKeys)
            s.publisherKeys = keysOf({keys().first, keys().second});
        // Signed with the first key, which belongs to both key sets used here, so an undamaged
        // copy verifies in the rows with two keys as well.
        const QByteArray stored42 = manifestOfSerial(42);
        if (stored != int(Stored::None)) {
            QByteArray storedSignature = signatureOf(keys().first, stored42);
            if (stored == int(Stored::Serial42Damaged))
                storedSignature[5] = storedSignature[5] == 'A' ? 'B' : 'A';
            s.storeCopy(stored42, storedSignature);
        }
        s.serve(body, signature == "missing" ? std::nullopt : std::optional<QByteArray>(signature));
        s.restart();
        // Falling back on the stored copy does not throw, so refused rows with serial 42 pass
        // through the first part. The exception is for runs left with no manifest, and carries the
        // general connection message; the precise reason is in manifestRefusal().
        try {
            test::run(s.manager->loadManifest());
            QVERIFY2(usedSerial != 0, "no manifest should have been usable");
            QCOMPARE(s.manager->manifestTrust()->serial, usedSerial);
        } catch (const AssetPackException &e) {
            QCOMPARE(usedSerial, qint64(0));
            QCOMPARE(e.message, QString::fromUtf8(packtext::kCheckConnection));
        }
        // The reason starts with its fixed wording; some add what was found.
        const QString given = s.manager->manifestRefusal();
        // An empty expectation is compared separately, because startsWith() would accept any
        // reason for it.
        QVERIFY2(refusal.isEmpty() ? given.isEmpty() : given.startsWith(refusal), qPrintable(given));
        // A refused manifest is never stored; a trusted one is stored as its exact bytes
        // with its signature, and is trusted again in the next run without the network.
        const QString storedNow = s.store.values.value(kCacheKey).toString();
        // The store must be as it was before the run: empty, or still holding the bytes of serial
        // 42, even where their signature is damaged.
        if (!refusal.isEmpty())
            QCOMPARE(storedNow.toUtf8(), stored == int(Stored::None) ? QByteArray() : stored42);
        if (refusal.isEmpty()) {
            QCOMPARE(storedNow.toUtf8(), body);
            // With the manifest answering 500, the new run can get this serial from the stored
            // copy alone, which also proves that the stored signature verifies.
            s.server.route("GET", kManifestPath, HttpReply::withStatus(500));
            QCOMPARE(s.loadedSerial(), usedSerial);
        }
    }

    // Storing a newer manifest fails at one of its steps: the stored copy is still a whole
    // one (the text and signature of one manifest, old or new) that verifies offline, and
    // a failure is named as this machine's, not the server's.
    void aFailedStoreKeepsAVerifiedCopy_data()
    {
        QTest::addColumn<int>("writesBeforeFailure"); // -1: the preferences take every write
        QTest::addColumn<bool>("recordFails");
        QTest::addColumn<qint64>("storedSerial");
        QTest::addColumn<QString>("cause"); // empty: nothing failed
        QTest::newRow("the first preferences write fails")
            << 0 << false << qint64(42) << QStringLiteral("write refused");
        // The text and its signature are one write: there is no second one to fail.
        QTest::newRow("the second preferences write fails") << 1 << false << qint64(43) << QString();
        QTest::newRow("the serial cannot be recorded")
            << -1 << true << qint64(42)
            << QStringLiteral("the serial of the manifest could not be recorded: Cannot write ");
    }
    void aFailedStoreKeepsAVerifiedCopy()
    {
        QFETCH(int, writesBeforeFailure);
        QFETCH(bool, recordFails);
        QFETCH(qint64, storedSerial);
        QFETCH(QString, cause);
        SignedServer s;
        const QByteArray stored42 = manifestOfSerial(42);
        s.storeCopy(stored42, signatureOf(keys().first, stored42));
        const QByteArray body43 = manifestOfSerial(43);
        s.serve(body43, signatureOf(keys().first, body43));
        s.store.writesBeforeFailure = writesBeforeFailure;
        if (recordFails) // a folder where the record should be written
            QVERIFY(QDir().mkpath(s.dir.path() + QStringLiteral("/brimble_index/manifest.serial")));
        s.restart();
        test::run(s.manager->loadManifest());
        QCOMPARE(s.manager->manifestTrust()->serial, storedSerial);
        const AssetPackManager::ManifestOrigin &origin = s.manager->manifestOrigin();
        QCOMPARE(origin.storedCopy, !cause.isEmpty());
        QCOMPARE(origin.storeFailed, !cause.isEmpty());
        QVERIFY2(origin.fetchFailure.startsWith(cause), qPrintable(origin.fetchFailure));
        const QByteArray storedBody = storedSerial == 42 ? stored42 : body43;
        QCOMPARE(s.store.values.value(kCacheKey).toString().toUtf8(), storedBody);
        QCOMPARE(s.store.values.value(kSignatureKey).toString().toLatin1(),
                 signatureOf(keys().first, storedBody).trimmed());

        // Offline at the next start, the stored copy serves.
        s.store.writesBeforeFailure = -1;
        s.server.route("GET", kManifestPath, HttpReply::withStatus(500));
        QCOMPARE(s.loadedSerial(), storedSerial);
        if (cause.isEmpty())
            return;

        // Without a stored copy the children are asked to try again, and adults told why.
        SignedServer fresh;
        fresh.serve(body43, signatureOf(keys().first, body43));
        fresh.store.writesBeforeFailure = writesBeforeFailure;
        if (recordFails)
            QVERIFY(QDir().mkpath(fresh.dir.path() + QStringLiteral("/brimble_index/manifest.serial")));
        fresh.restart();
        try {
            test::run(fresh.manager->loadManifest());
            QFAIL("no manifest should have been usable");
        } catch (const AssetPackException &e) {
            QCOMPARE(e.message, QString::fromUtf8(packtext::kCheckConnection));
            QVERIFY2(e.adultCause.startsWith(QStringLiteral("the manifest could not be stored: ") + cause),
                     qPrintable(e.adultCause));
        }
    }

    // The newest signed manifest accepted is recorded beside the pack indexes, so that
    // when the stored copy is lost (a damaged preferences file) an older one still is not
    // taken.
    void theSerialRecordOutlivesTheStoredCopy_data()
    {
        QTest::addColumn<QByteArray>("recordedBy"); // the key that signed serial 43; empty: a damaged record
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("usedSerial"); // 0: none
        QTest::addColumn<QString>("refusal");
        const QByteArray &first = keys().first;
        QTest::newRow("an older manifest")
            << first << manifestOfSerial(42) << qint64(0)
            << QStringLiteral("serial 42 is older than 43, the newest this machine has accepted");
        QTest::newRow("the same manifest") << first << manifestOfSerial(43) << qint64(43) << QString();
        QTest::newRow("another manifest of the same serial")
            << first << manifestOfSerial(43, " ") << qint64(0)
            << QStringLiteral("serial 43 is that of the newest manifest this machine has accepted, but the "
                              "manifest differs from it");
        QTest::newRow("a newer manifest") << first << manifestOfSerial(44) << qint64(44) << QString();
        // What a key no longer trusted signed says nothing of this publisher's serials.
        QTest::newRow("recorded for a key no longer trusted")
            << keys().stranger << manifestOfSerial(42) << qint64(42) << QString();
        // A damaged record is named and then ignored, as a damaged stored copy is.
        QTest::newRow("a damaged record") << QByteArray() << manifestOfSerial(42) << qint64(42) << QString();
    }
    void theSerialRecordOutlivesTheStoredCopy()
    {
        QFETCH(QByteArray, recordedBy);
        QFETCH(QByteArray, body);
        QFETCH(qint64, usedSerial);
        QFETCH(QString, refusal);
        SignedServer s;
        const QString recordPath = s.dir.path() + QStringLiteral("/brimble_index/manifest.serial");
        const QByteArray body43 = manifestOfSerial(43);
        s.publisherKeys = keysOf({recordedBy.isEmpty() ? keys().first : recordedBy});
        s.serve(body43, signatureOf(recordedBy.isEmpty() ? keys().first : recordedBy, body43));
        QCOMPARE(s.loadedSerial(), qint64(43));
        QVERIFY(QFileInfo(recordPath).isFile());
        if (recordedBy.isEmpty())
            test::writeFile(recordPath, "{\"serial\": 4");
        // The preferences are lost: no stored copy, and no serial there.
        s.store.values.clear();
        s.publisherKeys = keysOf({keys().first});
        s.serve(body, signatureOf(keys().first, body));
        s.restart();
        try {
            test::run(s.manager->loadManifest());
            QCOMPARE(s.manager->manifestTrust()->serial, usedSerial);
        } catch (const AssetPackException &) {
            QCOMPARE(usedSerial, qint64(0));
        }
        QCOMPARE(s.manager->manifestRefusal(), refusal);
        QCOMPARE(s.store.values.contains(kCacheKey), usedSerial != 0);
        if (usedSerial == 0)
            return;
        // The record follows the newest accepted: an older one is refused from now on.
        const QByteArray older = manifestOfSerial(usedSerial - 1);
        s.store.values.clear();
        s.serve(older, signatureOf(keys().first, older));
        s.restart();
        QVERIFY_THROWS_EXCEPTION(AssetPackException, test::run(s.manager->loadManifest()));
        QVERIFY2(
            s.manager->manifestRefusal().contains(QStringLiteral("the newest this machine has accepted")),
            qPrintable(s.manager->manifestRefusal()));
    }

    // A machine whose stored copy predates the record: the first load records its serial.
    void theStoredCopysSerialIsRecorded()
    {
        SignedServer s;
        const QByteArray stored43 = manifestOfSerial(43);
        s.storeCopy(stored43, signatureOf(keys().first, stored43));
        s.server.route("GET", kManifestPath, HttpReply::withStatus(500));
        QCOMPARE(s.loadedSerial(), qint64(43));
        s.store.values.clear();
        const QByteArray older = manifestOfSerial(42);
        s.serve(older, signatureOf(keys().first, older));
        s.restart();
        QVERIFY_THROWS_EXCEPTION(AssetPackException, test::run(s.manager->loadManifest()));
        QCOMPARE(s.manager->manifestRefusal(),
                 QStringLiteral("serial 42 is older than 43, the newest this machine has accepted"));
    }

    // A mirror or a network swaps the digest for its own archive: the manifest is refused
    // and the hostile archive is never even requested.
    void swappedDigestIsNeverDownloaded()
    {
        SignedServer s;
        const QByteArray honest = manifestOfSerial(43);
        // Differs from the honest manifest in the digest alone, with the same serial 43, and is
        // served below with the honest one's signature.
        const QByteArray hostile =
            manifestWith(43, QStringLiteral("songs.zip"), test::sha256Hex(kHostileArchive));
        // The server really does offer the archive that the hostile digest names. Without the
        // signature check it would be downloaded and would match.
        s.server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(kHostileArchive));
        s.serve(hostile, signatureOf(keys().first, honest));
        s.restart();
        QVERIFY_THROWS_EXCEPTION(AssetPackException,
                                 test::run(s.manager->ensurePack(QStringLiteral("songs"), {})));
        QCOMPARE(s.archiveRequests(), 0);
        QCOMPARE(s.manager->manifestRefusal(), QStringLiteral("signature does not verify"));
        // The refusal comes before anything is written for the pack, so no folder is left behind.
        QVERIFY(!QFileInfo::exists(s.dir.path() + QStringLiteral("/brimble_content/songs")));

        // Signed as it should be, the same road serves the publisher's archive.
        s.server.route("GET", kUploadFolder + QStringLiteral("songs.zip"), HttpReply::ok(kArchive));
        s.serve(honest, signatureOf(keys().first, honest));
        s.restart();
        const QString entry = test::run(s.manager->ensurePack(QStringLiteral("songs"), {}));
        QCOMPARE(test::readTree(QFileInfo(entry).absolutePath()).value("index.html"),
                 "the publisher's songs");
    }

    // Without keys nothing is asked of the signature: not even its file.
    void withoutKeysNothingChanges()
    {
        SignedServer s;
        // An empty key set turns checking off, so this manifest is accepted although it has
        // neither a serial nor a signature.
        s.publisherKeys = {};
        s.serve(test::manifestJson({{QStringLiteral("songs"),
                                     1,
                                     QStringLiteral("songs.zip"),
                                     test::sha256Hex(kArchive),
                                     0,
                                     QStringLiteral("songs/index.html"),
                                     {}}}),
                std::nullopt);
        s.restart();
        test::run(s.manager->ensurePack(QStringLiteral("songs"), {}));
        QCOMPARE(s.server.count("GET", kSignaturePath), 0);
        // A manifest used without keys leaves no trust record and no stored signature, so it
        // cannot be taken for a verified one.
        QVERIFY(!s.manager->manifestTrust());
        QVERIFY(!s.store.values.contains(kSignatureKey));
    }

    // A signed manifest in a folder (a mirror on a USB stick) that names the publisher's
    // own server: the archive beside the manifest serves, and no network is used.
    void archiveBesideAFolderManifest()
    {
        SignedServer s;
        const QString folder = s.dir.path() + QStringLiteral("/stick");
        QVERIFY(QDir().mkpath(folder));
        const QByteArray body =
            manifestWith(43, QStringLiteral("https://packs.invalid/songs-1.zip"), test::sha256Hex(kArchive));
        test::writeFile(folder + QStringLiteral("/manifest.json"), body);
        test::writeFile(folder + QStringLiteral("/manifest.json.sig"), signatureOf(keys().first, body));
        test::writeFile(folder + QStringLiteral("/songs-1.zip"), kArchive);
        // Passing a file address replaces the default test server; the manifest, its signature and
        // the archive are then all read from the folder.
        s.restart(QUrl::fromLocalFile(folder + QStringLiteral("/manifest.json")));
        const QString entry = test::run(s.manager->ensurePack(QStringLiteral("songs"), {}));
        QVERIFY(QFileInfo(entry).isFile());
        QCOMPARE(s.manager->manifestTrust()->serial, qint64(43));
    }

    // From a school's server: the copy beside the manifest first; when it is missing or
    // is not the archive the digest names, the address itself.
    void archiveBesideAServerManifest_data()
    {
        QTest::addColumn<QByteArray>("beside"); // "missing": none
        QTest::addColumn<int>("originRequests");
        QTest::newRow("beside the manifest") << kArchive << 0;
        QTest::newRow("not beside the manifest") << QByteArray("missing") << 1;
        // The file beside the manifest is fetched, its digest does not match, and one request to
        // the address in the manifest follows.
        QTest::newRow("another file beside the manifest") << kHostileArchive << 1;
    }
    void archiveBesideAServerManifest()
    {
        QFETCH(QByteArray, beside);
        QFETCH(int, originRequests);
        SignedServer s;
        // A second server, so that its requests are counted apart from those beside the manifest.
        // It has to exist before the manifest is built, because its address goes into the signed
        // body.
        test::TestHttpServer origin;
        origin.route("GET", QStringLiteral("/packs/songs-1.zip"), HttpReply::ok(kArchive));
        const QByteArray body = manifestWith(43, origin.url(QStringLiteral("/packs/songs-1.zip")).toString(),
                                             test::sha256Hex(kArchive));
        s.serve(body, signatureOf(keys().first, body));
        // For "missing" nothing is routed, so the request for the copy beside the manifest is made
        // and fails.
        if (beside != "missing")
            s.server.route("GET", kUploadFolder + QStringLiteral("songs-1.zip"), HttpReply::ok(beside));
        s.restart();
        const QString entry = test::run(s.manager->ensurePack(QStringLiteral("songs"), {}));
        QCOMPARE(test::readTree(QFileInfo(entry).absolutePath()).value("index.html"),
                 "the publisher's songs");
        QCOMPARE(origin.count("GET", QStringLiteral("/packs/songs-1.zip")), originRequests);
        // One request in each row, the missing copy included: the place beside the manifest is
        // tried, and it is not asked again after a failure or a wrong digest.
        QCOMPARE(s.server.count("GET", kUploadFolder + QStringLiteral("songs-1.zip")), 1);
    }
};

// Provides main() without a GUI application; the moc output included after it completes the
// Q_OBJECT class defined above.
QTEST_GUILESS_MAIN(TestManifestSignature)
#include "tst_manifest_signature.moc"
