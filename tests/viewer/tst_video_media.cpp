// The video page with checked videos: the first play fetches the file (progress and the
// retry panel in the player document), the second plays the cached copy with no
// network, and a server without a media index streams as before.
#include "FakeWebView.h"
#include "Fakes.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "asset_pack_manager/AssetPackManager.h"
#include "platform/PlatformServices.h"
#include "viewer/PageScripts.h"
#include "viewer/VideoMedia.h"
#include "viewer/VideoPlayerPage.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace brimble;
using namespace brimble::test;

namespace {

const QString kManifest = QString::fromLatin1(ManifestSource::kManifestPath);
const QString kMedia = QStringLiteral("/resource/brimbleeduction/assets/media/");
// 204800 bytes of one letter. The file is checked by size and digest, not decoded, so it need not
// be a real video.
const QByteArray kVideo(200 * 1024, 'v');
const QByteArray kPoster("JPEG poster");

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Builds a manifest with no packs. A null `index` leaves out "media_index", which is how a server
// without one is played; otherwise the entry carries the size and digest of exactly the bytes
// given, so the same bytes must be served.
QByteArray manifest(const QByteArray *index)
{
    nlohmann::ordered_json document = {{"packs", nlohmann::ordered_json::object()}};
    if (index)
        document["media_index"] = {{"url", "../media/media.json"},
                                   {"sha256", sha256(*index).toStdString()},
                                   {"size", qint64(index->size())}};
    return QByteArray::fromStdString(document.dump());
}

} // namespace

// Each test gets a new server, folder, store and set of services from init(). The manager is made
// later by startManager(), because the routes it needs depend on the test.
class VideoMediaTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSystemUi> systemUi;
    std::shared_ptr<FakeWebViews> webViews;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<FakePreferencesStore> store;
    // Built on `*store`, so it has to go before the store does; cleanup() resets it while the
    // store still exists.
    std::unique_ptr<AssetPackManager> manager;
    // Sizes and digests are taken from the very bytes that startManager() serves, so an untouched
    // download passes its check.
    const QByteArray index =
        mediaIndexDocument({{QStringLiteral("song.jpg"), kPoster.size(), sha256(kPoster)},
                            {QStringLiteral("song.mp4"), kVideo.size(), sha256(kVideo)}});

    // Sets up the routes before the manager exists, then publishes the manager's media library
    // through a global pointer. A test calls this before openPage(), and may replace a route
    // afterwards to script a failure.
    void startManager(bool withIndex)
    {
        server->route("GET", kManifest, HttpReply::json(manifest(withIndex ? &index : nullptr)));
        server->route("GET", kMedia + QStringLiteral("media.json"),
                      HttpReply::file(index, "application/json"));
        server->route("GET", kMedia + QStringLiteral("song.mp4"), HttpReply::file(kVideo, "video/mp4"));
        server->route("GET", kMedia + QStringLiteral("song.jpg"), HttpReply::file(kPoster, "image/jpeg"));
        manager = std::make_unique<AssetPackManager>(*store, dir->path(), server->url(kManifest));
        // The manifest served here carries no signature, so the manager gets an empty key set.
        manager->setPublisherKeys(PublisherKeys{});
        setVideoMediaLibrary(&manager->media());
    }

    std::unique_ptr<VideoPlayerPage> openPage()
    {
        auto page = std::make_unique<VideoPlayerPage>();
        page->setVideoUrl(
            currentContentOrigin().resolve(QStringLiteral("resource/brimbleeduction/assets/media/song.mp4")));
        page->setThumbnailUrl(
            currentContentOrigin().resolve(QStringLiteral("resource/brimbleeduction/assets/media/song.jpg")));
        // The fake web views are attached before create(), so that the page's web view is a fake
        // one that webViews->last() can return.
        webViews->attach(*page);
        page->create();
        return page;
    }

    // Compares only the start of each script, since the arguments that follow, such as a file
    // address, vary. "brimbleFileProgress(1)" includes the closing bracket and so matches full
    // progress, not 0.5 or 10.
    static bool ran(FakeWebViewController *web, const QString &start)
    {
        return std::any_of(web->scripts.cbegin(), web->scripts.cend(),
                           [&start](const QString &script) { return script.startsWith(start); });
    }

    int videoRequests() const { return server->count("GET", kMedia + QStringLiteral("song.mp4")); }

private slots:
    void init()
    {
        PlatformServices::instance().reset();
        systemUi = std::make_shared<FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(systemUi);
        webViews = std::make_shared<FakeWebViews>();
        dir = std::make_unique<QTemporaryDir>();
        server = std::make_unique<TestHttpServer>();
        store = std::make_unique<FakePreferencesStore>();
        // Keeps server discovery out of the tests, so that the test server is the one content
        // server in play.
        qputenv("BRIMBLE_DISCOVER_SERVERS", "false");
    }
    void cleanup()
    {
        // The global pointer leads into the manager, so it is cleared first. The short wait then
        // lets queued events run while the manager still exists, and after that the manager can
        // go.
        setVideoMediaLibrary(nullptr);
        QTest::qWait(1);
        manager.reset();
        PlatformServices::instance().reset();
        qunsetenv("BRIMBLE_DISCOVER_SERVERS");
    }

    void theFirstPlayFetchesTheSecondNeedsNoNetwork()
    {
        startManager(true);
        auto page = openPage();
        FakeWebViewController *web = webViews->last();
        QVERIFY(waitUntil([&] { return !web->html.isEmpty(); }));
        // The document waits for the file in the cache folder, which alone it may read.
        const QString folder = manager->media().cacheDirectory();
        QCOMPARE(web->htmlBaseUrl, QUrl::fromLocalFile(folder + u'/'));
        QVERIFY(web->calls.contains(
            QStringLiteral("loadHtmlString %1 %2").arg(web->htmlBaseUrl.toString(), folder)));
        QVERIFY(web->html.contains(QStringLiteral("var awaitingFile = true;")));
        QVERIFY(web->html.contains(QStringLiteral("id=\"loadingProgress\"")));
        // Plays the part of the document, which reports that it has loaded. The scripts expected
        // below are looked for after this message.
        web->postMessage(QString::fromLatin1(kVideoFileChannel), QStringLiteral("loaded"));
        QVERIFY(waitUntil([&] { return ran(web, QStringLiteral("brimbleFileReady(")); }));
        const QString copy =
            manager->media().cacheDirectory() + u'/' + sha256(kVideo) + QStringLiteral(".mp4");
        // The cached copy is named by its digest and extension, not "song.mp4", so the expected
        // path can be worked out from the bytes alone.
        QCOMPARE(page->playingFrom(), copy);
        QVERIFY(ran(web, QStringLiteral("brimbleFileProgress(1)")));
        QVERIFY(ran(web, QStringLiteral("brimblePoster(")));
        page.reset();

        // The second play: the file is in the document at once; nothing is asked for.
        server->clearRequests();
        // The manager and its cache folder are still those of the first play; only the page and
        // its web view are new.
        auto again = openPage();
        FakeWebViewController *second = webViews->last();
        QVERIFY(waitUntil([&] { return !second->html.isEmpty(); }));
        // Cuts out the attributes of the first video tag: the text after "<video" up to the next
        // ">". An address elsewhere in the document therefore cannot satisfy the checks below.
        const QString video = second->html.section(QStringLiteral("<video"), 1).section(u'>', 0, 0);
        const QString poster =
            QUrl::fromLocalFile(folder + u'/' + sha256(kPoster) + QStringLiteral(".jpg")).toString();
        QVERIFY2(video.contains(
                     QStringLiteral("src=\"%1\"").arg(_htmlEscape(QUrl::fromLocalFile(copy).toString()))),
                 qPrintable(video));
        QVERIFY2(video.contains(QStringLiteral("poster=\"%1\"").arg(_htmlEscape(poster))), qPrintable(video));
        QVERIFY(second->html.contains(QStringLiteral("var awaitingFile = false;")));
        // The count started again at zero after the first play, so zero here means that the cached
        // copy was enough.
        QCOMPARE(videoRequests(), 0);
    }

    void aFailedFetchShowsTheRetryPanelAndRetryFetchesAgain()
    {
        startManager(true);
        // Replaces the good route that startManager() has just set, so this line has to come after
        // it.
        server->route("GET", kMedia + QStringLiteral("song.mp4"), HttpReply::withStatus(503));
        auto page = openPage();
        FakeWebViewController *web = webViews->last();
        QVERIFY(waitUntil([&] { return !web->html.isEmpty(); }));
        web->postMessage(QString::fromLatin1(kVideoFileChannel), QStringLiteral("loaded"));
        QVERIFY(waitUntil([&] { return ran(web, QStringLiteral("brimbleFileFailed(")); }));
        server->route("GET", kMedia + QStringLiteral("song.mp4"), HttpReply::file(kVideo, "video/mp4"));
        web->postMessage(QString::fromLatin1(kVideoFileChannel), QStringLiteral("retry"));
        QVERIFY(waitUntil([&] { return ran(web, QStringLiteral("brimbleFileReady(")); }));
        // One request answered with 503 and one after "retry". A third would mean that the program
        // had tried again on its own.
        QCOMPARE(videoRequests(), 2);
    }

    void anOldServerWithoutIndexStreamsAsBefore()
    {
        startManager(false);
        auto page = openPage();
        FakeWebViewController *web = webViews->last();
        QVERIFY(waitUntil([&] { return !web->html.isEmpty(); }));
        // With no index the base address is the server's, not the cache folder, and the document
        // is the plain player for the two original addresses.
        QCOMPARE(web->htmlBaseUrl, QUrl(server->baseAddress() + u'/'));
        QCOMPARE(web->html, _playerHtml(page->videoUrl(), page->thumbnailUrl()));
        QCOMPARE(page->playingFrom(), page->videoUrl());
        // The fake web view loads nothing itself, so zero shows that the program did not fetch the
        // video on its own account.
        QCOMPARE(videoRequests(), 0);
    }
};

QTEST_GUILESS_MAIN(VideoMediaTest)
#include "tst_video_media.moc"
