// The machine's report to the school's server: what it says, when it goes (after each
// registration, then every interval), and what the server's answers make of it (the
// token registered again, a pause asked for, a refusal, a server that is down).
#include "Fakes.h"
#include "NoticeFakes.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "asset_pack_manager/AssetPackManager.h"
#include "notices/DeviceReport.h"
#include "notices/NoticeTrust.h"
#include "platform/PlatformServices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {

// Taken from the reporter's own constant, so the scripted server answers exactly where reports are
// posted and the counts below look at the same path.
const QString kReportPath = QString::fromLatin1(DeviceReporter::kDeviceReportPath);
constexpr std::chrono::milliseconds kHour = 1h;

// The values the first row's expected JSON was written from: serial 7, shared_assets 3 and
// current, songs 2 and not current. A change here needs the same change in that row.
ContentReport sampleContent()
{
    ContentReport content;
    content.manifestSerial = 7;
    // The quotes inside the name are there to be escaped: the expected document holds them as \"
    // within the JSON string.
    content.manifestSource = QStringLiteral("the school server \"Room 4\" (http://192.168.1.10:8787/...)");
    content.packs = {PackReport{QStringLiteral("shared_assets"), 3, true},
                     PackReport{QStringLiteral("songs"), 2, false}};
    return content;
}

// The 404 and the error word go together here. The row with a 400 and another error word is a
// plain refusal and leads to no new registration.
test::HttpReply unknownToken()
{
    return test::HttpReply::json(R"({"status":"error","error":"unknown_token"})", 404);
}

test::HttpReply throttled(const QByteArray &retryAfter)
{
    test::HttpReply reply = test::HttpReply::json(R"({"status":"error","error":"too_many_requests"})", 429);
    // An empty argument leaves the header out altogether, which is the case of a server that names
    // no pause. Anything else is sent as given, in seconds.
    if (!retryAfter.isEmpty())
        reply.headers.append({QByteArray("Retry-After"), retryAfter});
    return reply;
}

} // namespace

class TestDeviceReport : public QObject {
    Q_OBJECT

private slots:
    // Runs after each data row as well as each test. The registry and the environment belong to
    // the whole process, so without this the next test would start with the address of a server
    // that is already gone.
    void cleanup()
    {
        PlatformServices::instance().reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
    }

    // Everything the teacher is told of the machine, as the server receives it.
    void theReportSaysHowTheMachineStands_data()
    {
        QTest::addColumn<bool>("withContent");
        QTest::addColumn<bool>("withNotice");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("lessons and a notice shown")
            << true << true
            << QByteArray(R"({"app_version":"1.0.0","class":"2B","device_name":"Library PC 3",)"
                          R"("last_notice":{"id":12,"shown_at":"2027-01-04T10:00:00Z"},)"
                          "\"manifest\":{\"serial\":7,\"source\":\"the school server \\\"Room 4\\\" "
                          "(http://192.168.1.10:8787/...)\"},"
                          R"("packs":[{"current":true,"id":"shared_assets","version":3},)"
                          R"({"current":false,"id":"songs","version":2}],)"
                          R"("token":"tok-1","user_name":"Daw Aye Aye"})");
        // The keys stay when there is nothing to tell: the serial and the last notice become null,
        // the source an empty string and the packs an empty list.
        QTest::newRow("no manifest in use, nothing shown yet")
            << false << false
            << QByteArray(R"({"app_version":"1.0.0","class":"2B","device_name":"Library PC 3",)"
                          R"("last_notice":null,"manifest":{"serial":null,"source":""},"packs":[],)"
                          R"("token":"tok-1","user_name":"Daw Aye Aye"})");
    }

    void theReportSaysHowTheMachineStands()
    {
        QFETCH(bool, withContent);
        QFETCH(bool, withNotice);
        QFETCH(QByteArray, expected);
        test::TestHttpServer http;
        http.route("POST", kReportPath, test::HttpReply::json(R"({"status":"ok"})"));
        qputenv("BRIMBLE_CONTENT_SERVER", http.baseAddress().toUtf8());
        DeviceReporter::Sources sources;
        // The flag is captured by value and the coroutine ends without waiting for anything, so
        // the report is built from a ready answer.
        sources.content = [withContent]() -> QCoro::Task<ContentReport> {
            co_return withContent ? sampleContent() : ContentReport{};
        };
        sources.lastNotice = [withNotice]() -> std::optional<ShownNotice> {
            if (!withNotice)
                return std::nullopt;
            // The id is text here but the expected report has it as the number 12, and the UTC
            // time is written with a Z at the end.
            return ShownNotice{QStringLiteral("12"), QDateTime(QDate(2027, 1, 4), QTime(10, 0), Qt::UTC)};
        };
        DeviceReporter reporter(DeviceReporter::Options{}, sources);
        // Attached before registered(), because that call is what sets off the first report and
        // its result must not be missed.
        QSignalSpy finished(&reporter, &DeviceReporter::reportFinished);
        // No clock is moved in this test: a registration alone has to bring the report.
        reporter.registered(QStringLiteral("tok-1"),
                            DeviceIdentity{QStringLiteral("Library PC 3"), QStringLiteral("Daw Aye Aye"),
                                           QStringLiteral("2B")},
                            NoticeServer::configuredServer());
        QVERIFY(test::waitUntil([&] { return finished.size() == 1; }));
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(http.count("POST", kReportPath), 1);
        const test::HttpRequestRecord &request = http.requests().first();
        QVERIFY(request.header("content-type").startsWith("application/json"));
        // Compared as documents: the member order is the writer's.
        QCOMPARE(QJsonDocument::fromJson(request.body).toJson(QJsonDocument::Compact),
                 QJsonDocument::fromJson(expected).toJson(QJsonDocument::Compact));
    }

    // The lessons' part of a report from a real pack manager: each installed pack's
    // version, current or not against the manifest in use, and where that came from.
    void theLessonsPartComesFromThePackManager()
    {
        QTemporaryDir dir;
        test::TestHttpServer http;
        test::FakePreferencesStore store;
        const QString manifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
        // A pack with a single page. The text is what makes two archives of the same pack differ,
        // and so their hashes too.
        const auto archive = [](const QString &id, const QByteArray &text) {
            return test::packArchive(id, {{"index.html", text}});
        };
        // Hash and size are worked out from the very bytes given, so a manifest entry agrees with
        // the archive it was made for. The version is free and is not tied to the content.
        const auto record = [](const QString &id, qint64 version, const QByteArray &bytes) {
            return test::PackRecord{id,
                                    version,
                                    id + QStringLiteral(".zip"),
                                    test::sha256Hex(bytes),
                                    qint64(bytes.size()),
                                    id + QStringLiteral("/index.html"),
                                    {}};
        };
        const QByteArray shared = archive(QStringLiteral("shared_assets"), "shared");
        const QByteArray songs1 = archive(QStringLiteral("songs"), "songs 1");
        // Only its hash and size are used, in the second manifest. The server goes on handing out
        // the first songs archive, and nothing below downloads a pack again.
        const QByteArray songs2 = archive(QStringLiteral("songs"), "songs 2");
        http.route("GET", QStringLiteral("/resource/brimbleeduction/assets/upload/shared_assets.zip"),
                   test::HttpReply::ok(shared));
        http.route("GET", QStringLiteral("/resource/brimbleeduction/assets/upload/songs.zip"),
                   test::HttpReply::ok(songs1));
        http.route(
            "GET", manifestPath,
            test::HttpReply::json(test::manifestJson({record(QStringLiteral("shared_assets"), 3, shared),
                                                      record(QStringLiteral("songs"), 1, songs1)})));
        {
            // This first manager only installs the two packs. It is gone at the end of the block,
            // and what it leaves in the store and the directory is all that the second one can
            // know of them.
            AssetPackManager manager(store, dir.path(), http.url(manifestPath));
            manager.setLogsFailures(false);
            test::run(manager.ensurePack(QStringLiteral("shared_assets"), {}));
            test::run(manager.ensurePack(QStringLiteral("songs"), {}));
        }
        // The next run's manifest has a newer songs pack, not yet installed.
        http.route(
            "GET", manifestPath,
            test::HttpReply::json(test::manifestJson({record(QStringLiteral("shared_assets"), 3, shared),
                                                      record(QStringLiteral("songs"), 2, songs2)})));
        // Same store and same directory as before, so the installed packs are found, but the
        // manifest now says songs 2. As ensurePack() is not called on this manager, songs stays at
        // version 1.
        AssetPackManager manager(store, dir.path(), http.url(manifestPath));
        manager.setLogsFailures(false);
        const ContentReport report = test::run(contentReportOf(manager));
        QCOMPARE(report.manifestSerial, std::nullopt); // not signed
        // The test server's port differs from run to run, so only the part before it is compared.
        QVERIFY2(report.manifestSource.startsWith(QStringLiteral("the content server http://127.0.0.1:")),
                 qPrintable(report.manifestSource));
        QCOMPARE(report.packs.size(), 2);
        // The checks go by position, so they also hold the report to this order: shared_assets
        // first, then songs.
        QCOMPARE(report.packs[0].id, QStringLiteral("shared_assets"));
        QCOMPARE(report.packs[0].version, 3);
        // Installed 3 against 3 in the manifest is current; songs, with 1 installed against 2, is
        // not. The value is optional, so the comparison also requires that it is set.
        QCOMPARE(report.packs[0].current, std::optional<bool>(true));
        QCOMPARE(report.packs[1].id, QStringLiteral("songs"));
        QCOMPARE(report.packs[1].version, 1);
        QCOMPARE(report.packs[1].current, std::optional<bool>(false));

        // No server and no stored copy: no manifest in use, and the report still goes.
        test::FakePreferencesStore empty;
        // A fresh directory along with the fresh store: with the earlier ones the manager could
        // find packs and a manifest from the steps above.
        QTemporaryDir other;
        // Port 1 on this machine stands for a server that cannot be reached.
        AssetPackManager offline(empty, other.path(),
                                 QUrl(QStringLiteral("http://127.0.0.1:1") + manifestPath));
        offline.setLogsFailures(false);
        const ContentReport none = test::run(contentReportOf(offline));
        QCOMPARE(none.manifestSource, QString());
        QVERIFY(none.packs.isEmpty());
    }

    // What each answer leads to: the pauses before the reports that follow the first
    // (0: at once, after the token was registered again), the registrations asked for
    // and the log lines written.
    void theServersAnswersDecideTheNextReport_data()
    {
        // The columns work together: a row with n pauses describes n + 1 reports, since each pause
        // lies between two of them. The last scripted answer has to serve for all reports left
        // over.
        QTest::addColumn<QString>("server"); // empty: the scripted one; "down": nobody listening
        QTest::addColumn<QList<test::HttpReply>>("answers");
        QTest::addColumn<QList<qint64>>("pausesMs");
        QTest::addColumn<int>("registeredAgain");
        QTest::addColumn<QString>("logged"); // the one line of this kind; empty: none
        const test::HttpReply ok = test::HttpReply::json(R"({"status":"ok"})");
        const qint64 hour = kHour.count();
        QTest::newRow("taken, then every hour")
            << QString() << QList<test::HttpReply>{ok} << QList<qint64>{hour, hour} << 0 << QString();
        // The first report is answered with 404, the token is registered again and the second
        // report follows with no pause. That one is taken, so the third comes an hour later.
        QTest::newRow("unknown token: registered again and reported at once")
            << QString() << QList<test::HttpReply>{unknownToken(), ok} << QList<qint64>{0, hour} << 1
            << "does not know this installation's push token";
        // Four reports, all answered with 404. The first leads to a registration and an immediate
        // second report; the second does not, as the hour is not over. The third, an hour on, may
        // register again, and the fourth follows at once: two registrations in all.
        QTest::newRow("unknown every time: registered again once an hour")
            << QString() << QList<test::HttpReply>{unknownToken()} << QList<qint64>{0, hour, 0} << 2
            << "does not know this installation's push token";
        // Asked for 30 s twice running, the reporter waits 30 s and then 60 s. Once a report is
        // taken it is back to the hour. The log keeps only the first line, with 30 s.
        QTest::newRow("429: the pause asked for, growing while asked again")
            << QString() << QList<test::HttpReply>{throttled("30"), throttled("30"), ok}
            << QList<qint64>{30000, 60000, hour} << 0 << "(HTTP 429); trying again in 30 s";
        QTest::newRow("429 without Retry-After: a minute")
            << QString() << QList<test::HttpReply>{throttled({}), ok} << QList<qint64>{60000, hour} << 0
            << "(HTTP 429); trying again in 60 s";
        // 86400 s would be a day; the pause is cut to the hour, 3600 s, and the log line gives the
        // shortened figure.
        QTest::newRow("429 asking for a day: an hour")
            << QString() << QList<test::HttpReply>{throttled("86400"), ok} << QList<qint64>{hour, hour} << 0
            << "(HTTP 429); trying again in 3600 s";
        // The pace is the same as after a report that was taken; only the log line tells the two
        // apart.
        QTest::newRow("refused otherwise: the next hour")
            << QString() << QList<test::HttpReply>{test::HttpReply::json(R"({"error":"bad_request"})", 400)}
            << QList<qint64>{hour, hour} << 0 << "refused by the content server";
        QTest::newRow("server down: the next hour")
            << "down" << QList<test::HttpReply>{} << QList<qint64>{hour, hour} << 0 << "could not be sent to";
        // Nothing is sent, yet each round still ends with reportFinished and the hourly rhythm
        // goes on, which is why this row has pauses like the others.
        QTest::newRow("plain http away from this machine: never sent")
            << "http://school.example.org" << QList<test::HttpReply>{} << QList<qint64>{hour, hour} << 0
            << "No device report is sent to http://school.example.org";
    }

    void theServersAnswersDecideTheNextReport()
    {
        QFETCH(QString, server);
        QFETCH(QList<test::HttpReply>, answers);
        QFETCH(QList<qint64>, pausesMs);
        QFETCH(int, registeredAgain);
        QFETCH(QString, logged);
        // Time in this test moves by advance() alone, so hours pass in no time. It is declared
        // before the reporter and therefore outlives it.
        test::ManualClock clock;
        test::NoticeLogCapture log;
        test::TestHttpServer http;
        if (!answers.isEmpty())
            http.routeSequence("POST", kReportPath, answers);
        QString base = server.isEmpty() ? http.baseAddress() : server;
        if (server == u"down") {
            // A port nobody listens on.
            test::TestHttpServer gone;
            // The address is copied out before the block ends. The server is then destroyed and
            // its port closed, so connections to it are turned away.
            base = gone.baseAddress();
        }
        qputenv("BRIMBLE_CONTENT_SERVER", base.toUtf8());

        const DeviceIdentity identity{QStringLiteral("PC"), QStringLiteral("user"), QString()};
        // The callback below needs the reporter, but the reporter takes its callbacks when it is
        // constructed. The pointer is captured by reference and filled in between the construction
        // and the first registration.
        DeviceReporter *reporterPointer = nullptr;
        QStringList registrations;
        DeviceReporter::Sources sources;
        sources.content = []() -> QCoro::Task<ContentReport> { co_return ContentReport{}; };
        sources.lastNotice = [] { return std::optional<ShownNotice>(); };
        // A registration that gets through at once, as the push service's does.
        sources.registerAgain = [&](QString token) -> QCoro::Task<> {
            registrations << token;
            // This second call to registered() is what brings the immediate report in the rows
            // with a pause of 0.
            reporterPointer->registered(token, identity, NoticeServer::configuredServer());
            co_return;
        };
        DeviceReporter reporter(DeviceReporter::Options{}, sources);
        reporterPointer = &reporter;
        QSignalSpy finished(&reporter, &DeviceReporter::reportFinished);
        reporter.registered(QStringLiteral("tok-secret-4711"), identity, NoticeServer::configuredServer());
        // Round i first sees report i + 1 finished, then lets exactly the i-th pause go by. The
        // report that follows is awaited at the top of the next round, or after the loop for the
        // last one.
        for (qsizetype i = 0; i < pausesMs.size(); ++i) {
            QVERIFY2(test::waitUntil([&] { return finished.size() == i + 1; }),
                     qPrintable(QString::number(i)));
            if (pausesMs[i] == 0)
                continue; // the next one comes by itself
            // The end of a report may be signalled before its timer is set. Moving the clock
            // before then would not count towards the pause, and the next report would come too
            // late for the checks.
            QVERIFY(test::waitUntil([&] { return clock.pending() > 0; }));
            // One millisecond short, then the last one: for a pause of 30000 nothing may happen at
            // 29999. This catches a pause that is too short as well as one that is too long.
            clock.advance(std::chrono::milliseconds(pausesMs[i] - 1));
            // Gives a report that came too early the chance to show itself before the count is
            // compared.
            test::flushEvents();
            QCOMPARE(finished.size(), i + 1);
            clock.advance(1ms);
        }
        QVERIFY(test::waitUntil([&] { return finished.size() == pausesMs.size() + 1; }));
        // Two pauses mean three posts. In the other rows the address is not that of this server,
        // and it must have heard nothing.
        if (server.isEmpty())
            QCOMPARE(http.count("POST", kReportPath), pausesMs.size() + 1);
        else
            QCOMPARE(http.count("POST", kReportPath), 0);
        QCOMPARE(registrations.size(), registeredAgain);
        // The reporter has to hand back the very token it was given, unchanged.
        for (const QString &token : std::as_const(registrations))
            QCOMPARE(token, QStringLiteral("tok-secret-4711"));
        // Each kind of failure is written once, however often it happens; the token never.
        if (logged.isEmpty()) {
            QCOMPARE(log.lines(), QStringList());
        } else {
            // The first check finds the expected line once, the second makes sure that no line of
            // another kind stands beside it.
            QCOMPARE(test::NoticeLogCapture::count(logged), 1);
            QCOMPARE(log.lines().size(), 1);
        }
        // Looks for the tail of the token only, so a shortened token in the log would be found
        // too.
        QVERIFY(!log.lines().join(u'\n').contains(QStringLiteral("4711")));
        // A timer for the next report is still waiting here. Stopping comes while the clock and
        // the variables captured by the callbacks still exist.
        reporter.stop();
    }
};

// These tests need an event loop but no windows, so the main function is made without a GUI
// application. The moc include after it is needed because the test class, with its Q_OBJECT, is
// defined in this source file.
QTEST_GUILESS_MAIN(TestDeviceReport)
#include "tst_device_report.moc"
