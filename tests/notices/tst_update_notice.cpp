/*
 * Drives AppUpdateController against a local HTTP server and a fake navigator, to pin down which
 * version it reads from an answer, when it opens the notice and what keeps it closed. A test
 * routes its answer first and then starts the controller, through test::run() or, where something
 * has to happen while the call is still waiting, through spawn(showAndMark()). The results are
 * read from the requests the server got and the dialogs the navigator holds. The controller
 * remembers its check for the whole process, so init() and cleanup() both reset it.
 */
#include "Fakes.h"
#include "StdoutCapture.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "base/Async.h"
#include "notices/AppUpdateController.h"
#include "platform/PlatformServices.h"

#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {
const QString kCheckPath = QStringLiteral("/resource/brimbleeduction/api/check_update.php");

// The version check's answer; a held one waits for TestHttpServer::release().
test::HttpReply answer(int status, QByteArray body, bool held = false)
{
    // json() takes the body before the status, the reverse of answer().
    test::HttpReply reply = test::HttpReply::json(std::move(body), status);
    reply.held = held;
    return reply;
}

// done turns true only after the controller's call has ended, so false means it is still waiting.
// The flag must live until then; the screen may be destroyed earlier, as
// aScreenThatWentAwayGetsNoNotice() does.
QCoro::Task<> showAndMark(QObject *screen, bool *done)
{
    co_await AppUpdateController::showUpdateNoticeIfNeeded(screen);
    *done = true;
}
} // namespace

class TestUpdateNotice : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestHttpServer> server;
    // Shared with PlatformServices, so a test sees the dialogs the controller opens through the
    // service.
    std::shared_ptr<test::FakeNavigator> navigator;

private slots:
    void init()
    {
        server = std::make_unique<test::TestHttpServer>();
        // The default answer has an empty body and so yields no version; tests route their own
        // answer over it.
        server->route("POST", kCheckPath, answer(200, {}));
        qputenv("BRIMBLE_CONTENT_SERVER", server->baseAddress().toUtf8());
        // The reset has to come before set(), since it would drop the navigator as well.
        PlatformServices::instance().reset();
        navigator = std::make_shared<test::FakeNavigator>();
        PlatformServices::instance().set<Navigator>(navigator);
        // Without this only the first test to run the check would send a request: a finished check
        // is not repeated in the same process.
        AppUpdateController::resetForTests();
    }

    void cleanup()
    {
        AppUpdateController::resetForTests();
        PlatformServices::instance().reset();
        navigator.reset();
        server.reset();
        qunsetenv("BRIMBLE_CONTENT_SERVER");
    }

    void remoteVersionCode_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariant>("expected"); // invalid: none
        const QVariant none;
        // Stores the value explicitly as qint64, the type the test reads back.
        const auto code = [](qint64 value) { return QVariant::fromValue<qint64>(value); };

        QTest::newRow("number") << 200 << QByteArray(R"({"version": 2})") << code(2);
        QTest::newRow("same version") << 200 << QByteArray(R"({"version": 1})") << code(1);
        QTest::newRow("negative") << 200 << QByteArray(R"({"version": -3})") << code(-3);
        QTest::newRow("fraction cut") << 200 << QByteArray(R"({"version": 2.9})") << code(2);
        // Fractions are cut towards zero: -2.9 gives -2, where rounding down would give -3.
        QTest::newRow("negative fraction cut") << 200 << QByteArray(R"({"version": -2.9})") << code(-2);
        // 2^53 + 1 has no exact double; reading it as one would give 9007199254740992 and fail
        // this row.
        QTest::newRow("exact 64-bit")
            << 200 << QByteArray(R"({"version": 9007199254740993})") << code(9007199254740993LL);
        QTest::newRow("text trimmed") << 200 << QByteArray(R"({"version": " 2 "})") << code(2);
        QTest::newRow("signed text") << 200 << QByteArray(R"({"version": "+7"})") << code(7);
        QTest::newRow("hex text") << 200 << QByteArray(R"({"version": "0x1F"})") << code(31);
        QTest::newRow("negative hex text") << 200 << QByteArray(R"({"version": "-0x10"})") << code(-16);
        // A fraction is cut only in a JSON number. As text, "2.0" is not an integer, so the next
        // member is tried and gives 4.
        QTest::newRow("text 2.0 moves on")
            << 200 << QByteArray(R"({"version": "2.0", "version_code": 4})") << code(4);
        QTest::newRow("text 2.0 alone") << 200 << QByteArray(R"({"version": "2.0"})") << none;
        // No member holds a whole integer literal: "0x" has no digits, "1e3" has an exponent and
        // "12a" ends in a letter.
        QTest::newRow("bad literals") << 200 << QByteArray(R"({"version": "0x", "version_code": "1e3",
                                                        "versionCode": "12a", "latest_version": ""})")
                                      << none;
        // Twenty digits exceed the qint64 maximum of 9223372036854775807; the result is none, not
        // a wrapped or clamped number.
        QTest::newRow("too large") << 200 << QByteArray(R"({"version": "99999999999999999999"})") << none;
        QTest::newRow("null then latest")
            << 200 << QByteArray(R"({"version": null, "latest_version": 5})") << code(5);
        // The controller's own order decides, not the document's: version wins with 3 although it
        // comes last here.
        QTest::newRow("member order is fixed")
            << 200 << QByteArray(R"({"latest_version": 9, "versionCode": 8, "version": 3})") << code(3);
        QTest::newRow("camel case") << 200 << QByteArray(R"({"versionCode": "6"})") << code(6);
        QTest::newRow("booleans") << 200 << QByteArray(R"({"version": true})") << none;
        QTest::newRow("nested only") << 200 << QByteArray(R"({"data": {"version": 5}})") << none;
        QTest::newRow("object as version") << 200 << QByteArray(R"({"version": {"code": 5}})") << none;
        // The whole body may also be a bare number or text, under the same rules as a member: "
        // 0x0A " is trimmed and read as 10.
        QTest::newRow("bare number") << 200 << QByteArray("3") << code(3);
        QTest::newRow("bare text") << 200 << QByteArray(R"("3")") << code(3);
        QTest::newRow("bare hex text") << 200 << QByteArray(R"(" 0x0A ")") << code(10);
        QTest::newRow("bare list") << 200 << QByteArray("[5]") << none;
        QTest::newRow("null") << 200 << QByteArray("null") << none;
        QTest::newRow("not JSON") << 200 << QByteArray("version=5") << none;
        QTest::newRow("two values") << 200 << QByteArray("5, 6") << none;
        QTest::newRow("empty body") << 200 << QByteArray() << none;
        // Only status 200 counts. Even 201, a success code, makes a readable body worthless.
        QTest::newRow("201") << 201 << QByteArray(R"({"version": 5})") << none;
        QTest::newRow("404") << 404 << QByteArray(R"({"version": 5})") << none;
        QTest::newRow("500") << 500 << QByteArray(R"({"version": 5})") << none;
    }

    void remoteVersionCode()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QVariant, expected);
        server->route("POST", kCheckPath, answer(status, body));
        // Capturing starts before the call, so whatever the check prints is caught; it must stay
        // silent for bad answers too.
        test::StdoutCapture log;
        const std::optional<qint64> code = test::run(AppUpdateController::checkRemoteVersion());
        // Presence is compared first, because an empty optional must not be dereferenced.
        QCOMPARE(code.has_value(), expected.isValid());
        if (code)
            QCOMPARE(*code, expected.value<qint64>());
        // One request per call, also after an error status: the check does not retry.
        QCOMPARE(server->requests().size(), 1);
        const auto request = server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, kCheckPath);
        // The app reports its own version code, 1. The notice tests build on that number: 2 is
        // newer, 1 the same, 0 older.
        QCOMPARE(request.body, QByteArray("version=1"));
        QVERIFY(log.text().isEmpty());
    }

    void theNoticeIsShownOnceForANewerVersion()
    {
        server->route("POST", kCheckPath, answer(200, R"({"version": 2})"));
        QObject screen;
        bool done = false;
        // Spawned, not run to its end: the call returns only once the dialog is closed, which this
        // test does itself further down.
        spawn(showAndMark(&screen, &done));
        QVERIFY(test::waitUntil([&] { return navigator->dialogs.size() == 1; }));
        const DialogRoute &route = navigator->dialogs.front().first;
        QCOMPARE(route.component, QStringLiteral("AppUpdateNoticeSheet.qml"));
        QCOMPARE(route.scrimOpacity, 0.45);
        QVERIFY(route.barrierDismissible);
        QVERIFY(!route.ignoresBack);
        QVERIFY(AppUpdateController::wasShown());
        // The call waits for the notice to be closed.
        test::flushEvents();
        QVERIFY(!done);
        // Closing the dialog is what lets the waiting call go on and set done.
        navigator->lastDialog()->close(true);
        QVERIFY(test::waitUntil([&] { return done; }));

        // Once per run: no second request, no second notice.
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&screen));
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(navigator->dialogs.size(), size_t(1));
    }

    void noNoticeUnlessNewer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("same") << QByteArray(R"({"version": 1})");
        QTest::newRow("older") << QByteArray(R"({"version": 0})");
        QTest::newRow("unreadable") << QByteArray("oops");
    }

    void noNoticeUnlessNewer()
    {
        QFETCH(QByteArray, body);
        server->route("POST", kCheckPath, answer(200, body));
        QObject screen;
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&screen));
        QVERIFY(navigator->dialogs.empty());
        // A negative check is not repeated in the same run.
        server->route("POST", kCheckPath, answer(200, R"({"version": 5})"));
        // The server now offers version 5, so a repeated check would show up twice: as a second
        // request and as a dialog.
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&screen));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(navigator->dialogs.empty());
    }

    void aScreenThatWentAwayGetsNoNotice()
    {
        server->route("POST", kCheckPath, answer(200, R"({"version": 3})", true));
        auto screen = std::make_unique<QObject>();
        bool done = false;
        spawn(showAndMark(screen.get(), &done));
        // The request must have arrived before the screen is destroyed. Otherwise the test could
        // fall into the case of a screen that was gone from the start, which sends nothing.
        QVERIFY(test::waitUntil([&] { return server->requests().size() == 1; }));
        screen.reset();
        server->release();
        QVERIFY(test::waitUntil([&] { return done; }));
        QVERIFY(navigator->dialogs.empty());
        // Not shown, yet the check itself is used up, as the later screen proves.
        QVERIFY(!AppUpdateController::wasShown());

        // The check is not repeated for a later screen.
        QObject later;
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&later));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(navigator->dialogs.empty());
    }

    void aScreenAlreadyGoneSendsNothing()
    {
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(nullptr));
        QVERIFY(server->requests().isEmpty());
        // Returning before the request leaves the check unmarked, unlike a screen that goes away
        // while the answer is pending.
        QVERIFY(!AppUpdateController::wasChecked());
    }

    void aLateAnswerCountsAsNone()
    {
        // Shortens the controller's time limit to 200 ms. The held answer is never released, so
        // only that limit can end the call.
        AppUpdateController::resetForTests(200ms);
        server->route("POST", kCheckPath, answer(200, R"({"version": 9})", true));
        QObject screen;
        test::StdoutCapture log;
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&screen));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(navigator->dialogs.empty());
        QVERIFY(log.text().isEmpty());
    }

    void withoutANavigatorNothingFails()
    {
        // Takes out the navigator that init() registered. The check is still sent and finds a
        // newer version, but there is nothing to open a dialog with.
        PlatformServices::instance().reset();
        server->route("POST", kCheckPath, answer(200, R"({"version": 9})"));
        QObject screen;
        test::run(AppUpdateController::showUpdateNoticeIfNeeded(&screen));
        QCOMPARE(server->requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUpdateNotice)
#include "tst_update_notice.moc"
