/*
 * Exercises HttpClient's redirect handling against local test servers, through both get and
 * openStream. The table-driven test starts at one loopback address, sends the client towards
 * another and compares the outcome with the rule it installed. The loop test bounds the number of
 * hops, and the last test leaves the client's own rule in place. Request counts on the servers and
 * the type of the exception show how far the client went.
 */
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "base/Http.h"

#include <QTest>

using namespace brimble;
using test::HttpReply;
using namespace std::chrono_literals;

// Redirects are checked hop by hop: a target that is not allowed never sees a request.
class TestHttpClient : public QObject {
    Q_OBJECT
private slots:
    void redirectsAreCheckedBeforeTheyAreFollowed_data()
    {
        QTest::addColumn<bool>("stream");        // openStream rather than get
        QTest::addColumn<bool>("secondAllowed"); // the rule lets 127.0.0.2 through
        QTest::addColumn<bool>("viaSecondHop");  // the refused hop is the second one
        for (const bool stream : {false, true}) {
            const char *kind = stream ? "stream" : "get";
            QTest::addRow("%s, allowed target", kind) << stream << true << false;
            QTest::addRow("%s, refused target", kind) << stream << false << false;
            QTest::addRow("%s, refused second hop", kind) << stream << false << true;
        }
    }

    void redirectsAreCheckedBeforeTheyAreFollowed()
    {
        QFETCH(bool, stream);
        QFETCH(bool, secondAllowed);
        QFETCH(bool, viaSecondHop);
        // Two servers on different loopback addresses, so that the rule can tell the hops apart by
        // host alone.
        test::TestHttpServer here;
        test::TestHttpServer elsewhere(QStringLiteral("127.0.0.2"));
        elsewhere.route("GET", "/file", HttpReply::ok("from elsewhere"));
        here.route("GET", "/hop", HttpReply::redirect(elsewhere.baseAddress() + "/file"));
        here.route("GET", "/start",
                   HttpReply::redirect(viaSecondHop ? "/hop" : elsewhere.baseAddress() + "/file"));

        HttpClient client;
        client.setRedirectRule([secondAllowed](const QUrl &url) {
            return url.host() == QStringLiteral("127.0.0.1") || secondAllowed;
        });
        const QUrl start = here.url("/start");
        try {
            QByteArray body;
            if (stream) {
                ReplyPtr reply = test::run(client.openStream(start, 5s));
                // A false result from readBlock marks the end of the stream; by then body holds
                // the same bytes that get returns in one piece.
                while (const auto block = test::run(HttpClient::readBlock(reply.get(), 5s)))
                    body += *block;
            } else {
                body = test::run(client.get(start, 5s)).body;
            }
            // Arriving here without an exception is right only when the rule let the second server
            // through.
            QVERIFY(secondAllowed);
            QCOMPARE(body, QByteArray("from elsewhere"));
        } catch (const HttpRedirectRefused &e) {
            QVERIFY2(!secondAllowed, e.what());
            QVERIFY2(QString::fromUtf8(e.what()).contains(elsewhere.baseAddress() + "/file"), e.what());
        }
        // Zero requests in the refused rows shows that the rule is asked before the target is
        // contacted, not after its reply.
        QCOMPARE(elsewhere.requests().size(), secondAllowed ? 1 : 0);
        QCOMPARE(here.count("GET", "/hop"), viaSecondHop ? 1 : 0);
    }

    // A redirect loop ends after five hops with a transport error.
    void redirectLoopEnds()
    {
        test::TestHttpServer here;
        // The target leads back to this same machine, which the default rule allows, so only the
        // hop limit can end the loop.
        here.route("GET", "/loop", HttpReply::redirect("/loop"));
        HttpClient client;
        try {
            test::run(client.get(here.url("/loop"), 5s));
            QFAIL("the loop should end with an error");
        } catch (const HttpRedirectRefused &e) {
            // A branch of its own ahead of HttpError keeps a refusal by the rule from being taken
            // for the hop limit.
            QFAIL(e.what());
        } catch (const HttpError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("more than 5 redirects"), e.what());
        }
        QCOMPARE(here.count("GET", "/loop"), 6); // the request and five redirects
    }

    // The rule every client starts with: https anywhere, plain http only on this machine.
    void plainHttpOffThisMachineIsNeverAsked()
    {
        test::TestHttpServer here;
        here.route("GET", "/start", HttpReply::redirect("http://content.example.org/file.zip"));
        HttpClient client;
        QVERIFY_THROWS_EXCEPTION(HttpRedirectRefused, test::run(client.get(here.url("/start"), 5s)));
        QVERIFY_THROWS_EXCEPTION(HttpRedirectRefused, test::run(client.openStream(here.url("/start"), 5s)));
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
