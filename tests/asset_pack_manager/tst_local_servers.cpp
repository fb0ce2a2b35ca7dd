/*
 * Runs an AssetPackManager against small HTTP servers on loopback addresses and checks which of
 * them a manifest and a pack archive come from. Classroom ties the parts together: announce()
 * fills two servers and the list that the fake browse returns, start() builds the manager over
 * them, and the tests then load the manifest or ensure a pack. They judge the outcome by bytes
 * sent, requests received, log lines and the source recorded in the pack's index. Manifests are
 * signed with one key made per process, so their signatures fit the public key that start() hands
 * over. Servers, settings and stored values are arranged before the manager is first asked for
 * anything, since a run browses at most once.
 */
#include "Fakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "platform/PlatformServices.h"
#include "platform/ServerDiscovery.h"
#include "shell/BrimbleSplashPage.h"

#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

using namespace brimble;
using test::HttpReply;
using test::kCacheKey;
using test::kManifestPath;
using test::kSignatureKey;
using test::kSignaturePath;
using namespace std::chrono_literals;

namespace {

// Bytes that do not compress, so that an archive is as large as its files.
QByteArray noise(qsizetype size, quint32 seed)
{
    // Left uninitialized because the loop below writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        // A xorshift step on 32 bits. The seed must not be zero: zero maps to itself, and the
        // result would be a run of zero bytes that compresses to almost nothing. Equal seeds give
        // equal bytes, so the archives built from them have a stable content.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = char(seed & 0xff);
    }
    return bytes;
}

// The path repeats the full location at which the manager asks for the archive, so it must agree
// with the manifest's location and the "songs.zip" that manifestOfSerial() writes.
const QString kArchivePath = QStringLiteral("/resource/brimbleeduction/assets/upload/songs.zip");
// The 64 KiB of noise give the archive enough bytes to be cut, dripped and resumed part-way. The
// short index.html is what installedText() reads back to tell this archive from the hostile one.
const QByteArray kArchive = test::packArchive(
    QStringLiteral("songs"), {{"index.html", "the publisher's songs"}, {"big.bin", noise(64 * 1024, 7)}});
// A well-formed archive of the same pack with another index.html. It unpacks without trouble, so
// the digest in the manifest is what tells it apart from kArchive.
const QByteArray kHostileArchive =
    test::packArchive(QStringLiteral("songs"), {{"index.html", "<script>evil</script>"}});

const QByteArray &privateKey()
{
    // Created on first use and kept for the whole process: signatureOf() and Classroom::start()
    // must work from the same key pair, or no signature would verify.
    static const QByteArray key = generatePrivateKeyPem();
    return key;
}

// The shared pack, as the splash ensures it.
const QString kSharedPath = QStringLiteral("/resource/brimbleeduction/assets/upload/shared_assets.zip");
const QByteArray kSharedArchive =
    test::packArchive(QStringLiteral("shared_assets"),
                      {{"index.html", "shared"}, {"bg.gif", "GIF89a"}, {"big.bin", noise(64 * 1024, 11)}});

// A manifest of one pack (songs unless told otherwise), with a serial.
QByteArray manifestOfSerial(qint64 serial, const QString &id = QStringLiteral("songs"),
                            const QByteArray &archive = kArchive)
{
    // The digest is taken from the archive passed in, so a server that delivers other bytes for
    // this pack does not match the manifest. The pack's file name and entry follow from the id:
    // "songs" gives "songs.zip" and "songs/index.html".
    auto document = nlohmann::ordered_json::parse(test::manifestJson({{id,
                                                                       1,
                                                                       id + QStringLiteral(".zip"),
                                                                       test::sha256Hex(archive),
                                                                       0,
                                                                       id + QStringLiteral("/index.html"),
                                                                       {}}})
                                                      .toStdString());
    // A new object is built so that the serial comes before the packs; ordered_json keeps the
    // order of insertion. Equal arguments give equal bytes, which the byte counts in
    // archiveSourcing() and the repeated signing of the same manifest depend on.
    nlohmann::ordered_json withSerial = {{"serial", serial}};
    withSerial["packs"] = document["packs"];
    return QByteArray::fromStdString(withSerial.dump(2)) + '\n';
}

// The signature covers the exact bytes of the body, its final newline included, so the body must
// be served unchanged. The base64 text ends in a newline of its own, which manifestSelection()
// trims before it puts the signature in the store.
QByteArray signatureOf(const QByteArray &body)
{
    return signWithPrivateKey(privateKey(), body).toBase64() + '\n';
}

// ensurePack of a manager, setting `finished` once it has ended either way.
QCoro::Task<QString> ensureAndMark(AssetPackManager *manager, std::shared_ptr<bool> finished, QString packId,
                                   AssetPackProgress onProgress)
{
    // The exception is carried out of the handler so that the flag is set in one place, before the
    // task ends, whether the pack was installed or not. The caller still gets the same exception.
    // The pack id, the callback and the flag are held by value because the coroutine outlives the
    // call that starts it; the manager is a bare pointer and has to outlive the task.
    std::exception_ptr failure;
    QString entry;
    try {
        entry = co_await manager->ensurePack(packId, std::move(onProgress));
    } catch (...) {
        failure = std::current_exception();
    }
    *finished = true;
    if (failure)
        std::rethrow_exception(failure);
    co_return entry;
}

// Answers a browse at once from a prepared list and ignores the time limit. The list is copied
// when the browse runs, so a test may still add servers after Classroom::start(), as
// refusedAnnouncementsAreNeverAsked() does.
class FakeDiscovery final : public ServerDiscovery {
public:
    std::vector<DiscoveredServer> servers;
    // Counts the calls, so that a test can tell "browsed and found nothing usable" from "did not
    // browse at all".
    int browses = 0;
    QCoro::Task<std::vector<DiscoveredServer>> browse(std::chrono::milliseconds) override
    {
        ++browses;
        co_return servers;
    }
};

// A setting given through its environment variable for the length of a test.
class ScopedSetting {
public:
    // Writes an explicit "true" or "false", so that the "off" rows do not rest on the default. The
    // destructor removes the variable instead of putting an earlier value back. The name is kept
    // as a pointer and must outlive the object; the tests pass string literals.
    ScopedSetting(const char *name, bool on) : _name(name) { qputenv(name, on ? "true" : "false"); }
    ~ScopedSetting() { qunsetenv(_name); }

private:
    const char *_name;
};

// The lines written to brimble.packs while it lives.
class PacksLog {
public:
    PacksLog()
    {
        // The collected lines are static and outlast the object, so each new log starts by
        // dropping those of the test before it.
        lines().clear();
        // A Qt message handler is a plain function without a context argument, which is why the
        // lines and the earlier handler are static. Only one PacksLog may live at a time: a second
        // would record collect() as its own predecessor, and forwarding would call itself without
        // end.
        previous() = qInstallMessageHandler(collect);
    }
    ~PacksLog() { qInstallMessageHandler(previous()); }
    QStringList startingWith(const QString &start) const
    {
        // Compares with the message as it was logged; Qt hands it to the handler before any output
        // pattern is applied.
        QStringList found;
        for (const QString &line : lines()) {
            if (line.startsWith(start))
                found.append(line);
        }
        return found;
    }

private:
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The category can be null, so it is tested before the comparison.
        if (context.category && qstrcmp(context.category, "brimble.packs") == 0)
            lines().append(message);
        // Other categories and the collected lines alike go on to the earlier handler, so that the
        // test output still shows them.
        if (previous())
            previous()(type, context, message);
    }
};

// A machine on a school's network, as QNetworkInterface describes it: loopback, a wired
// interface with IPv4, a unique local IPv6 prefix and a link-local address, a link-local
// IPv4 one without DHCP, one on a public subnet, and one whose netmask is wider than
// the private range its address lies in.
QList<InterfaceAddress> schoolMachine()
{
    const auto entry = [](const char *name, int index, bool loopback, const char *address, int prefix) {
        return InterfaceAddress{QString::fromLatin1(name), index, loopback,
                                QHostAddress(QString::fromLatin1(address)), prefix};
    };
    return {entry("lo", 1, true, "127.0.0.1", 8),        entry("lo", 1, true, "::1", 128),
            entry("eth0", 2, false, "192.168.1.10", 24), entry("eth0", 2, false, "fd00:1::10", 64),
            entry("eth0", 2, false, "fe80::1%eth0", 64), entry("wlan0", 3, false, "169.254.7.7", 16),
            entry("pub0", 4, false, "203.0.113.5", 24),  entry("wide0", 5, false, "10.1.2.3", 4)};
}

// The configured content server and two servers announced on the local network (on
// other loopback addresses), with a manager that looks for them through a fake browse.
struct Classroom {
    QTemporaryDir dir;
    test::TestHttpServer content;
    test::TestHttpServer lan[2] = {test::TestHttpServer(QStringLiteral("127.0.0.2")),
                                   test::TestHttpServer(QStringLiteral("127.0.0.3"))};
    test::FakePreferencesStore store;
    FakeDiscovery discovery;
    // Declared last and so destroyed first, while the store, the fake browse, the servers and the
    // directory it was given still exist.
    std::unique_ptr<AssetPackManager> manager;

    // A server's manifest: "s7" signed with serial 7, "u7" unsigned, "t7" signed but
    // changed after signing; its archive as given.
    static void serve(test::TestHttpServer &server, const QString &description, HttpReply archive,
                      bool shared = false)
    {
        // The serial is the number after the first letter: "s7" gives mid(1) = "7" and so 7.
        QByteArray body = shared ? manifestOfSerial(description.mid(1).toLongLong(),
                                                    QStringLiteral("shared_assets"), kSharedArchive)
                                 : manifestOfSerial(description.mid(1).toLongLong());
        // Signed before the body may be altered below. For "t9" the signature belongs to the text
        // with "songs.zip", while the text served says "SONGS.zip": still valid JSON with the same
        // serial, so that the signature check alone stands in its way.
        const QByteArray signature = signatureOf(body);
        if (description.startsWith(u't'))
            body.replace("songs.zip", "SONGS.zip");
        server.route("GET", kManifestPath, HttpReply::json(body));
        // The route is removed, not just left out, because a server may be filled a second time
        // and would otherwise keep the earlier signature. In the same way, tests call serve()
        // first and then put their own archive or manifest route over the one it made.
        if (description.startsWith(u'u'))
            server.removeRoute("GET", kSignaturePath);
        else
            server.route("GET", kSignaturePath, HttpReply::ok(signature, "text/plain"));
        server.route("GET", shared ? kSharedPath : kArchivePath, std::move(archive));
    }
    // The servers on the local network, announced as "A" and "B" in that order.
    void announce(const QStringList &descriptions)
    {
        // Takes at most two descriptions, one for each entry of lan. The first becomes "A" and the
        // second "B" by adding the index to the letter, and the servers are appended, so their
        // order is the order in which the browse finds them.
        for (qsizetype i = 0; i < descriptions.size(); ++i) {
            serve(lan[i], descriptions[i], HttpReply::file(kArchive, "application/zip"));
            discovery.servers.push_back({QString(QChar(char16_t(u'A' + i))),
                                         QUrl(lan[i].baseAddress() + QStringLiteral("/")), std::nullopt});
        }
    }
    // Call once the servers' routes and the stored values are in place, and before anything is
    // asked of the manager: keys, discovery and networks are set here, ahead of the first load. An
    // empty URL means that no content server is configured. Without keys an empty set is handed
    // over, which is the case where trust_local_servers decides.
    void start(const QUrl &manifestUrl, bool withKeys, LocalArchivePace pace = {})
    {
        manager = std::make_unique<AssetPackManager>(store, dir.path(), manifestUrl,
                                                     AssetPackManager::kManifestTimeLimit,
                                                     AssetPackManager::kArchiveTimeLimit, pace);
        PublisherKeys keys;
        if (withKeys)
            keys.keys.append(publicKeyOfPrivateKey(privateKey()));
        manager->setPublisherKeys(keys);
        manager->setServerDiscovery(&discovery);
        // The loopback aliases of the announced servers stand for the classroom's network.
        manager->localServers().setNetworks([] {
            return LocalNetworks(
                {{QHostAddress(QStringLiteral("127.0.0.2")), 32, QStringLiteral("lan0"), 2},
                 {QHostAddress(QStringLiteral("127.0.0.3")), 32, QStringLiteral("lan0"), 2}});
        });
    }
    QString installedText()
    {
        // A missing or unreadable file gives an empty text, so a comparison with the expected
        // content fails with a readable message.
        QFile file(dir.path() + QStringLiteral("/brimble_content/songs/index.html"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

} // namespace

// QTest finds the tests as private slots and pairs each with the slot of the same name ending in
// _data, running it once for each row. The tests that need servers build their own Classroom, so
// no server, store or directory carries over from one row to the next.
class TestLocalServers : public QObject {
    Q_OBJECT
private slots:
    // Which manifest a run uses when servers are announced on the local network.
    void manifestSelection_data()
    {
        QTest::addColumn<QString>("configured"); // "none", "down", or the description of its manifest
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<bool>("withKeys");
        QTest::addColumn<bool>("trustLocal");
        QTest::addColumn<bool>("discover");
        QTest::addColumn<qint64>("storedSerial"); // 0: no stored copy
        QTest::addColumn<QString>("expected");    // "A", "B", "content", "stored", "none"
        QTest::addColumn<int>("browses");

        const QStringList s7{"s7"};
        QTest::newRow("none configured: a signed one serves")
            << "none" << s7 << true << false << true << qint64(0) << "A" << 1;
        QTest::newRow("configured unreachable: a signed one serves")
            << "down" << s7 << true << false << true << qint64(0) << "A" << 1;
        // With neither keys nor trust, no manifest found locally could be accepted, so no browse
        // is made at all. Compare the row with keys and an unsigned manifest further down: there a
        // signed one might have turned up, so the browse runs and its find is refused.
        QTest::newRow("unsigned, not trusted")
            << "down" << QStringList{"u7"} << false << false << true << qint64(0) << "none" << 0;
        QTest::newRow("unsigned, trust_local_servers")
            << "down" << QStringList{"u7"} << false << true << true << qint64(0) << "A" << 1;
        QTest::newRow("unsigned, trusted, but publisher keys are set")
            << "down" << QStringList{"u7"} << true << true << true << qint64(0) << "none" << 1;
        // "A" offers 7 and "B" offers 9, so the choice falls on the second server found; taking
        // the first valid manifest would give "A".
        QTest::newRow("the highest serial wins")
            << "down" << QStringList{"s7", "s9"} << true << false << true << qint64(0) << "B" << 1;
        QTest::newRow("equal serials: the first found")
            << "down" << QStringList{"s9", "s9"} << true << false << true << qint64(0) << "A" << 1;
        // The altered manifest has the higher serial, 9 against 7. If serials were compared
        // without regard to signatures, "A" would win.
        QTest::newRow("a tampered manifest is refused")
            << "down" << QStringList{"t9", "s7"} << true << false << true << qint64(0) << "B" << 1;
        // The stored serial 8 is ahead of the announced 7, so a found server cannot take the
        // machine back to an older manifest.
        QTest::newRow("behind the stored copy: the stored copy serves")
            << "down" << s7 << true << false << true << qint64(8) << "stored" << 1;
        // The announced serial 9 is higher than the configured server's 5 and still plays no part:
        // serials of found servers count only once the configured server has failed.
        QTest::newRow("configured reachable: its manifest, no browse")
            << "s5" << QStringList{"s9"} << true << false << true << qint64(0) << "content" << 0;
        QTest::newRow("discover_servers off")
            << "down" << s7 << true << false << false << qint64(0) << "none" << 0;
    }
    void manifestSelection()
    {
        QFETCH(QString, configured);
        QFETCH(QStringList, announced);
        QFETCH(bool, withKeys);
        QFETCH(bool, trustLocal);
        QFETCH(bool, discover);
        QFETCH(qint64, storedSerial);
        QFETCH(QString, expected);
        QFETCH(int, browses);
        // Both settings are made before the Classroom and thus outlive it, so the manager sees the
        // same values for its whole life.
        const ScopedSetting trust("BRIMBLE_TRUST_LOCAL_SERVERS", trustLocal);
        const ScopedSetting discovering("BRIMBLE_DISCOVER_SERVERS", discover);

        Classroom room;
        room.announce(announced);
        // For "down" the content server runs but has no route for the manifest, so the configured
        // address is there and does not deliver one. For "none" the manager gets an empty URL
        // below.
        if (configured != u"none" && configured != u"down")
            Classroom::serve(room.content, configured, HttpReply::file(kArchive, "application/zip"));
        if (storedSerial > 0) {
            // The stored copy is signed like a served one, since the manager in that row has
            // publisher keys. It must be in the store before the manager is made.
            const QByteArray stored = manifestOfSerial(storedSerial);
            room.store.values.insert(kCacheKey, QString::fromUtf8(stored));
            room.store.values.insert(kSignatureKey, QString::fromLatin1(signatureOf(stored).trimmed()));
        }
        room.start(configured == u"none" ? QUrl() : room.content.url(kManifestPath), withKeys);

        // A failed load is an expected outcome here: it leaves this empty and is reported as
        // "none" below.
        std::optional<AssetPackManifest> loaded;
        try {
            loaded = test::run(room.manager->loadManifest());
        } catch (const AssetPackException &) {
        }
        // Checked before ensurePack() runs below, so the count is that of the manifest load alone.
        QCOMPARE(room.discovery.browses, browses);
        const ManifestOrigin &origin = room.manager->manifestOrigin();
        QString used = QStringLiteral("none");
        // The stored copy is asked about first, then a local server by its announced name; what
        // remains is the configured content server.
        if (loaded)
            used = origin.storedCopy               ? QStringLiteral("stored")
                   : !origin.localServer.isEmpty() ? origin.localServer
                                                   : QStringLiteral("content");
        QCOMPARE(used, expected);
        // The one-letter results are the server names "A" and "B"; the other outcomes are whole
        // words.
        if (used.size() == 1) {
            // Stored as the copy the next run starts from, and the archives come from it.
            QVERIFY(room.store.values.value(kCacheKey).toString().contains(u"\"serial\""));
            QVERIFY(room.manager->describeManifestOrigin().startsWith(
                QStringLiteral("the school server \"%1\" (http://127.0.0.").arg(used)));
            const QString entry = test::run(room.manager->ensurePack(QStringLiteral("songs"), nullptr));
            QVERIFY(entry.endsWith(QStringLiteral("songs/index.html")));
            QCOMPARE(room.installedText(), QStringLiteral("the publisher's songs"));
            QCOMPARE(room.discovery.browses, 1); // once per run
        }
    }

    // Where the archive comes from while the content server is reachable: a server on
    // the local network that lists the same digest first, the content server when that
    // fails in any way; what is installed is always the manifest's archive.
    void archiveSourcing_data()
    {
        QTest::addColumn<QString>("lanArchive"); // "whole", "cut", "tampered"
        QTest::addColumn<bool>("discover");
        QTest::addColumn<QString>("source"); // the recorded source starts with this

        QTest::newRow("the local copy serves") << "whole" << true << "the school server \"A\"";
        QTest::newRow("cut mid-way: the content server continues") << "cut" << true << "the content server";
        // The local server sends a complete archive with the wrong digest. Nothing of it may be
        // kept, so the content server has to send the whole archive and not a remainder.
        QTest::newRow("a tampered local copy: the content server's is used")
            << "tampered" << true << "the content server";
        QTest::newRow("discover_servers off") << "whole" << false << "the content server";
    }
    void archiveSourcing()
    {
        QFETCH(QString, lanArchive);
        QFETCH(bool, discover);
        QFETCH(QString, source);
        const ScopedSetting discovering("BRIMBLE_DISCOVER_SERVERS", discover);

        Classroom room;
        // Both servers list serial 5 and the same digest, which is what makes the local one a
        // source for the archive.
        room.announce({QStringLiteral("s5")});
        Classroom::serve(room.content, QStringLiteral("s5"), HttpReply::file(kArchive, "application/zip"));
        // Rounded down, so the two parts still add up to the whole: a size of 101 would be cut at
        // 50 and leave 51 for the content server.
        const qint64 cutAt = kArchive.size() / 2;
        HttpReply local =
            HttpReply::file(lanArchive == u"tampered" ? kHostileArchive : kArchive, "application/zip");
        if (lanArchive == u"cut")
            local.dropAfter = cutAt;
        room.lan[0].route("GET", kArchivePath, local);
        room.start(room.content.url(kManifestPath), true);

        const AssetPackManifest manifest = test::run(room.manager->loadManifest());
        QVERIFY(manifest.find(QStringLiteral("songs")));
        // Taken between loading the manifest and fetching the pack, so that the difference further
        // down holds the bytes of the archive alone.
        const qint64 manifestBytes = room.content.bodyBytesSent();
        test::run(room.manager->ensurePack(QStringLiteral("songs"), nullptr));
        QCOMPARE(room.installedText(), QStringLiteral("the publisher's songs"));
        const qint64 fromContent = room.content.bodyBytesSent() - manifestBytes;
        // The local server's total also holds its manifest and signature, which are built again
        // here to learn their sizes. If its archive was never asked for, those may not have been
        // sent either, and subtracting them could go below zero; hence the plain 0.
        const qint64 fromLan = room.lan[0].count("GET", kArchivePath) > 0
                                   ? room.lan[0].bodyBytesSent() - manifestOfSerial(5).size() -
                                         signatureOf(manifestOfSerial(5)).size()
                                   : 0;
        const qint64 size = kArchive.size();
        if (lanArchive == u"whole" && discover) {
            QCOMPARE(fromLan, size);
            QCOMPARE(fromContent, 0);
        } else if (lanArchive == u"cut") {
            // The content server sends only the rest.
            QCOMPARE(fromLan, cutAt);
            QCOMPARE(fromContent, size - cutAt);
            // An open-ended range starting at the first missing byte: what the local server
            // delivered before the cut is kept and continued.
            QCOMPARE(room.content.requests().last().header("Range"),
                     "bytes=" + QByteArray::number(cutAt) + "-");
        } else if (lanArchive == u"tampered") {
            // The digest can be judged only on the complete file, so the hostile archive is sent
            // in full before it is given up, and then the right one is sent in full too.
            QCOMPARE(fromLan, qint64(kHostileArchive.size()));
            QCOMPARE(fromContent, size);
        } else {
            QCOMPARE(room.discovery.browses, 0);
            QCOMPARE(fromContent, size);
        }
        // The index is read back from the installed pack, so this checks that the source was
        // recorded, not just used.
        const std::optional<PackIndex> index = test::run(room.manager->readIndex(QStringLiteral("songs")));
        QVERIFY(index);
        QVERIFY2(index->source.startsWith(source), qPrintable(index->source));
    }

    // Which announced addresses a school's machine asks: those on its own local networks
    // (private and link-local subnets of its interfaces), and its own loopback only where
    // the configured content server is.
    void announcedAddresses_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("refusal"); // empty: asked; else a part of the reason

        const QString notLocal = QStringLiteral("is not on a local network of this machine");
        const QString loopback = QStringLiteral("is this machine's own loopback address");
        QTest::newRow("own subnet") << "http://192.168.1.20:8787/"
                                    << "";
        // The machine's own address on a real interface lies within that interface's subnet and is
        // treated like any neighbour there; the loopback rule does not apply to it.
        QTest::newRow("this machine's own address on it") << "http://192.168.1.10:8787/"
                                                          << "";
        QTest::newRow("IPv4 link-local") << "http://169.254.3.4:8787/"
                                         << "";
        // In a URL the "%" before an IPv6 scope is itself escaped as "%25", so "%25eth0" names the
        // scope eth0 and "%252" in the next row is the scope 2, the index of eth0.
        QTest::newRow("IPv6 link-local on its interface (by name)") << "http://[fe80::5%25eth0]:8787/"
                                                                    << "";
        QTest::newRow("IPv6 link-local on its interface (by index)") << "http://[fe80::5%252]:8787/"
                                                                     << "";
        QTest::newRow("IPv6 unique local on own prefix") << "http://[fd00:1::20]:8787/"
                                                         << "";
        QTest::newRow("IPv4-mapped IPv6 on own subnet") << "http://[::ffff:192.168.1.20]:8787/"
                                                        << "";
        QTest::newRow("in a wide netmask, inside the private range") << "http://10.200.0.1:8787/"
                                                                     << "";
        QTest::newRow("own loopback at the configured server's port") << "http://127.0.0.1:8787/"
                                                                      << "";
        QTest::newRow("public address") << "http://8.8.8.8:8787/" << notLocal;
        // The address lies within pub0's own subnet, yet that subnet is a public one; sharing a
        // subnet is not enough.
        QTest::newRow("public address on an interface's public subnet")
            << "http://203.0.113.9:8787/" << notLocal;
        QTest::newRow("private address on another subnet") << "http://192.168.2.5:8787/" << notLocal;
        QTest::newRow("in a wide netmask, outside the private range") << "http://11.0.0.1:8787/" << notLocal;
        QTest::newRow("unique local on another prefix") << "http://[fd00:2::20]:8787/" << notLocal;
        QTest::newRow("IPv4-mapped public address") << "http://[::ffff:8.8.8.8]:8787/" << notLocal;
        // Without the ffff group this is not an IPv4-mapped address, so it must not be matched
        // against the IPv4 subnets, although its last 32 bits read 192.168.1.20.
        QTest::newRow("IPv4-compatible IPv6 (not mapped)") << "http://[::192.168.1.20]:8787/" << notLocal;
        // The interface wlan0 exists but has just an IPv4 link-local address, so there is no IPv6
        // link on it to match.
        QTest::newRow("IPv6 link-local of another interface") << "http://[fe80::5%25wlan0]:8787/"
                                                              << "of no link this machine is on";
        QTest::newRow("IPv6 link-local without interface") << "http://[fe80::5]:8787/"
                                                           << "without its interface";
        QTest::newRow("own loopback, another port") << "http://127.0.0.1:631/" << loopback;
        QTest::newRow("another loopback address") << "http://127.0.0.2:8787/" << loopback;
        QTest::newRow("loopback as a decimal number") << "http://2130706433:631/" << loopback;
        QTest::newRow("IPv6 loopback") << "http://[::1]:631/" << loopback;
        QTest::newRow("IPv4-mapped loopback") << "http://[::ffff:127.0.0.1]:631/" << loopback;
        QTest::newRow("IPv4 unspecified") << "http://0.0.0.0:8787/"
                                          << "the unspecified address";
        QTest::newRow("IPv6 unspecified") << "http://[::]:8787/"
                                          << "the unspecified address";
        QTest::newRow("a host name") << "http://school.local:8787/"
                                     << "is not an IP address";
    }
    void announcedAddresses()
    {
        QFETCH(QString, announced);
        QFETCH(QString, refusal);
        const LocalNetworks networks = LocalNetworks::fromInterfaces(schoolMachine());
        const QString problem = networks.problemWith(
            QUrl(announced), QUrl(QStringLiteral("http://127.0.0.1:8787/resource/x.json")));
        // The empty case needs its own check: every string contains the empty string, so
        // contains() would accept any problem for a row that expects none.
        if (refusal.isEmpty())
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        else
            QVERIFY2(problem.contains(refusal), qPrintable(problem));
    }

    // The configured server named as "localhost" lets either loopback address at its port.
    void loopbackOfAConfiguredLocalhost()
    {
        const LocalNetworks networks = LocalNetworks::fromInterfaces(schoolMachine());
        const QUrl configured(QStringLiteral("http://localhost:8787/resource/x.json"));
        QCOMPARE(networks.problemWith(QUrl(QStringLiteral("http://127.0.0.1:8787/")), configured), QString());
        QCOMPARE(networks.problemWith(QUrl(QStringLiteral("http://[::1]:8787/")), configured), QString());
        // One port further on, 8788 instead of 8787, is already another service on the same
        // machine and is refused.
        QVERIFY(!networks.problemWith(QUrl(QStringLiteral("http://127.0.0.1:8788/")), configured).isEmpty());
        // A folder as the content server: no loopback at all.
        QVERIFY(!networks
                     .problemWith(QUrl(QStringLiteral("http://127.0.0.1:8787/")),
                                  QUrl::fromLocalFile(QStringLiteral("/media/usb/manifest.json")))
                     .isEmpty());
    }

    // Announcements of addresses the machine does not ask get no request at all; the log
    // names the first few and counts the rest.
    void refusedAnnouncementsAreNeverAsked()
    {
        Classroom room;
        // "B" has the higher serial, 7 against 5. Had it been asked it would have won, so "A" as
        // the origin below also shows that it was left out.
        room.announce({QStringLiteral("s5"), QStringLiteral("s7")});
        // lan[1] is on this machine's loopback, outside the classroom's network.
        room.start(QUrl(), true);
        // Replaces the networks set by start() with a single address, before the first load makes
        // use of them.
        room.manager->localServers().setNetworks([] {
            return LocalNetworks(
                {{QHostAddress(QStringLiteral("127.0.0.2")), 32, QStringLiteral("lan0"), 2}});
        });
        // With "B" this makes seven refusals. The last check expects three of them to be counted
        // in one line, which leaves four to be named.
        for (int i = 0; i < 6; ++i)
            room.discovery.servers.push_back({QStringLiteral("Far %1").arg(i),
                                              QUrl(QStringLiteral("http://203.0.113.%1:8787/").arg(i + 1)),
                                              std::nullopt});
        const PacksLog log;
        const AssetPackManifest manifest = test::run(room.manager->loadManifest());
        QVERIFY(manifest.find(QStringLiteral("songs")));
        QCOMPARE(room.manager->manifestOrigin().localServer, QStringLiteral("A"));
        QCOMPARE(room.lan[1].requests().size(), 0);
        // This start does not match the summing-up line, which begins "Not using 3 more", so the
        // two kinds are counted apart.
        const QStringList named = log.startingWith(QStringLiteral("Not using the server announced as"));
        QCOMPARE(named.size(), LocalServers::kMaxRefusalLines);
        QVERIFY2(named.first().contains(QStringLiteral("\"B\" at http://127.0.0.3:")),
                 qPrintable(named.first()));
        QCOMPARE(log.startingWith(QStringLiteral("Not using 3 more announced servers")).size(), 1);
    }

    // What a found server serves comes from that server alone: a redirect to any other
    // scheme, host or port counts as that server failing, and no request goes there.
    void foundServerRedirects_data()
    {
        QTest::addColumn<QString>("what");   // "archive", "manifest"
        QTest::addColumn<QString>("target"); // where the found server redirects to
        QTest::addColumn<bool>("followed");

        QTest::newRow("archive to another path of itself") << "archive"
                                                           << "itself" << true;
        QTest::newRow("archive to the content server") << "archive"
                                                       << "content" << false;
        QTest::newRow("archive to another host") << "archive"
                                                 << "other host" << false;
        QTest::newRow("archive to a service on the machine's loopback") << "archive"
                                                                        << "loopback" << false;
        QTest::newRow("manifest to another path of itself") << "manifest"
                                                            << "itself" << true;
        QTest::newRow("manifest to another host") << "manifest"
                                                  << "other host" << false;
        QTest::newRow("manifest to a service on the machine's loopback") << "manifest"
                                                                         << "loopback" << false;
    }
    void foundServerRedirects()
    {
        QFETCH(QString, what);
        QFETCH(QString, target);
        QFETCH(bool, followed);
        Classroom room;
        room.announce({QStringLiteral("s5")});
        // Where a redirect may lead: each of them holds the same files, so that only the
        // rule, not a failure, can keep the request away.
        test::TestHttpServer otherHost(QStringLiteral("127.0.0.4"));
        test::TestHttpServer loopbackService;
        // The signature lies both next to the moved manifest and, through serve(), at its usual
        // path. Following the redirect to itself therefore works whichever of the two is asked
        // for.
        for (test::TestHttpServer *server : {&otherHost, &loopbackService, &room.lan[0]}) {
            Classroom::serve(*server, QStringLiteral("s5"), HttpReply::file(kArchive, "application/zip"));
            server->route("GET", QStringLiteral("/elsewhere/manifest.json"),
                          HttpReply::json(manifestOfSerial(5)));
            server->route("GET", QStringLiteral("/elsewhere/manifest.json.sig"),
                          HttpReply::ok(signatureOf(manifestOfSerial(5)), "text/plain"));
            server->route("GET", QStringLiteral("/elsewhere/songs.zip"),
                          HttpReply::file(kArchive, "application/zip"));
        }
        const bool archive = what == u"archive";
        if (archive)
            Classroom::serve(room.content, QStringLiteral("s5"),
                             HttpReply::file(kArchive, "application/zip"));
        test::TestHttpServer &to = target == u"other host" ? otherHost
                                   : target == u"loopback" ? loopbackService
                                   : target == u"content"  ? room.content
                                                           : room.lan[0];
        // Set after serve() filled the found server, so the redirect takes the place of its
        // ordinary archive or manifest.
        room.lan[0].route("GET", archive ? kArchivePath : kManifestPath,
                          HttpReply::redirect(to.url(archive ? QStringLiteral("/elsewhere/songs.zip")
                                                             : QStringLiteral("/elsewhere/manifest.json"))
                                                  .toString()));
        room.content.clearRequests();
        // With the archive, the content server serves the manifest; without, nobody does.
        room.start(archive ? room.content.url(kManifestPath) : QUrl(), true);

        const PacksLog log;
        // Stays empty if no manifest could be had, which is the right outcome in the manifest rows
        // whose redirect is refused. In the archive rows an exception shows up at the check of
        // entry below.
        std::optional<QString> entry;
        try {
            entry = test::run(room.manager->ensurePack(QStringLiteral("songs"), nullptr));
        } catch (const AssetPackException &) {
        }
        // The target's own record is checked, so a request that was made and then ignored would
        // count as a failure too.
        if (!followed) {
            QCOMPARE(to.count("GET", QStringLiteral("/elsewhere/songs.zip")), 0);
            QCOMPARE(to.count("GET", QStringLiteral("/elsewhere/manifest.json")), 0);
        }
        // These rows configure no content server, so there is no archive source to look at and the
        // test ends here.
        if (!archive) {
            // No other server: the manifest comes from the found one, or from nowhere.
            QCOMPARE(entry.has_value(), followed);
            if (!followed)
                QCOMPARE(log.startingWith(QStringLiteral("Not using the school server \"A\"")).size(), 1);
            return;
        }
        QVERIFY(entry);
        QCOMPARE(room.installedText(), QStringLiteral("the publisher's songs"));
        const std::optional<PackIndex> index = test::run(room.manager->readIndex(QStringLiteral("songs")));
        QVERIFY(index);
        QVERIFY2(index->source.startsWith(followed ? QStringLiteral("the school server \"A\"")
                                                   : QStringLiteral("the content server")),
                 qPrintable(index->source));
        // A refused redirect is logged once for the archive; the found server is then left for the
        // content server and not tried again.
        if (!followed) {
            const QStringList failed =
                log.startingWith(QStringLiteral("Pack songs archive: the school server"));
            QCOMPARE(failed.size(), 1);
            QVERIFY2(failed.first().contains(QStringLiteral("may only redirect to itself")),
                     qPrintable(failed.first()));
        }
    }

    // How long a found server may take for an archive: its size at the minimum rate of a
    // school network, never less than the floor.
    void localArchiveBudget_data()
    {
        // The rows use the default pace: 1,000,000 bytes a second with a floor of 5000 ms. Three
        // million bytes would need 3000 ms and are raised to the floor; 20,000,001 bytes need a
        // fraction over 20,000 ms and are rounded up to 20,001.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("budget"); // milliseconds
        QTest::newRow("size unknown") << qint64(0) << qint64(5000);
        QTest::newRow("3 MB: the floor") << qint64(3'000'000) << qint64(5000);
        QTest::newRow("20 MB at 1 MB/s") << qint64(20'000'000) << qint64(20'000);
        QTest::newRow("rounded up") << qint64(20'000'001) << qint64(20'001);
        // Multiplying by 1000 before dividing would overflow here. The expected value splits the
        // size instead: the whole millions give 1000 ms each, and the remaining 775,807 bytes take
        // 775.807 ms, rounded up to 776.
        QTest::newRow("the largest size, without overflow")
            << std::numeric_limits<qint64>::max()
            << std::numeric_limits<qint64>::max() / 1'000'000 * 1000 + 776;
    }
    void localArchiveBudget()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, budget);
        QCOMPARE(LocalArchivePace{}.budgetFor(bytes).count(), budget);
    }

    // A found server that drips (enough for the stall guard, far too slow for a school
    // network) holds the archive no longer than its budget; then the content server
    // sends the rest, from where the found server stopped. Where the found server is
    // the only road it is not cut off.
    void drippingFoundServerMakesWay_data()
    {
        QTest::addColumn<bool>("contentServer");
        QTest::newRow("the content server continues") << true;
        QTest::newRow("the found server is the only road") << false;
    }
    void drippingFoundServerMakesWay()
    {
        QFETCH(bool, contentServer);
        Classroom room;
        room.announce({QStringLiteral("s5")});
        HttpReply drip = HttpReply::file(kArchive, "application/zip");
        // With a content server, 1024 bytes each 100 ms would need more than six seconds for the
        // archive, far beyond the 300 ms budget set below. Without one, pieces of 16 KiB keep the
        // test short, yet the archive of more than 64 KiB takes at least five of them and so still
        // about 400 ms: a cut-off at the budget would show.
        drip.pieceSize = contentServer ? 1024 : 16 * 1024;
        drip.pieceDelay = 100ms;
        room.lan[0].route("GET", kArchivePath, drip);
        if (contentServer)
            Classroom::serve(room.content, QStringLiteral("s5"),
                             HttpReply::file(kArchive, "application/zip"));
        // Short, so that the test is: the budget here is the floor (the manifest gives no size).
        room.start(contentServer ? room.content.url(kManifestPath) : QUrl(), true,
                   LocalArchivePace{1'000'000, 300ms});

        const PacksLog log;
        test::run(room.manager->ensurePack(QStringLiteral("songs"), nullptr));
        QCOMPARE(room.installedText(), QStringLiteral("the publisher's songs"));
        const std::optional<PackIndex> index = test::run(room.manager->readIndex(QStringLiteral("songs")));
        QVERIFY(index);
        // Getting the whole archive from "A", although it took longer than the budget, shows that
        // the limit was not applied.
        if (!contentServer) {
            QVERIFY2(index->source.startsWith(QStringLiteral("the school server \"A\"")),
                     qPrintable(index->source));
            return;
        }
        QVERIFY2(index->source.startsWith(QStringLiteral("the content server")), qPrintable(index->source));
        const QStringList failed = log.startingWith(QStringLiteral("Pack songs archive: the school server"));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().contains(QStringLiteral("time-out after 0.3 s")), qPrintable(failed.first()));
        // The content server sent only what the found server had not.
        const QList<test::HttpRequestRecord> &requests = room.content.requests();
        const QByteArray range = requests.last().header("Range");
        // A range from 0 would mean that the content server started over and the bytes already
        // received were thrown away.
        QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
        // Takes the number out of "bytes=N-" by dropping the six characters in front and the dash
        // at the end: "bytes=3072-" has 11 characters, and mid(6, 4) gives "3072".
        const qint64 kept = range.mid(6, range.size() - 7).toLongLong();
        QVERIFY(kept > 0 && kept < kArchive.size());
        QCOMPARE(requests.last().path, kArchivePath);
    }

    // A fresh machine on a school network whose found server drips, or never answers
    // for its manifest, reaches the home screen within the splash's own bounds, and the
    // shared pack is installed from the content server.
    void freshMachineWithABadSchoolServerReachesHome_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("homeWithPack"); // home opens once the shared pack is in place
        QTest::newRow("its archive drips") << "drip" << true;
        // Nothing has been reported while its manifest is awaited: home opens after the
        // splash's minimum time, and the install goes on.
        QTest::newRow("its manifest never comes") << "held" << false;
    }
    void freshMachineWithABadSchoolServerReachesHome()
    {
        QFETCH(QString, fault);
        QFETCH(bool, homeWithPack);
        // The services are shared by the whole process, so those of the previous row are dropped
        // before the fakes are put in. The splash is made further down, after both are in place.
        PlatformServices::instance().reset();
        test::FakeAudioFactory audio;
        audio.install();
        const auto navigator = std::make_shared<test::FakeNavigator>();
        PlatformServices::instance().set<Navigator>(navigator);

        Classroom room;
        HttpReply drip = HttpReply::file(kSharedArchive, "application/zip");
        // At 1024 bytes each 200 ms the archive of more than 64 KiB would take over twelve
        // seconds, against a budget of 300 ms.
        drip.pieceSize = 1024;
        drip.pieceDelay = 200ms;
        Classroom::serve(room.lan[0], QStringLiteral("s5"), drip, true);
        if (fault == u"held") {
            // The reply is complete but held back, so the connection is accepted and then stays
            // silent; that is a different failure from a server that cannot be reached.
            HttpReply held =
                HttpReply::json(manifestOfSerial(5, QStringLiteral("shared_assets"), kSharedArchive));
            held.held = true;
            room.lan[0].route("GET", kManifestPath, held);
        }
        // Added by hand because announce() would fill the server with the songs pack and an
        // undelayed archive.
        room.discovery.servers.push_back(
            {QStringLiteral("A"), QUrl(room.lan[0].baseAddress() + u'/'), std::nullopt});
        Classroom::serve(room.content, QStringLiteral("s5"),
                         HttpReply::file(kSharedArchive, "application/zip"), true);
        room.start(room.content.url(kManifestPath), true, LocalArchivePace{1'000'000, 300ms});

        // Shared with the coroutine, which may still be running after home has opened, as it is in
        // the row with the held manifest.
        const auto finished = std::make_shared<bool>(false);
        AssetPackManager *manager = room.manager.get();
        // Declared after the Classroom and so destroyed before it: its callback holds a bare
        // pointer to the manager.
        BrimbleSplashPage splash(
            [manager, finished](QString packId, AssetPackProgress onProgress) {
                return ensureAndMark(manager, finished, std::move(packId), std::move(onProgress));
            },
            500ms, [] { return std::optional<QString>(); });
        splash.start();
        QVERIFY(test::waitUntil([&] { return !navigator->events.isEmpty(); }, 20'000));
        // Exactly one navigation, which replaces the splash, so that going back does not return to
        // it.
        QCOMPARE(navigator->events, QStringList{QStringLiteral("replace HomePage.qml")});
        const QVariant root =
            navigator->stack.back().route.properties.value(QStringLiteral("contentRootPath"));
        // The property is present only if the pack was in place when home opened. In the held row
        // its absence shows that home did not wait for the install.
        QCOMPARE(root.isValid(), homeWithPack);
        if (homeWithPack)
            QCOMPARE(root.toString(), room.dir.path() + QStringLiteral("/brimble_content"));
        // Home may open before the install ends, so the index is read only after the task is over.
        // The flag says that it ended, not that it succeeded; the index and its source below show
        // the latter.
        QVERIFY(test::waitUntil([&] { return *finished; }, 20'000));
        const std::optional<PackIndex> index =
            test::run(room.manager->readIndex(QStringLiteral("shared_assets")));
        QVERIFY(index);
        QVERIFY2(index->source.startsWith(QStringLiteral("the content server")), qPrintable(index->source));
        // Released at the very end, so that the manifest stays unanswered through the whole
        // install and the content server's part in it is not helped by a late reply.
        room.lan[0].release();
    }

    // Indexes written before the source was recorded still load; new ones keep it.
    void indexSourceIsOptional()
    {
        PackIndex index;
        index.packId = QStringLiteral("songs");
        index.version = 2;
        index.archiveSha256 = QString(64, u'a');
        // An empty source is left out of the JSON, and reading JSON without the key gives an empty
        // one, so the next comparison covers indexes that never had it.
        QVERIFY(!index.toJson().contains("\"source\""));
        QCOMPARE(PackIndex::fromJson(index.toJson()).source, QString());
        // The quotation marks are part of the value and have to survive the escaping on the way to
        // JSON and back.
        index.source = QStringLiteral("the school server \"A\" (http://192.168.1.5:8080/)");
        QCOMPARE(PackIndex::fromJson(index.toJson()).source, index.source);
    }
};

// Provides a main() with a core application and no GUI, which is enough for the event loop that
// the servers and coroutines run on. The generated moc code is included after it because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLocalServers)
#include "tst_local_servers.moc"
