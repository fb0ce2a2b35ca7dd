// The checked videos: the media index the manifest names, the cache filled from a server
// on the local network and the content server, refusals, eviction and offline plays.
#include "Fakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/MediaLibrary.h"
#include "platform/ServerDiscovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

using namespace brimble;
using test::HttpReply;
using test::kManifestPath;

namespace {

// It starts and ends with a slash, so a file name can follow it directly in a route; fileNamed()
// drops the first slash, because an origin resolves paths below its base.
const QString kMediaFolder = QStringLiteral("/resource/brimbleeduction/assets/media/");
const QString kIndexPath = kMediaFolder + QStringLiteral("media.json");

// The bytes come from a xorshift generator, so the same size and seed give the same content, and
// so the same digest, on each run. The seed must not be zero: the shifts and XORs would keep it
// zero and the whole array would be zero bytes.
QByteArray noise(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = char(seed & 0xff);
    }
    return bytes;
}

// Just the digest of this archive is used, in manifestWith(). No route here serves the archive
// itself, as these tests load the manifest and the media but install no pack.
const QByteArray kArchive = test::packArchive(QStringLiteral("songs"), {{"index.html", "songs"}});

// The path is relative to the media folder, as the index lists it; serve() puts kMediaFolder
// before it to make the route.
struct Video {
    QString path;
    QByteArray bytes;
};

// The sizes matter to the tests below: the song's 98304 bytes leave room to cut a transfer at
// 40960, and eviction is worked out from the sums of these sizes.
const Video kSong{QStringLiteral("song-twinkle.mp4"), noise(96 * 1024, 3)};
const Video kStory{QStringLiteral("stories/story-fox.mp4"), noise(64 * 1024, 5)};
const Video kPicture{QStringLiteral("song-twinkle.jpg"), noise(8 * 1024, 9)};

// Size and digest are taken from the real bytes, so the index fits what serve() routes until a
// test replaces a route with other content.
QByteArray indexOf(const QList<Video> &videos)
{
    QList<MediaFile> files;
    for (const Video &video : videos)
        files.append({video.path, video.bytes.size(), test::sha256Hex(video.bytes)});
    return mediaIndexDocument(files);
}

// A manifest of one pack that names the index (unless `member` is null), as the builder
// writes it.
QByteArray manifestWith(const nlohmann::ordered_json &member)
{
    // The ordered JSON type keeps the members in the order the builder wrote them when the
    // document is parsed and dumped again.
    auto document = nlohmann::ordered_json::parse(test::manifestJson({{QStringLiteral("songs"),
                                                                       1,
                                                                       QStringLiteral("songs.zip"),
                                                                       test::sha256Hex(kArchive),
                                                                       0,
                                                                       QStringLiteral("songs/index.html"),
                                                                       {}}})
                                                      .toStdString());
    // With a null member the key is left out altogether, instead of being written as a JSON null;
    // this is how the "missing" row gets its manifest.
    if (!member.is_null())
        document["media_index"] = member;
    return QByteArray::fromStdString(document.dump(2)) + '\n';
}

// The digest and the size describe the exact bytes passed in, so even white space added to the
// served index makes it differ from this member.
nlohmann::ordered_json memberFor(const QByteArray &index)
{
    // The address is relative to the manifest, so one manifest can be served by both servers and
    // each names its own index.
    return {{"url", "../media/media.json"},
            {"sha256", test::sha256Hex(index).toStdString()},
            {"size", qint64(index.size())}};
}

// Stands in for a real search of the network: it answers at once, ignores the time allowed and
// announces whatever the test has put in the list.
class FakeDiscovery final : public ServerDiscovery {
public:
    std::vector<DiscoveredServer> servers;
    QCoro::Task<std::vector<DiscoveredServer>> browse(std::chrono::milliseconds) override
    {
        // The list is read at each call, so a test that clears it between two runs makes the
        // server disappear for the next one.
        co_return servers;
    }
};

// The destructor removes the variable and does not bring back an earlier value. With two objects
// for one name, the first to go removes it for both.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const char *value) : _name(name) { qputenv(name, value); }
    ~ScopedEnvironment() { qunsetenv(_name); }

private:
    // The pointer is kept, not a copy of the text, so the name must outlive the object; a string
    // literal does.
    const char *_name;
};

// The lines written to brimble.packs while it lives.
class PacksLog {
public:
    // The collected lines and the previous handler are static, so just one PacksLog may live at a
    // time. A second one would store collect() as its own predecessor, and collect() would then
    // call itself without end.
    PacksLog()
    {
        lines().clear();
        previous() = qInstallMessageHandler(collect);
    }
    ~PacksLog() { qInstallMessageHandler(previous()); }
    QString all() const { return lines().join(u'\n'); }

private:
    // A Qt message handler is a plain function and carries no object, so what it collects has to
    // be reachable from static functions.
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
        // The message also goes on to the handler that was there before, so collecting the lines
        // does not hide them from the test's output.
        if (previous())
            previous()(type, context, message);
    }
};

// The content server, a server announced on the local network (another loopback
// address), and a machine's folders.
struct School {
    // Members are destroyed in reverse order, so the manager goes before the discovery and the
    // store it was given. Keep it declared after them.
    QTemporaryDir dir;
    test::TestHttpServer content;
    test::TestHttpServer lan{QStringLiteral("127.0.0.2")};
    test::FakePreferencesStore store;
    FakeDiscovery discovery;
    // Null until start() is called; media(), fileNamed() and cached() need it, so a test calls
    // start() first.
    std::unique_ptr<AssetPackManager> manager;
    // Set when the School is built, and so in place before start() creates a manager.
    ScopedEnvironment trust{"BRIMBLE_TRUST_LOCAL_SERVERS", "true"};

    // Tests call route() again after this for a single path, to put a cut or tampered answer in
    // the place of the good one.
    static void serve(test::TestHttpServer &server, const QByteArray &manifest, const QByteArray &index,
                      const QList<Video> &videos)
    {
        server.route("GET", kManifestPath, HttpReply::json(manifest));
        server.route("GET", kIndexPath, HttpReply::file(index, "application/json"));
        for (const Video &video : videos)
            server.route("GET", kMediaFolder + video.path, HttpReply::file(video.bytes, "video/mp4"));
    }
    // Both servers get the same manifest, index and videos, and the one on the local network is
    // announced as "Classroom". Each call announces it once more, so a test calls this once and
    // clears the list if it wants no such server.
    void serveBoth(const QList<Video> &videos)
    {
        const QByteArray index = indexOf(videos);
        serve(content, manifestWith(memberFor(index)), index, videos);
        serve(lan, manifestWith(memberFor(index)), index, videos);
        discovery.servers.push_back(
            {QStringLiteral("Classroom"), QUrl(lan.baseAddress() + u'/'), std::nullopt});
    }
    // A second call stands for another run of the program: a new manager over the same store and
    // folder, so what the first run stored is found again. The new manager is built before the old
    // one is destroyed, and a reference taken from media() earlier must not be used afterwards.
    void start(const QUrl &manifestUrl = {})
    {
        manager = std::make_unique<AssetPackManager>(
            store, dir.path(), manifestUrl.isEmpty() ? content.url(kManifestPath) : manifestUrl);
        // No signature is routed beside the manifests here, so the manager gets a
        // default-constructed set of keys.
        manager->setPublisherKeys(PublisherKeys{});
        manager->setServerDiscovery(&discovery);
        // The networks are given by hand, with the address lan listens on, so the outcome does not
        // hang on the interfaces of the machine that runs the tests.
        manager->localServers().setNetworks([] {
            return LocalNetworks(
                {{QHostAddress(QStringLiteral("127.0.0.2")), 32, QStringLiteral("lan0"), 2}});
        });
    }
    MediaLibrary &media() { return manager->media(); }
    // Asking for the index loads the manifest and the index first, so a PacksLog created after
    // this call holds what the playing itself writes. A path the index does not list ends the
    // program, as a helper that returns a value cannot use the QVERIFY macros.
    MediaFile fileNamed(const QString &path)
    {
        const MediaIndexState index = test::run(media().index());
        // As a page names it: below the server the manifest came from.
        const std::optional<MediaFile> file =
            media().fileOf(index, media().origin().resolve(kMediaFolder.mid(1) + path));
        if (!file)
            qFatal("no file %s in the index", qPrintable(path));
        return *file;
    }
    // A missing or unreadable copy gives an empty array, which cannot equal a fixture's bytes, so
    // a comparison fails without a check of its own.
    QByteArray cached(const MediaFile &file)
    {
        QFile copy(media().pathOf(file));
        return copy.open(QIODevice::ReadOnly) ? copy.readAll() : QByteArray();
    }
};

// Counts requests since the last clearRequests(), by the ending of the path, so the manifest, the
// index and the pictures do not disturb the number.
int videoRequests(const test::TestHttpServer &server)
{
    int count = 0;
    for (const test::HttpRequestRecord &request : server.requests())
        count += request.path.endsWith(QStringLiteral(".mp4")) ? 1 : 0;
    return count;
}

} // namespace

class TestMediaLibrary : public QObject {
    Q_OBJECT
private slots:
    // What the manifest's member and the served index make of the videos.
    void theIndexIsCheckedAgainstTheManifest_data()
    {
        QTest::addColumn<QString>("member"); // "ok", "wrong digest", "too large", "missing", "malformed"
        QTest::addColumn<QString>("served"); // "index", "longer", "none"
        QTest::addColumn<int>("status");     // MediaIndexState::Status
        QTest::addColumn<QString>("problem");
        const int checked = int(MediaIndexState::Status::Checked);
        const int none = int(MediaIndexState::Status::None);
        const int refused = int(MediaIndexState::Status::Refused);
        // An empty problem is contained in every string, so rows with "" check the status and the
        // log but say nothing about the text.
        QTest::newRow("digest ok") << "ok"
                                   << "index" << checked << "";
        QTest::newRow("wrong digest") << "wrong digest"
                                      << "index" << refused << "has the SHA-256 digest";
        QTest::newRow("too large in the manifest") << "too large"
                                                   << "index" << refused << "\"size\" from 0 to";
        // The two spaces added leave valid JSON, so a parser would accept it. The expected text is
        // that of a failed fetch, not of a digest that differs.
        QTest::newRow("served longer than the manifest says") << "ok"
                                                              << "longer" << refused << "failed";
        QTest::newRow("not served") << "ok"
                                    << "none" << refused << "HTTP 404";
        QTest::newRow("malformed member") << "malformed"
                                          << "index" << refused << "\"sha256\" of 64";
        // The index is still served in this row: without the member in the manifest it does not
        // count, and the state is None instead of Refused.
        QTest::newRow("no member: an older server") << "missing"
                                                    << "index" << none << "";
    }
    void theIndexIsCheckedAgainstTheManifest()
    {
        QFETCH(QString, member);
        QFETCH(QString, served);
        QFETCH(int, status);
        QFETCH(QString, problem);
        School school;
        const QByteArray index = indexOf({kSong});
        // Starts as a correct record; each row then spoils one member, so the refusal can be
        // traced to that member.
        nlohmann::ordered_json record = memberFor(index);
        if (member == u"wrong digest")
            record["sha256"] = test::sha256Hex("another index").toStdString();
        else if (member == u"too large")
            record["size"] = kMaxMediaIndexBytes + 1;
        else if (member == u"malformed")
            record["sha256"] = "not hex";
        else if (member == u"missing")
            record = nullptr;
        School::serve(school.content, manifestWith(record), served == u"longer" ? index + "  " : index,
                      {kSong});
        if (served == u"none")
            school.content.removeRoute("GET", kIndexPath);
        school.start();
        // Created after start() and before index(), so that it catches what loading the manifest
        // and checking the index write.
        PacksLog log;
        const MediaIndexState state = test::run(school.media().index());
        QCOMPARE(int(state.status), status);
        QVERIFY2(state.problem.contains(problem), qPrintable(state.problem));
        if (status == int(MediaIndexState::Status::Checked)) {
            QCOMPARE(state.files.size(), 1);
            QCOMPARE(state.files.first().path, kSong.path);
        }
        if (status == int(MediaIndexState::Status::None))
            QVERIFY(log.all().contains(QStringLiteral("unchecked")));
        if (status == int(MediaIndexState::Status::Refused))
            QVERIFY(log.all().contains(QStringLiteral("No video can be played")));
    }

    // The server on the local network first; cut there, the content server continues
    // with a range from where it stopped; the second play needs no network at all.
    void aVideoComesFromTheClassroomThenTheContentServerThenTheCache()
    {
        School school;
        school.serveBoth({kSong, kPicture});
        HttpReply cut = HttpReply::file(kSong.bytes, "video/mp4");
        // The server drops the connection after 40960 of the song's 98304 bytes, so a usable
        // beginning is left for the next source to continue.
        cut.dropAfter = 40 * 1024;
        school.lan.route("GET", kMediaFolder + kSong.path, cut);
        school.start();
        const MediaFile song = school.fileNamed(kSong.path);
        PacksLog log;
        const QString path = test::run(school.media().ensure(song, nullptr));
        QCOMPARE(path, school.media().pathOf(song));
        QCOMPARE(school.cached(song), kSong.bytes);
        // One request to each server: the broken transfer is not tried again at the first, and the
        // second needs a single request for the rest.
        QCOMPARE(videoRequests(school.lan), 1);
        QCOMPARE(videoRequests(school.content), 1);
        QByteArray range;
        for (const test::HttpRequestRecord &request : school.content.requests()) {
            if (request.path.endsWith(kSong.path))
                range = request.header("Range");
        }
        // The exact offset is left open, since how much of the cut answer was received and written
        // can vary. "bytes=0-" is excluded because it would mean starting over.
        QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
        QVERIFY(log.all().contains(QStringLiteral("fetched from the content server")));

        // Another run, every server gone: the stored manifest, the stored index, the copy.
        school.content.closeConnections();
        school.lan.closeConnections();
        // Cleared here so that the counts below cover the second run alone. The route of the video
        // stays, so a count of zero shows that the copy was used and not that the server could not
        // answer.
        school.content.clearRequests();
        school.content.removeRoute("GET", kManifestPath);
        school.content.removeRoute("GET", kIndexPath);
        school.discovery.servers.clear();
        school.start();
        const MediaFile again = school.fileNamed(kSong.path);
        QCOMPARE(test::run(school.media().ensure(again, nullptr)), path);
        QCOMPARE(videoRequests(school.content), 0);
        QCOMPARE(school.content.count("GET", kIndexPath), 0);
        // The stored manifest came from the configured server, and the origin still says so
        // although that server no longer has a manifest.
        QCOMPARE(school.manager->contentOrigin().kind, ContentOrigin::Kind::Configured);
    }

    // A copy with another digest is refused, named in the log, and the next source asked.
    void aTamperedVideoIsRefusedAndFetchedFromTheNextSource()
    {
        School school;
        school.serveBoth({kSong});
        QByteArray tampered = kSong.bytes;
        // One bit is flipped and the length stays the same, so the digest is what gives the copy
        // away. The array is a copy, so kSong itself keeps its bytes.
        tampered[100] = char(tampered[100] ^ 1);
        school.lan.route("GET", kMediaFolder + kSong.path, HttpReply::file(tampered, "video/mp4"));
        school.start();
        const MediaFile song = school.fileNamed(kSong.path);
        PacksLog log;
        test::run(school.media().ensure(song, nullptr));
        QCOMPARE(school.cached(song), kSong.bytes);
        QVERIFY(log.all().contains(
            QStringLiteral("Refused the video %1 from the school server \"Classroom\"").arg(kSong.path)));

        // Tampered everywhere: nothing is kept and the failure names the video.
        School alone;
        alone.serveBoth({kSong});
        // With no server announced the content server is the one source left, and it serves the
        // tampered bytes too, so ensure() has nowhere else to turn and throws.
        alone.discovery.servers.clear();
        alone.content.route("GET", kMediaFolder + kSong.path, HttpReply::file(tampered, "video/mp4"));
        alone.start();
        const MediaFile refused = alone.fileNamed(kSong.path);
        QVERIFY_THROWS_EXCEPTION(MediaUnavailableError, test::run(alone.media().ensure(refused, nullptr)));
        QVERIFY(!QFileInfo::exists(alone.media().pathOf(refused)));
    }

    // At the bound, the least recently played go first; the one playing stays.
    void theCacheEvictsTheLeastRecentlyPlayed()
    {
        School school;
        const Video third{QStringLiteral("song-rain.mp4"), noise(80 * 1024, 17)};
        school.serveBoth({kSong, kStory, third});
        school.discovery.servers.clear();
        school.start();
        // The limit is 98304 + 81920 + 1024 = 181248 bytes. Song and story, 163840, fit; with the
        // third video the sum is 245760 and one must go. Dropping either the song or the story
        // would be enough, so the order of playing decides.
        school.media().setCacheLimit(kSong.bytes.size() + third.bytes.size() + 1024);
        const MediaFile song = school.fileNamed(kSong.path);
        const MediaFile story = school.fileNamed(kStory.path);
        const MediaFile rain = school.fileNamed(third.path);
        test::run(school.media().ensure(song, nullptr));
        test::run(school.media().ensure(story, nullptr));
        // The song was played before the story; played again now, the story is the older.
        const QByteArray storyPath = QFile::encodeName(school.media().pathOf(story));
        // Access and modification time are both set to 1000 seconds after the epoch, which makes
        // the story older by a wide margin without waiting for the clock to advance between plays.
        const struct timespec past[2] = {{1000, 0}, {1000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, storyPath.constData(), past, 0), 0);
        QCOMPARE(test::run(school.media().cachedCopy(song)), school.media().pathOf(song));
        test::run(school.media().ensure(rain, nullptr));
        QVERIFY(QFileInfo::exists(school.media().pathOf(song)));
        QVERIFY(!QFileInfo::exists(school.media().pathOf(story)));
        QVERIFY(QFileInfo::exists(school.media().pathOf(rain)));

        // The video playing is kept even when it is the oldest.
        school.media().setPlaying(school.media().pathOf(song), true);
        // The song now has the oldest time of the cached files. Fetching the story again brings
        // the sum back to 245760, and the third video has to go instead, which leaves 163840.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(school.media().pathOf(song)).constData(), past, 0),
                 0);
        test::run(school.media().ensure(story, nullptr));
        QVERIFY(QFileInfo::exists(school.media().pathOf(song)));
        QVERIFY(!QFileInfo::exists(school.media().pathOf(rain)));
    }

    // A cached copy that was changed on disk is not played; it is fetched again.
    void aDamagedCopyIsFetchedAgain()
    {
        School school;
        school.serveBoth({kSong});
        school.discovery.servers.clear();
        school.start();
        const MediaFile song = school.fileNamed(kSong.path);
        test::run(school.media().ensure(song, nullptr));
        QByteArray damaged = kSong.bytes;
        damaged[0] = char(damaged[0] ^ 1);
        test::writeFile(school.media().pathOf(song), damaged);
        // An empty path means that no usable copy exists; the size is unchanged, so it takes a
        // look at the content to find the damage.
        QCOMPARE(test::run(school.media().cachedCopy(song)), QString());
        test::run(school.media().ensure(song, nullptr));
        QCOMPARE(school.cached(song), kSong.bytes);
        // One request for the first fetch and one for the repair; cachedCopy() in between asks no
        // server.
        QCOMPARE(videoRequests(school.content), 2);
    }

    // The server the manifest came from serves the media, also when the stored copy
    // serves afterwards; the origin says so and its signal tells of the change.
    void theOriginIsTheManifestsServerAndIsKept()
    {
        School school;
        school.serveBoth({kSong});
        school.start(QUrl(QStringLiteral("http://127.0.0.1:1") + kManifestPath)); // nothing listens
        int changes = 0;
        // Connected before the manifest is loaded, so the change that loading causes is counted;
        // exactly one is expected.
        QObject::connect(&school.manager->contentOriginSignal(), &ContentOriginSignal::changed,
                         [&changes](const ContentOrigin &) { ++changes; });
        test::run(school.manager->loadManifest());
        ContentOrigin origin = school.manager->contentOrigin();
        QCOMPARE(origin.kind, ContentOrigin::Kind::Found);
        QCOMPARE(origin.base, QUrl(school.lan.baseAddress() + u'/'));
        QCOMPARE(changes, 1);
        // The path given to resolve() has no slash in front, and the base ends with one; the
        // result is the full address on the school server.
        QCOMPARE(origin.resolve(QStringLiteral("resource/brimbleeduction/assets/media/a.mp4")),
                 school.lan.baseAddress() + QStringLiteral("/resource/brimbleeduction/assets/media/a.mp4"));
        const MediaFile song = school.fileNamed(kSong.path);
        test::run(school.media().ensure(song, nullptr));
        QCOMPARE(videoRequests(school.lan), 1);

        // The next run finds no server: the stored copy, media from the school server.
        school.discovery.servers.clear();
        school.start(QUrl(QStringLiteral("http://127.0.0.1:1") + kManifestPath));
        PacksLog log;
        test::run(school.manager->loadManifest());
        // The whole origin is compared, its kind included: it stays Found, although in this run no
        // server was found and the stored manifest is used.
        QCOMPARE(school.manager->contentOrigin(), origin);
        QVERIFY2(log.all().contains(QStringLiteral("using the stored manifest from")) &&
                     log.all().contains(QStringLiteral("; media from the school server \"Classroom\"")),
                 qPrintable(log.all()));
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop the servers and the
// coroutines need without asking for a display.
QTEST_GUILESS_MAIN(TestMediaLibrary)
#include "tst_media_library.moc"
