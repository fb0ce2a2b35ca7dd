/*
 * Plays the scripted server and the app's HttpClient against each other, so each test exercises
 * both ends of a real exchange. A test sets the reply for a method and path, sends a request
 * through the client, and then compares the server's record or the received response. Most
 * requests go through test::run, which yields the finished result; the held request is started as
 * a coroutine instead, so that the state between asking and answering can be examined. Each test
 * has its own server, which keeps routes and records apart.
 */
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "base/Http.h"

#include <QNetworkReply>
#include <QTest>

using namespace brimble;
using test::HttpReply;
using namespace std::chrono_literals;

// The scripted server that the network tests rely on: what it records and how it answers.
class TestTestHttpServer : public QObject {
    Q_OBJECT
private slots:
    void recordsRequestsWithTheirBodies()
    {
        test::TestHttpServer server;
        HttpClient client;
        // The route names the path alone, yet it must answer a request that carries a query; the
        // record then keeps path and query separately.
        server.route("POST", QStringLiteral("/api/save"), HttpReply::json(R"({"ok":true})"));
        const HttpResponse response = test::run(client.postForm(
            server.url(QStringLiteral("/api/save?x=1")), {{QStringLiteral("token"), QStringLiteral("a b&c")}},
            {{"X-Device", "desk"}}, 5s));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray(R"({"ok":true})"));
        QCOMPARE(server.requests().size(), 1);
        const test::HttpRequestRecord &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/api/save"));
        QCOMPARE(request.query, QStringLiteral("x=1"));
        // Form encoding turns the space into a plus and the ampersand into %26, so the value "a
        // b&c" stays one field.
        QCOMPARE(request.body, QByteArray("token=a+b%26c"));
        // The header was sent as X-Device and the request as POST, so the lower-case lookups here
        // show that both comparisons ignore case.
        QCOMPARE(request.header("x-device"), QByteArray("desk"));
        QCOMPARE(server.count("post", QStringLiteral("/api/save")), 1);
    }

    void answersInTurnThenRepeatsTheLast()
    {
        test::TestHttpServer server;
        HttpClient client;
        server.routeSequence("GET", QStringLiteral("/s"),
                             {HttpReply::withStatus(503), HttpReply::ok("one"), HttpReply::ok("last")});
        QList<int> statuses;
        QByteArrayList bodies;
        // Four requests meet three replies: 503, "one", "last", and then "last" again, because the
        // final reply stays in force.
        for (int i = 0; i < 4; ++i) {
            const HttpResponse response = test::run(client.get(server.url(QStringLiteral("/s")), 5s));
            statuses.append(response.status);
            bodies.append(response.body);
        }
        QCOMPARE(statuses, (QList<int>{503, 200, 200, 200}));
        // The body of the 503 is skipped, as its text is not part of what is checked.
        QCOMPARE(bodies.mid(1), (QByteArrayList{"one", "last", "last"}));
        // A path without a route is answered with 404 rather than left waiting.
        QCOMPARE(test::run(client.get(server.url(QStringLiteral("/elsewhere")), 5s)).status, 404);
    }

    void framingsDeliverTheWholeBody_data()
    {
        QTest::addColumn<HttpReply::Framing>("framing");
        // The framings differ in how the client learns where the body ends: a length given
        // beforehand, a closing empty chunk, or the end of the connection.
        QTest::newRow("Content-Length") << HttpReply::Framing::ContentLength;
        QTest::newRow("chunked") << HttpReply::Framing::Chunked;
        QTest::newRow("until close") << HttpReply::Framing::Close;
    }

    void framingsDeliverTheWholeBody()
    {
        QFETCH(HttpReply::Framing, framing);
        test::TestHttpServer server;
        HttpClient client;
        // The body has 10003 bytes, so pieces of 3000 make three full ones and a last one of 1003.
        // The "end" mark sits in that last piece, where a body cut short would lose it.
        HttpReply reply = HttpReply::ok(QByteArray(10000, 'x') + "end");
        reply.framing = framing;
        reply.pieceSize = 3000;
        reply.pieceDelay = 10ms;
        server.route("GET", QStringLiteral("/body"), reply);
        QCOMPARE(test::run(client.get(server.url(QStringLiteral("/body")), 5s)).body,
                 QByteArray(10000, 'x') + "end");
    }

    void answersByteRangesOfAFile_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        // The file has ten bytes at offsets 0 to 9, and both ends of a range are included: 2-4
        // gives three bytes, while -2 means the last two. Offset 10 is just past the end, so it
        // gives 416 and a Content-Range with the size alone.
        QTest::newRow("none") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
        QTest::newRow("closed") << QByteArray("bytes=2-4") << 206 << QByteArray("234")
                                << QByteArray("bytes 2-4/10");
        QTest::newRow("open end") << QByteArray("bytes=7-") << 206 << QByteArray("789")
                                  << QByteArray("bytes 7-9/10");
        QTest::newRow("suffix") << QByteArray("bytes=-2") << 206 << QByteArray("89")
                                << QByteArray("bytes 8-9/10");
        QTest::newRow("past the end")
            << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
    }

    void answersByteRangesOfAFile()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        test::TestHttpServer server;
        HttpClient client;
        server.route("GET", QStringLiteral("/clip.webm"), HttpReply::file("0123456789", "video/webm"));
        HttpHeaders headers;
        // An empty range stands for a request with no Range header at all, not one with an empty
        // value.
        if (!range.isEmpty())
            headers.append({"Range", range});
        ReplyPtr reply =
            test::run(client.openStream(server.url(QStringLiteral("/clip.webm")), 5s, 0, headers));
        // The stream may be handed over before its body is complete, so reading waits for the end.
        QVERIFY(test::waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(HttpClient::statusOf(reply.get()), status);
        QCOMPARE(reply->readAll(), body);
        // rawHeader() gives an empty array for a missing header, which is what the row without a
        // range expects.
        QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
        QCOMPARE(reply->rawHeader("Accept-Ranges"), QByteArray("bytes"));
    }

    void heldRequestsWaitForRelease()
    {
        test::TestHttpServer server;
        HttpClient client;
        HttpReply reply = HttpReply::json(R"({"version":3})");
        reply.held = true;
        server.route("POST", QStringLiteral("/check"), reply);
        std::optional<HttpResponse> response;
        // The lambda captures by reference, so ask, client and response must outlive the task. The
        // empty fields and headers are named locals so that they live in the coroutine's frame
        // across the wait.
        auto ask = [&]() -> QCoro::Task<> {
            const FormFields noFields;
            const HttpHeaders noHeaders;
            response =
                co_await client.postForm(server.url(QStringLiteral("/check")), noFields, noHeaders, 5s);
        };
        auto task = ask();
        // Waiting for the record first gives the next check its meaning: the response is missing
        // because the server holds it, not because the request is still on its way.
        QVERIFY(test::waitUntil([&] { return server.requests().size() == 1; }));
        QVERIFY(!response);
        server.release();
        QVERIFY(test::waitUntil([&] { return response.has_value(); }));
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, QByteArray(R"({"version":3})"));
    }
};

QTEST_GUILESS_MAIN(TestTestHttpServer)
#include "tst_test_http_server.moc"
