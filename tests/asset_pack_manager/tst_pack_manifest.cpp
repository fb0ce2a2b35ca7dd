/*
 * Tests how a pack manifest is parsed and how the manager picks between a fetched manifest and the
 * copy in its preferences store. The parsing tests hand JSON straight to AssetPackManifest. The
 * loading tests build a Loader, set a reply on a local HTTP server, optionally plant a stored
 * copy, run loadManifest to its end, then check the version returned, the text in the store and
 * the number of requests. Version numbers show the source: the planted copy is usually 1 and the
 * served manifest 2 or more. Routes and stored copies must be in place before the load starts.
 */
#include "Fakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>

using namespace brimble;
using test::HttpReply;
using namespace std::chrono_literals;

namespace {

// A document of `depth` levels: the object itself, and arrays nested in a member no one reads.
QByteArray nestedDocument(int depth)
{
    // The object is level 1 and its arrays fill the rest, so depth 3 gives "junk":[[]]. The depth
    // must be at least 2: with 1 there are no brackets, "junk" has no value and the text is not
    // JSON.
    return R"({"packs":{},"junk":)" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
}

const QString kManifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
const QString kCacheKey = QString::fromLatin1(AssetPackManager::kManifestCacheKey);

// Only the version varies between calls, so a test can tell which document it got by that number
// alone, and can compare a stored copy with the whole text.
QByteArray manifestOfVersion(qint64 version)
{
    return test::manifestJson({{QStringLiteral("songs"),
                                version,
                                QStringLiteral("songs.zip"),
                                QStringLiteral("00"),
                                0,
                                QStringLiteral("songs/index.html"),
                                {}}});
}

qint64 versionOf(const AssetPackManifest &manifest)
{
    // The result of find is used without a null check, so this is only for manifests that hold a
    // "songs" pack, such as those from manifestOfVersion.
    return manifest.find(QStringLiteral("songs"))->version;
}

// A manager on its own store and folder, fetching its manifest from the test server.
struct Loader {
    QTemporaryDir dir;
    test::TestHttpServer server;
    test::FakePreferencesStore store;
    std::unique_ptr<AssetPackManager> manager;

    explicit Loader(std::chrono::milliseconds limit = AssetPackManager::kManifestTimeLimit)
    {
        start(server.url(kManifestPath), limit);
    }
    // Replaces the manager and so drops any manifest the old one had loaded, while the store keeps
    // its contents. A limit given to the constructor does not carry over: a later call without one
    // uses the default.
    void start(const QUrl &url, std::chrono::milliseconds limit = AssetPackManager::kManifestTimeLimit)
    {
        manager = std::make_unique<AssetPackManager>(store, dir.path(), url, limit);
    }
    // Writes into the values directly, as if an earlier run had left the text there. Nothing
    // checks it, so broken or too deeply nested documents can be planted as well.
    void storeCopy(const QByteArray &text) { store.values.insert(kCacheKey, QString::fromUtf8(text)); }
    // Gives an empty string when the key is absent. A test that must prove nothing was stored
    // looks at the values themselves.
    QString storedCopy() const { return store.values.value(kCacheKey).toString(); }
    // Counts requests for the manifest path only; a request that follows a redirect to another
    // path is not included.
    int requests() const { return server.count("GET", kManifestPath); }
};

// Starts two loads that overlap and collects both outcomes. The results go out through pointers,
// so what they point to must live until the task has finished. A load that fails leaves its
// optional empty and adds its message to the failures.
QCoro::Task<> loadTwice(AssetPackManager *manager, std::optional<AssetPackManifest> *first,
                        std::optional<AssetPackManifest> *second, QStringList *failures, bool *secondFirst)
{
    auto a = manager->loadManifest(); // tasks start at once: both are running now
    auto b = manager->loadManifest();
    try {
        *second = co_await std::move(b);
        *secondFirst = !first->has_value();
    } catch (const AssetPackException &e) {
        failures->append(e.message);
    }
    // Has its own try block so that a failure of the second call does not keep the first from
    // being awaited and recorded. When both fail, the list holds two messages.
    try {
        *first = co_await std::move(a);
    } catch (const AssetPackException &e) {
        failures->append(e.message);
    }
}

} // namespace

// Qt Test finds the private slots by name. Where a slot has a partner ending in _data, that one
// runs first and fills a table, and the test then runs once for each row.
class TestPackManifest : public QObject {
    Q_OBJECT
private slots:
    void fromJsonReadsRecords_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("dependencies");
        // The members that every record needs besides the version. It has neither braces nor a
        // leading comma, so each row opens the object and ends its own part with a comma.
        const QByteArray base = R"("url":"u.zip","sha256":"AB","entry":"p/i.html")";
        QTest::newRow("minimal") << R"({"version":2,)" + base + "}" << qint64(2) << qint64(0)
                                 << QStringList();
        QTest::newRow("size null") << R"({"version":2,"size":null,)" + base + "}" << qint64(2) << qint64(0)
                                   << QStringList();
        QTest::newRow("size with a fraction")
            << R"({"version":2,"size":12.7,)" + base + "}" << qint64(2) << qint64(12) << QStringList();
        QTest::newRow("version 3.9") << R"({"version":3.9,)" + base + "}" << qint64(3) << qint64(0)
                                     << QStringList();
        // The sign is judged after the fraction is cut off: -0.5 becomes 0 and passes, while -3.9
        // becomes -3 and is among the rejected documents.
        QTest::newRow("version -0.5 truncates to 0")
            << R"({"version":-0.5,)" + base + "}" << qint64(0) << qint64(0) << QStringList();
        // Both numbers lie above 2^53, where a double cannot hold every integer. Read through a
        // double, 9007199254740993 would come out as 9007199254740992 and 9007199254740995 as
        // 9007199254740996.
        QTest::newRow("64-bit version stays exact")
            << R"({"version":9007199254740993,"size":9007199254740995,)" + base + "}"
            << qint64(9007199254740993LL) << qint64(9007199254740995LL) << QStringList();
        // A value that is not an array counts as no dependencies; it does not make the record
        // invalid.
        QTest::newRow("dependencies as one string")
            << R"({"version":1,"dependencies":"a",)" + base + "}" << qint64(1) << qint64(0) << QStringList();
        // Array elements that are not strings are kept as their JSON text, so 5 becomes "5" and
        // null becomes "null". None is dropped.
        QTest::newRow("dependencies of mixed types")
            << R"({"version":1,"dependencies":["a",5,true,null,"b"],)" + base + "}" << qint64(1) << qint64(0)
            << QStringList{"a", "5", "true", "null", "b"};
        QTest::newRow("unknown members")
            << R"({"version":1,"colour":"red",)" + base + "}" << qint64(1) << qint64(0) << QStringList();
    }

    void fromJsonReadsRecords()
    {
        QFETCH(QByteArray, record);
        const auto document = nlohmann::ordered_json::parse(R"({"other":1,"packs":{"p":)" + record + "}}");
        const AssetPackManifest manifest = AssetPackManifest::fromJson(document, QUrl("https://x/m.json"));
        const AssetPack *pack = manifest.find(QStringLiteral("p"));
        // Must come before the comparisons: QVERIFY leaves the function on failure, so a null pack
        // is not dereferenced below.
        QVERIFY(pack);
        QTEST(pack->version, "version");
        QTEST(pack->size, "size");
        QTEST(pack->dependencies, "dependencies");
        // The address stays relative even though a base address was given; parsing does not join
        // the two.
        QCOMPARE(pack->url, QStringLiteral("u.zip"));
        QCOMPARE(pack->sha256, QStringLiteral("AB")); // as written
        QCOMPARE(manifest.baseUri(), QUrl("https://x/m.json"));
    }

    void fromJsonRejectsDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        // A plain string literal streamed into a row is stored as a QString and fits this column.
        // The document column needs a QByteArray, hence the explicit wrapping where no
        // concatenation already yields one.
        QTest::addColumn<QString>("formatError"); // empty: a type error
        const QByteArray base = R"("url":"u","sha256":"h","entry":"p/i")";
        QTest::newRow("not an object") << QByteArray("[]") << "Manifest must be a JSON object.";
        QTest::newRow("packs missing") << QByteArray(R"({"pack":{}})") << "Manifest packs are missing.";
        QTest::newRow("packs an array") << QByteArray(R"({"packs":[]})") << "Manifest packs are missing.";
        QTest::newRow("record not an object")
            << QByteArray(R"({"packs":{"p":5}})") << "Pack must be a JSON object.";
        QTest::newRow("version as a string")
            << R"({"packs":{"p":{"version":"1",)" + base + "}}}" << QString();
        QTest::newRow("version missing") << R"({"packs":{"p":{)" + base + "}}}" << QString();
        // 1e30 is a valid JSON number but far above the qint64 maximum of about 9.2e18, so it must
        // be refused, not wrapped or clamped.
        QTest::newRow("version beyond 64 bits")
            << R"({"packs":{"p":{"version":1e30,)" + base + "}}}" << QString();
        // "a" version -1 and "a-" version 1 would share the file name "a--1".
        QTest::newRow("version negative") << R"({"packs":{"p":{"version":-1,)" + base + "}}}" << QString();
        QTest::newRow("version -3.9") << R"({"packs":{"p":{"version":-3.9,)" + base + "}}}" << QString();
        QTest::newRow("url as a number")
            << QByteArray(R"({"packs":{"p":{"version":1,"url":5,"sha256":"h","entry":"p/i"}}})") << QString();
        QTest::newRow("sha256 missing")
            << QByteArray(R"({"packs":{"p":{"version":1,"url":"u","entry":"p/i"}}})") << QString();
        QTest::newRow("entry missing")
            << QByteArray(R"({"packs":{"p":{"version":1,"url":"u","sha256":"h"}}})") << QString();
        QTest::newRow("size as a string")
            << R"({"packs":{"p":{"version":1,"size":"9",)" + base + "}}}" << QString();
        // One bad record rejects the whole document, though "a" is valid. It also shows that true
        // is not taken as the number 1.
        QTest::newRow("one bad record of two")
            << R"({"packs":{"a":{"version":1,)" + base + R"(},"b":{"version":true,)" + base + "}}}"
            << QString();
    }

    void fromJsonRejectsDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, formatError);
        const auto json = nlohmann::ordered_json::parse(document);
        // The two kinds of failure have separate exception types: a wrong document structure gives
        // a format error with a fixed message, a missing or mistyped member gives a type error, of
        // which only the type is checked.
        if (formatError.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(ManifestTypeError, AssetPackManifest::fromJson(json, QUrl()));
            return;
        }
        // A try block is used here because the message has to be compared too, which
        // QVERIFY_THROWS_EXCEPTION cannot do.
        try {
            AssetPackManifest::fromJson(json, QUrl());
            QFAIL("the document should be rejected");
        } catch (const ManifestFormatError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), formatError);
        }
    }

    void packsKeepDocumentOrder()
    {
        // The order depends on ordered_json, which keeps members as written. The plain json type
        // sorts its keys and would give Apple, apple, zebra.
        const auto json = nlohmann::ordered_json::parse(
            R"({"packs":{"zebra":{"version":1,"url":"u","sha256":"h","entry":"zebra/i"},
                         "apple":{"version":1,"url":"u","sha256":"h","entry":"apple/i"},
                         "Apple":{"version":1,"url":"u","sha256":"h","entry":"Apple/i"}}})");
        const AssetPackManifest manifest = AssetPackManifest::fromJson(json, QUrl());
        QStringList ids;
        for (const auto &[id, pack] : manifest.packs())
            ids.append(id);
        QCOMPARE(ids, (QStringList{"zebra", "apple", "Apple"}));
        // Ids are matched with case: "apple" and "Apple" are two packs, and "APPLE" is neither.
        QVERIFY(!manifest.find(QStringLiteral("APPLE")));
    }

    void firstStartOfflineFails()
    {
        Loader loader;
        const QUrl closed = loader.server.url(kManifestPath);
        loader.start(QUrl(QStringLiteral("http://127.0.0.1:1") + kManifestPath)); // nothing listens there
        Q_UNUSED(closed);
        try {
            test::run(loader.manager->loadManifest());
            QFAIL("the load should fail");
        } catch (const AssetPackException &e) {
            QCOMPARE(e.message, QString::fromUtf8(packtext::kCheckConnection));
        }
        // A failed load must not leave anything in the store, not even an empty entry.
        QVERIFY(loader.store.values.isEmpty());
    }

    void failedFetchFallsBackToTheStoredCopy_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<bool>("storeRefuses");
        QTest::newRow("404") << HttpReply::withStatus(404) << false;
        // The body is a valid manifest, so this row proves that the status decides: were the body
        // used, version 2 would come back.
        QTest::newRow("500") << HttpReply::withStatus(500, manifestOfVersion(2)) << false;
        QTest::newRow("not JSON") << HttpReply::json("{\"packs\":") << false;
        QTest::newRow("packs an array") << HttpReply::json(R"({"packs":[]})") << false;
        QTest::newRow("a rejected record")
            << HttpReply::json(R"({"packs":{"songs":{"version":"2"}}})") << false;
        // The bytes FF and FE cannot occur in UTF-8 but are ordinary letters in ISO-8859-1. The
        // header names that charset, and the document must still be refused.
        HttpReply notUtf8 = HttpReply::json(R"({"packs":{},"note":")" + QByteArray("\xff\xfe") + R"("})");
        notUtf8.headers = {{"Content-Type", "application/json; charset=iso-8859-1"}};
        QTest::newRow("not UTF-8 whatever the charset") << notUtf8 << false;
        HttpReply slowStart = HttpReply::json(manifestOfVersion(2));
        // Three times the 500 ms limit that the test gives its manager.
        slowStart.headerDelay = 1500ms;
        QTest::newRow("no answer within the limit") << slowStart << false;
        HttpReply slowBody = HttpReply::json(manifestOfVersion(2));
        // Within 500 ms about five pieces of 8 bytes arrive, roughly 40 bytes and less than the
        // document. The limit therefore has to cover the body as well as the wait for the headers.
        slowBody.pieceSize = 8;
        slowBody.pieceDelay = 100ms; // headers at once, the whole body far beyond the limit
        QTest::newRow("body not complete within the limit") << slowBody << false;
        // The fetched manifest is good, yet a failed write makes the whole fetch count as failed,
        // so the load returns version 1 and not 2.
        QTest::newRow("the store refuses the copy") << HttpReply::json(manifestOfVersion(2)) << true;
        QTest::newRow("nested 100,000 levels deep") << HttpReply::json(nestedDocument(100000)) << false;
        // The padding alone is as long as the limit and the surrounding JSON takes it over. The
        // text is otherwise a valid manifest, so its size is the only ground for refusal.
        QTest::newRow("larger than the size limit")
            << HttpReply::json(R"({"packs":{},"pad":")" + QByteArray(kMaxManifestBytes, ' ') + R"("})")
            << false;
        QTest::newRow("redirected to plain http off this machine")
            << HttpReply::redirect(QStringLiteral("http://content.example.org") + kManifestPath) << false;
    }

    void nestingIsBounded_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("at the limit") << kMaxManifestDepth << true;
        QTest::newRow("one beyond") << kMaxManifestDepth + 1 << false;
        QTest::newRow("100,000 levels") << 100000 << false;
    }

    void nestingIsBounded()
    {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        const QByteArray text = nestedDocument(depth);
        // Wrapped in a lambda so that parsing happens inside the macros below, where a throw can
        // be caught and checked.
        const auto parse = [&] {
            return parseManifestText(text.constData(), text.constData() + text.size());
        };
        if (accepted)
            QVERIFY(AssetPackManifest::fromJson(parse(), QUrl("https://x/m.json")).packs().empty());
        else
            QVERIFY_THROWS_EXCEPTION(ManifestFormatError, parse());

        // A stored copy is held to the same rule: one too deep is skipped and kept.
        Loader loader;
        loader.storeCopy(text);
        // With the fetch failing, the stored copy is the only possible source, so the outcome
        // depends on its depth alone.
        loader.server.route("GET", kManifestPath, HttpReply::withStatus(404));
        if (accepted)
            QVERIFY(test::run(loader.manager->loadManifest()).packs().empty());
        else
            QVERIFY_THROWS_EXCEPTION(AssetPackException, test::run(loader.manager->loadManifest()));
        QCOMPARE(loader.storedCopy(), QString::fromUtf8(text));
    }

    void failedFetchFallsBackToTheStoredCopy()
    {
        QFETCH(HttpReply, reply);
        QFETCH(bool, storeRefuses);
        // Each reply is tried with and without a stored copy, on a fresh Loader, so the two passes
        // share no manifest, store or request count.
        for (const bool withStoredCopy : {true, false}) {
            Loader loader(500ms);
            loader.server.route("GET", kManifestPath, reply);
            if (withStoredCopy)
                loader.storeCopy(manifestOfVersion(1));
            loader.store.failWrites = storeRefuses;
            if (withStoredCopy) {
                QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 1);
                QCOMPARE(loader.storedCopy(), QString::fromUtf8(manifestOfVersion(1)));
            } else {
                try {
                    test::run(loader.manager->loadManifest());
                    QFAIL("the load should fail");
                } catch (const AssetPackException &e) {
                    QCOMPARE(e.message, QString::fromUtf8(packtext::kCheckConnection));
                }
                QVERIFY(!loader.store.values.contains(kCacheKey));
            }
            // One request even on failure: the manager falls back or gives up without fetching
            // again within the same load.
            QCOMPARE(loader.requests(), 1);
        }
    }

    void fetchedManifestReplacesTheStoredCopyForTheRun()
    {
        Loader loader;
        loader.storeCopy(manifestOfVersion(1));
        const QByteArray served =
            R"({"note":"kept","packs":{"songs":{"version":2,"url":"songs.zip","sha256":"AB",)"
            R"("size":null,"entry":"songs/index.html","extra":[1,2.5]}}})";
        loader.server.route("GET", kManifestPath, HttpReply::json(served));
        // The stored copy is version 1, so 2 shows that a load waits for the fetch and prefers its
        // result.
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 2);
        // The whole document is stored, members the reader ignores included, in order.
        const auto stored = nlohmann::ordered_json::parse(loader.storedCopy().toStdString());
        // Parsed documents are compared, so spacing may differ. ordered_json compares objects in
        // member order, so a reordered copy would fail too.
        QVERIFY(stored == nlohmann::ordered_json::parse(served));
        QVERIFY(stored.begin().key() == "note");
        loader.server.route("GET", kManifestPath, HttpReply::json(manifestOfVersion(3)));
        // The server now offers version 3, but the manager keeps the manifest it loaded first and
        // sends no second request.
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 2);
        QCOMPARE(loader.requests(), 1);
    }

    void storedCopyServesTheRunAfterAFailedFetch()
    {
        Loader loader;
        loader.storeCopy(manifestOfVersion(1));
        loader.server.route("GET", kManifestPath, HttpReply::withStatus(503));
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 1);
        loader.server.route("GET", kManifestPath, HttpReply::json(manifestOfVersion(2))); // back online
        // A fallback holds for the run just like a fetched manifest: version 2 is available by
        // now, but the manager stays with 1 and does not ask again.
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 1);
        QCOMPARE(loader.requests(), 1);
    }

    void unusableStoredCopyIsSkippedAndKept()
    {
        Loader loader;
        loader.storeCopy(R"({"packs":{"songs":{"version":"one"}}})");
        loader.server.route("GET", kManifestPath, HttpReply::withStatus(404));
        // The version is a string, so the copy cannot be parsed, and with the fetch failing too
        // there is nothing to return. The copy stays as it was until a good fetch overwrites it.
        QVERIFY_THROWS_EXCEPTION(AssetPackException, test::run(loader.manager->loadManifest()));
        QCOMPARE(loader.storedCopy(), QStringLiteral(R"({"packs":{"songs":{"version":"one"}}})"));
        // A failed load leaves no manifest: the next call tries again.
        loader.server.route("GET", kManifestPath, HttpReply::json(manifestOfVersion(2)));
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 2);
        QCOMPARE(loader.requests(), 2);
        QCOMPARE(loader.storedCopy(), QString::fromUtf8(manifestOfVersion(2)));
    }

    void concurrentCallsShareOneLoad_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<bool>("succeeds");
        HttpReply good = HttpReply::json(manifestOfVersion(2));
        // The delay keeps the first load waiting for its answer while the second call is made;
        // without it the calls might not overlap.
        good.headerDelay = 100ms;
        HttpReply bad = HttpReply::withStatus(500);
        bad.headerDelay = 100ms;
        QTest::newRow("success") << good << true;
        QTest::newRow("failure") << bad << false;
    }

    void concurrentCallsShareOneLoad()
    {
        QFETCH(HttpReply, reply);
        QFETCH(bool, succeeds);
        Loader loader;
        loader.server.route("GET", kManifestPath, reply);
        std::optional<AssetPackManifest> first, second;
        QStringList failures;
        bool secondFirst = false;
        test::run(loadTwice(loader.manager.get(), &first, &second, &failures, &secondFirst));
        // No copy is stored here, so the second call has nothing to answer with at once and has to
        // join the running load. Two requests would mean it had started its own.
        QCOMPARE(loader.requests(), 1);
        if (succeeds) {
            QVERIFY(first && second);
            QCOMPARE(versionOf(*first), 2);
            QCOMPARE(versionOf(*second), 2);
        } else {
            const QString message = QString::fromUtf8(packtext::kCheckConnection);
            QCOMPARE(failures, (QStringList{message, message}));
            // The manager is passed as a parameter, not captured: a coroutine copies its
            // parameters into its frame, while captures stay in the lambda object. The exception
            // is swallowed because only the request count matters.
            test::run([](AssetPackManager *m) -> QCoro::Task<> {
                try {
                    co_await m->loadManifest();
                } catch (const AssetPackException &) {
                }
            }(loader.manager.get()));
            QCOMPARE(loader.requests(), 2); // a failed load is not remembered
        }
    }

    void storedCopyAnswersWhileTheFetchRuns()
    {
        Loader loader;
        loader.storeCopy(manifestOfVersion(1));
        HttpReply slow = HttpReply::json(manifestOfVersion(2));
        // Long enough for the second call to be answered from the store while the fetch is still
        // waiting for its headers.
        slow.headerDelay = 300ms;
        loader.server.route("GET", kManifestPath, slow);
        std::optional<AssetPackManifest> first, second;
        QStringList failures;
        bool secondFirst = false;
        test::run(loadTwice(loader.manager.get(), &first, &second, &failures, &secondFirst));
        QVERIFY(failures.isEmpty());
        QVERIFY(secondFirst);
        QCOMPARE(versionOf(*second), 1); // the stored copy, at once
        QCOMPARE(versionOf(*first), 2);  // the load itself ends with the fetched one
        QCOMPARE(loader.requests(), 1);
    }

    void redirectsAreFollowed()
    {
        Loader loader;
        loader.server.route("GET", kManifestPath,
                            HttpReply::redirect(loader.server.baseAddress() + "/moved.json"));
        loader.server.route("GET", QStringLiteral("/moved.json"), HttpReply::json(manifestOfVersion(4)));
        const AssetPackManifest manifest = test::run(loader.manager->loadManifest());
        QCOMPARE(versionOf(manifest), 4);
        // The base address is the one the manager was given, not /moved.json, where the document
        // actually came from.
        QCOMPARE(manifest.baseUri(), loader.server.url(kManifestPath)); // always the fixed address
    }

    void plainHttpOffThisMachineIsRefused()
    {
        Loader loader;
        loader.start(QUrl(QStringLiteral("http://content.example.org") + kManifestPath));
        QVERIFY_THROWS_EXCEPTION(AssetPackException, test::run(loader.manager->loadManifest()));
        loader.storeCopy(manifestOfVersion(1));
        // A new manager on the same store: the refused address counts as a failed fetch, so the
        // stored copy is still used.
        loader.start(QUrl(QStringLiteral("http://content.example.org") + kManifestPath));
        QCOMPARE(versionOf(test::run(loader.manager->loadManifest())), 1);
    }
};

// Sets up a QCoreApplication, which provides the event loop that networking and timers need,
// without requiring a display. The moc file is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestPackManifest)
#include "tst_pack_manifest.moc"
