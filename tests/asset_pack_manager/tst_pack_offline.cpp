// Installs that survive interruptions, and installed packs checked and mended.

#include "Fakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/PackDownload.h"
#include "base/Http.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace brimble;
using test::HttpReply;
using test::PackRecord;
using namespace std::chrono_literals;
using Tree = QMap<QString, QByteArray>;
using State = AssetPackManager::Verification::State;

namespace {

const QString kManifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
const QString kArchivePath = QStringLiteral("/resource/brimbleeduction/assets/upload/songs.zip");

struct Report {
    double fraction;
    QString message;
};

// Each test builds its own Setup, so no state passes between tests. The manager is declared after
// the directory, server and store it works with, so it is destroyed before them.
struct Setup {
    QTemporaryDir dir;
    test::TestHttpServer server;
    test::FakePreferencesStore store;
    std::unique_ptr<AssetPackManager> manager;
    QList<PackRecord> records;
    QList<Report> reports;

    Setup() { restart(); }
    // Replaces the manager while the directory, store and server stay, as when the application is
    // started again: whatever the next attempt knows about an earlier one must come from disk or
    // the store.
    void restart()
    {
        manager = std::make_unique<AssetPackManager>(store, dir.path(), server.url(kManifestPath),
                                                     AssetPackManager::kManifestTimeLimit, 2s);
    }
    QString content() const { return dir.path() + QStringLiteral("/brimble_content"); }
    // The version is part of the file name, so an archive with a new version gets a new part file,
    // while a new digest under the same version meets the old part file again.
    QString part(qint64 version) const
    {
        return content() + QStringLiteral("/.downloads/songs-%1.zip.part").arg(version);
    }
    // Lists the pack in the manifest; the archive's replies are the test's to script.
    void list(const QByteArray &archive, qint64 version = 1, QStringList dependencies = {},
              const QString &id = QStringLiteral("songs"))
    {
        // Listing an id again replaces its record and leaves other packs alone, so a test can
        // publish a new archive for the same pack.
        records.removeIf([&](const PackRecord &record) { return record.id == id; });
        // Digest and size are computed from the archive passed in, so the manifest agrees with
        // those bytes. A test makes them disagree by routing or storing other bytes.
        records.append({id, version, id + QStringLiteral(".zip"), test::sha256Hex(archive),
                        qint64(archive.size()), id + QStringLiteral("/index.html"), dependencies});
        server.route("GET", kManifestPath, HttpReply::json(test::manifestJson(records)));
    }
    QString ensure(const QString &packId = QStringLiteral("songs"))
    {
        // Cleared first, so that reports.first() belongs to this attempt and not to one that broke
        // off before it.
        reports.clear();
        return test::run(manager->ensurePack(packId, [this](QString, double fraction, QString message) {
            reports.append({fraction, message});
        }));
    }
    QList<test::HttpRequestRecord> archiveRequests() const
    {
        // Manifest requests and other packs' archives are left out, so the size of this list is
        // the number of times songs.zip was asked for.
        QList<test::HttpRequestRecord> found;
        for (const test::HttpRequestRecord &request : server.requests()) {
            if (request.path == kArchivePath)
                found.append(request);
        }
        return found;
    }
};

// Bytes that do not compress.
QByteArray noise(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The seed must not be zero, since the shifts and xors below would then yield zeros forever.
    // It is fixed, so that equal sizes give equal bytes and an archive can be built again
    // identically.
    quint32 x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xff);
    }
    return bytes;
}

// A pack big enough to be cut in the middle, with content that does not compress.
QByteArray bigArchive(const QString &marker)
{
    // The marker goes into index.html alone: archives with different markers have different
    // digests, and the installed index.html tells which of them was unpacked.
    return test::packArchive(
        QStringLiteral("songs"),
        {{"index.html", marker.toUtf8()}, {"media/clip.mp4", noise(200'000)}, {"sub/a.txt", "a"}});
}

// In small pieces, so that the progress reports show where the transfer began.
HttpReply inPieces(HttpReply reply)
{
    // With at least 200,000 bytes of archive a piece is about 4 % of it, so a transfer from the
    // start first reports a fraction far below the 0.6 where a resumed one begins.
    reply.pieceSize = 8192;
    reply.pieceDelay = 10ms;
    return reply;
}

// The validator is passed with its double quotes, as an ETag header carries them. This also sets
// the piece size and delay, so a test that wants another pace must set them afterwards or add the
// header itself.
HttpReply withValidator(HttpReply reply, const QByteArray &etag)
{
    reply.headers.append({"ETag", etag});
    return inPieces(reply);
}

// The 206 answer to a request for everything from the given offset, which must lie below the
// archive's size.
HttpReply partial(const QByteArray &archive, qint64 from, const QByteArray &etag)
{
    HttpReply reply = HttpReply::withStatus(206, archive.mid(from));
    // Content-Range counts from zero and includes the last byte: for 1000 bytes resumed at 600 it
    // reads "bytes 600-999/1000", with a body of 400 bytes.
    reply.headers.append({"Content-Range", QByteArray("bytes ") + QByteArray::number(from) + '-' +
                                               QByteArray::number(archive.size() - 1) + '/' +
                                               QByteArray::number(archive.size())});
    reply.headers.append({"ETag", etag});
    return inPieces(reply);
}

// A value that starts with "->" stands for a symbolic link to the path after it. The four entries
// are also the count that a wholly missing tree must report.
const Tree kSongs = {
    {"index.html", "songs"}, {"sub/a.txt", "a"}, {"sub/b.txt", "b"}, {"link.txt", "->sub/a.txt"}};

} // namespace

class TestPackOffline : public QObject {
    Q_OBJECT
private slots:
    // The first attempt breaks off at 60 %; the table says how the server answers the next.
    void resume_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("requests");     // archive requests of the second attempt
        QTest::addColumn<bool>("onlyTheRest"); // whether the bytes came as one range
        QTest::newRow("206 with the rest") << "206" << 1 << true;
        QTest::newRow("200: the server ignores the range") << "200" << 1 << false;
        QTest::newRow("416: the range cannot be served") << "416" << 2 << false;
        QTest::newRow("206 of a changed file") << "changed" << 2 << false;
        QTest::newRow("the manifest names another archive") << "other digest" << 1 << false;
        QTest::newRow("the manifest moved on to another version") << "other version" << 1 << false;
    }

    void resume()
    {
        QFETCH(QString, answer);
        QFETCH(int, requests);
        QFETCH(bool, onlyTheRest);
        Setup setup;
        QByteArray archive = bigArchive(QStringLiteral("one"));
        // Computed from the finished archive, whose size is not exactly that of its contents.
        // Integer division rounds down to a whole byte.
        const qint64 cut = archive.size() * 6 / 10;
        setup.list(archive);
        HttpReply first = withValidator(HttpReply::ok(archive), "\"v1\"");
        first.dropAfter = cut;
        setup.server.route("GET", kArchivePath, first);
        QVERIFY_THROWS_EXCEPTION(HttpError, setup.ensure());
        QCOMPARE(QFileInfo(setup.part(1)).size(), cut); // kept for the next attempt
        QVERIFY(QFileInfo::exists(PackDownloader::recordPathOf(setup.part(1))));

        if (answer == "206")
            setup.server.route("GET", kArchivePath, partial(archive, cut, "\"v1\""));
        else if (answer == "200")
            setup.server.route("GET", kArchivePath, withValidator(HttpReply::ok(archive), "\"v1\""));
        else if (answer == "416")
            setup.server.routeSequence(
                "GET", kArchivePath,
                {HttpReply::withStatus(416), withValidator(HttpReply::ok(archive), "\"v1\"")});
        else if (answer == "changed") // the same bytes uploaded again: another validator
            setup.server.routeSequence(
                "GET", kArchivePath,
                {partial(archive, cut, "\"v2\""), withValidator(HttpReply::ok(archive), "\"v2\"")});
        else if (answer == "other digest" || answer == "other version") {
            // The archive keeps its name, so the path is the same in both cases. With version 1
            // the old part file is still the one looked at, and the digest alone tells that its
            // bytes are of no use.
            archive = bigArchive(QStringLiteral("two"));
            setup.list(archive, answer == "other version" ? 2 : 1);
            setup.server.route("GET", kArchivePath, withValidator(HttpReply::ok(archive), "\"v2\""));
        }
        // Drops the first attempt's requests, so that the counts below cover the second attempt.
        setup.server.clearRequests();
        // The new manager has no memory of the first attempt, so the offset and the validator it
        // sends must have been kept on disk.
        setup.restart();
        setup.ensure();

        const QList<test::HttpRequestRecord> sent = setup.archiveRequests();
        QCOMPARE(sent.size(), requests);
        const bool digestChanged = answer == "other digest" || answer == "other version";
        // The range is open at the end: it asks for everything from the first byte not yet held.
        // When the digest changed there is nothing worth continuing, and no range may be sent.
        QCOMPARE(sent.first().header("Range"),
                 digestChanged ? QByteArray() : "bytes=" + QByteArray::number(cut) + "-");
        // If-Range makes the range conditional: a server whose file no longer has this validator
        // sends the whole file with 200 instead of a part that would not fit.
        QCOMPARE(sent.first().header("If-Range"), digestChanged ? QByteArray() : QByteArray("\"v1\""));
        if (requests == 2)
            QCOMPARE(sent.last().header("Range"), QByteArray()); // then the whole file
        QCOMPARE(test::readTree(setup.content() + QStringLiteral("/songs")).value("index.html"),
                 digestChanged ? QByteArray("two") : QByteArray("one"));
        // After a successful install neither the part file nor its record may be left behind.
        QCOMPARE(test::listNames(setup.content() + QStringLiteral("/.downloads")), QStringList());
        // Progress goes on from the bytes already there.
        QVERIFY(!setup.reports.isEmpty());
        const double resumedAt = setup.reports.first().fraction;
        // Checks both directions: a resumed transfer must start at 0.6 or above, and one that ends
        // up fetching the whole file must start below it. So a refused 206 may not report the old
        // fraction first.
        QVERIFY2(onlyTheRest == (resumedAt >= 0.6), qPrintable(QString::number(resumedAt)));
    }

    // A transfer cut after N bytes keeps all N of them, whether the server sent them in
    // one go (faster than they are written and hashed) or at a network's pace, and the
    // next attempt asks for the rest from N.
    void cutTransferKeepsEveryByte_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("percent");
        QTest::addColumn<HttpReply::Framing>("framing");
        QTest::addColumn<qint64>("pieceSize"); // 0: all at once
        const auto length = HttpReply::Framing::ContentLength;
        QTest::newRow("3 MiB cut at 60 %, sent at once") << qint64(3 << 20) << 60 << length << qint64(0);
        // A chunked reply announces no length, so the break shows by the missing final chunk and
        // not by a byte count.
        QTest::newRow("chunked") << qint64(3 << 20) << 60 << HttpReply::Framing::Chunked << qint64(0);
        // 0 % stands for a cut after 1000 bytes, as computed in the test.
        QTest::newRow("cut after the first bytes") << qint64(3 << 20) << 0 << length << qint64(0);
        QTest::newRow("8 MiB cut at 90 %, at a network's pace")
            << qint64(8 << 20) << 90 << length << qint64(64 * 1024);
    }
    void cutTransferKeepsEveryByte()
    {
        QFETCH(qint64, size);
        QFETCH(int, percent);
        QFETCH(HttpReply::Framing, framing);
        QFETCH(qint64, pieceSize);
        Setup setup;
        const QByteArray archive = test::packArchive(
            QStringLiteral("songs"), {{"index.html", "one"}, {"media/clip.mp4", noise(size)}});
        const qint64 cut = percent == 0 ? 1000 : archive.size() * percent / 100;
        setup.list(archive);
        HttpReply first = HttpReply::ok(archive);
        // Added by hand because withValidator() would also set its own piece size and delay, which
        // the table is meant to vary.
        first.headers.append({QByteArray("ETag"), QByteArray("\"v1\"")});
        first.framing = framing;
        first.pieceSize = pieceSize;
        first.pieceDelay = 1ms;
        first.dropAfter = cut;
        setup.server.route("GET", kArchivePath, first);
        QVERIFY_THROWS_EXCEPTION(HttpError, setup.ensure());
        QCOMPARE(QFileInfo(setup.part(1)).size(), cut);

        HttpReply rest = partial(archive, cut, "\"v1\"");
        // Back to one go: in partial()'s pieces of 8192 bytes, 10 ms apart, the rest of a 3 MiB
        // archive cut after 1000 bytes would take nearly four seconds.
        rest.pieceSize = 0;
        setup.server.route("GET", kArchivePath, rest);
        setup.server.clearRequests();
        setup.ensure();
        // A single request shows that the kept bytes were right: had the joined file failed its
        // digest, the whole archive would have been fetched again.
        QCOMPARE(setup.archiveRequests().size(), 1);
        QCOMPARE(setup.archiveRequests().first().header("Range"), "bytes=" + QByteArray::number(cut) + "-");
        QCOMPARE(test::readTree(setup.content() + QStringLiteral("/songs")).value("index.html"),
                 QByteArray("one"));
    }

    // The part file has the expected length but wrong content, so the resume looks normal until
    // the digest of the joined file is compared. The whole archive must then be fetched within the
    // same call.
    void resumedBytesThatDoNotMatchAreFetchedAgain()
    {
        Setup setup;
        const QByteArray archive = bigArchive(QStringLiteral("one"));
        const qint64 cut = archive.size() / 2;
        setup.list(archive);
        HttpReply first = withValidator(HttpReply::ok(archive), "\"v1\"");
        first.dropAfter = cut;
        setup.server.route("GET", kArchivePath, first);
        QVERIFY_THROWS_EXCEPTION(HttpError, setup.ensure());
        // A power cut left zeros where the end of the part file should be.
        QFile part(setup.part(1));
        // ReadWrite keeps the existing content; opening with WriteOnly alone would empty the file.
        QVERIFY(part.open(QIODevice::ReadWrite));
        // Overwrites the last 100 bytes in place, so the size stays at the cut and the next
        // attempt still asks for the rest from there. The middle of the archive lies in the noise,
        // so zeros do differ from what was there.
        QVERIFY(part.seek(cut - 100));
        part.write(QByteArray(100, '\0'));
        // Closing flushes the zeros to the file before the next attempt reads it.
        part.close();

        setup.server.routeSequence(
            "GET", kArchivePath,
            {partial(archive, cut, "\"v1\""), withValidator(HttpReply::ok(archive), "\"v1\"")});
        setup.server.clearRequests();
        setup.ensure();
        QCOMPARE(setup.archiveRequests().size(), 2);
        QCOMPARE(setup.archiveRequests().last().header("Range"), QByteArray());
        QCOMPARE(test::readTree(setup.content() + QStringLiteral("/songs")).value("index.html"),
                 QByteArray("one"));
    }

    // A server that drips a byte now and then counts as stalled, like a silent one, and
    // what arrived stays for the next attempt.
    void drippingServerStalls()
    {
        Setup setup;
        const QByteArray archive = bigArchive(QStringLiteral("one"));
        setup.list(archive);
        HttpReply drip = withValidator(HttpReply::ok(archive), "\"v1\"");
        // One byte every 200 ms is about ten bytes in the 2 s given to the manager. A limit that
        // merely started again with each byte would not expire here, and the transfer would run
        // for hours.
        drip.pieceSize = 1;
        drip.pieceDelay = 200ms;
        setup.server.route("GET", kArchivePath, drip);
        QVERIFY_THROWS_EXCEPTION(HttpTimeout, setup.ensure());
        // How many bytes arrive before the timeout depends on timing, so the test asks just for
        // some.
        QVERIFY(QFileInfo(setup.part(1)).size() > 0);
        setup.server.closeConnections();
    }

    void verifyFindsEachDamageAndRepairMendsIt()
    {
        Setup setup;
        const QByteArray archive = test::packArchive(QStringLiteral("songs"), kSongs);
        setup.list(archive);
        setup.server.route("GET", kArchivePath, HttpReply::ok(archive));
        setup.ensure();
        // Looks up the manager at each call and returns the whole result, so the same check serves
        // before the damage, after it and after the repair.
        const auto verify = [&] { return test::run(setup.manager->verifyPack(QStringLiteral("songs"))); };
        QCOMPARE(verify().state, State::Ok);

        const QString tree = setup.content() + QStringLiteral("/songs/");
        QVERIFY(QFile::remove(tree + "sub/b.txt"));
        // A comparison of sizes would miss this; the content itself has to be checked.
        test::writeFile(tree + "sub/a.txt", "A"); // same size, other bytes
        test::writeFile(tree + "added.js", "alert(1)");
        QVERIFY(QFile::remove(tree + "link.txt"));
        // The target was removed above, so the link now dangles. It must count as changed, by
        // where it points, and not as missing because following it leads nowhere.
        QVERIFY(QFile::link(QStringLiteral("sub/b.txt"), tree + "link.txt")); // a link that points elsewhere
        AssetPackManager::Verification damaged = verify();
        QCOMPARE(damaged.state, State::Damaged);
        // Damaged paths are relative to the content directory and so begin with the pack's id. The
        // lists are compared in order, here alphabetical.
        QCOMPARE(damaged.damage.missing, QStringList{"songs/sub/b.txt"});
        QCOMPARE(damaged.damage.changed, (QStringList{"songs/link.txt", "songs/sub/a.txt"}));
        QCOMPARE(damaged.damage.added, QStringList{"songs/added.js"});

        setup.server.clearRequests();
        // The empty second argument means no progress callback. The repair fetches the whole
        // archive once, and returns the path of the pack's entry file as an install does.
        const QString entry = test::run(setup.manager->reinstallPack(QStringLiteral("songs"), {}));
        QCOMPARE(entry, tree + "index.html");
        QCOMPARE(setup.archiveRequests().size(), 1);
        // Ok also means that added.js is gone and the link points to sub/a.txt again, since either
        // would be reported as damage.
        QCOMPARE(verify().state, State::Ok);
        QCOMPARE(test::readTree(tree).value("sub/a.txt"), QByteArray("a"));

        // Without its index (installed by an older version) a pack cannot be checked.
        QVERIFY(QFile::remove(setup.manager->indexPath(QStringLiteral("songs"))));
        QCOMPARE(verify().state, State::NoIndex);
        // A tree that is gone entirely while its version is recorded: everything missing.
        test::run(setup.manager->reinstallPack(QStringLiteral("songs"), {}));
        // The reinstall above wrote a new index, and removing the tree leaves it in place, so the
        // check still knows what should be there. The four are the files and the link of kSongs;
        // the sub directory is not counted.
        QVERIFY(QDir(tree).removeRecursively());
        QCOMPARE(verify().damage.missing.size(), 4);
        // This pack was neither listed nor installed: that is a state of its own, not damage.
        QCOMPARE(test::run(setup.manager->verifyPack(QStringLiteral("stories"))).state, State::NotInstalled);
    }

    void removeTakesTreeVersionAndIndexAndKnowsDependants()
    {
        Setup setup;
        const QByteArray shared =
            test::packArchive(QStringLiteral("shared_assets"), {{"index.html", "s"}, {"bg.gif", "G"}});
        const QByteArray songs = test::packArchive(QStringLiteral("songs"), kSongs);
        setup.list(shared, 1, {}, QStringLiteral("shared_assets"));
        // Names shared_assets as a dependency, so the ensure() below, which asks for songs alone,
        // has to install both packs.
        setup.list(songs, 1, {QStringLiteral("shared_assets")});
        setup.server.route("GET", QStringLiteral("/resource/brimbleeduction/assets/upload/shared_assets.zip"),
                           HttpReply::ok(shared));
        setup.server.route("GET", kArchivePath, HttpReply::ok(songs));
        setup.ensure();
        AssetPackManager &manager = *setup.manager;
        QCOMPARE(manager.installedPackIds(), (QStringList{"shared_assets", "songs"}));
        // Dependents are the reverse of the dependency list: removing shared_assets would leave
        // songs without something it needs.
        QCOMPARE(test::run(manager.installedDependents(QStringLiteral("shared_assets"))),
                 QStringList{"songs"});
        QVERIFY(test::run(manager.sizeOnDisk(QStringLiteral("songs"))) > 0);

        test::run(manager.removePack(QStringLiteral("songs")));
        QCOMPARE(manager.installedPackIds(), QStringList{"shared_assets"});
        QVERIFY(!setup.store.values.contains(QStringLiteral("asset_pack_version_songs")));
        QVERIFY(!QFileInfo::exists(manager.indexPath(QStringLiteral("songs"))));
        // The pack's own tree goes, while the lock file, the download directory and the pack it
        // depended on stay.
        QCOMPARE(test::listNames(setup.content()), (QStringList{".downloads", ".lock", "shared_assets"}));
        QCOMPARE(test::listNames(setup.content() + QStringLiteral("/.downloads")), QStringList());
        // The manifest still lists songs as needing shared_assets, but a pack that is no longer
        // installed does not count as a dependant.
        QCOMPARE(test::run(manager.installedDependents(QStringLiteral("shared_assets"))), QStringList());
        // A pack without a tree takes up zero bytes and is not an error.
        QCOMPARE(test::run(manager.sizeOnDisk(QStringLiteral("songs"))), qint64(0));
    }
};

// Supplies main() with the application object that Qt's networking needs. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestPackOffline)
#include "tst_pack_offline.moc"
