#include "TestHttpServer.h"
#include "TestSupport.h"
#include "base/Http.h"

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
        QCOMPARE(request.body, QByteArray("token=a+b%26c"));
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
        for (int i = 0; i < 4; ++i) {
            const HttpResponse response = test::run(client.get(server.url(QStringLiteral("/s")), 5s));
            statuses.append(response.status);
            bodies.append(response.body);
        }
        QCOMPARE(statuses, (QList<int>{503, 200, 200, 200}));
        QCOMPARE(bodies.mid(1), (QByteArrayList{"one", "last", "last"}));
        QCOMPARE(test::run(client.get(server.url(QStringLiteral("/elsewhere")), 5s)).status, 404);
    }

    void framingsDeliverTheWholeBody_data()
    {
        QTest::addColumn<HttpReply::Framing>("framing");
        QTest::newRow("Content-Length") << HttpReply::Framing::ContentLength;
        QTest::newRow("chunked") << HttpReply::Framing::Chunked;
        QTest::newRow("until close") << HttpReply::Framing::Close;
    }

    void framingsDeliverTheWholeBody()
    {
        QFETCH(HttpReply::Framing, framing);
        test::TestHttpServer server;
        HttpClient client;
        HttpReply reply = HttpReply::ok(QByteArray(10000, 'x') + "end");
        reply.framing = framing;
        reply.pieceSize = 3000;
        reply.pieceDelay = 10ms;
        server.route("GET", QStringLiteral("/body"), reply);
        QCOMPARE(test::run(client.get(server.url(QStringLiteral("/body")), 5s)).body,
                 QByteArray(10000, 'x') + "end");
    }
};

QTEST_GUILESS_MAIN(TestTestHttpServer)
#include "tst_test_http_server.moc"
