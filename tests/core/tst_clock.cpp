// The clock that pauses and timers run on, and the test runner's time limit.
#include "TestSupport.h"
#include "base/Async.h"
#include "base/Clock.h"

#include <QElapsedTimer>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {
// The pause and name are taken by value so they live in the coroutine frame across the suspension;
// a reference could dangle by then. The log is a plain pointer, so the caller's list must outlive
// the task.
QCoro::Task<> pauseThenLog(std::chrono::milliseconds pause, QString name, QStringList *log)
{
    co_await delay(pause);
    *log << name;
}

// A task that only a test that never comes would finish.
QCoro::Task<int> never()
{
    co_await delay(std::chrono::hours(1));
    co_return 1;
}
} // namespace

class TestClock : public QObject {
    Q_OBJECT

private slots:
    void pausesEndAtTheirMomentInOrder()
    {
        test::ManualClock clock;
        QStringList log;
        // The longest pause starts first, so the log shows order by due moment rather than by
        // start. The two 100 ms pauses tie, and they must finish in the order they were started.
        spawn(pauseThenLog(300ms, QStringLiteral("c"), &log));
        spawn(pauseThenLog(100ms, QStringLiteral("a"), &log));
        spawn(pauseThenLog(100ms, QStringLiteral("b"), &log));
        clock.advance(99ms);
        QCOMPARE(log, QStringList());
        clock.advance(1ms);
        QCOMPARE(log, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(clock.now(), 100ms);
        // One large step passes the 300 ms moment and must still end that pause, while the clock
        // lands on the full 100 + 1000 = 1100 ms.
        clock.advance(1000ms);
        QCOMPARE(log, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        QCOMPARE(clock.now(), 1100ms);
        QCOMPARE(clock.pending(), 0);
        // A zero pause only yields: it needs no advancing.
        test::run(delay(0ms));
    }

    void aStoppedOrGoneTimerNeverFires()
    {
        // Declared before the timers, so it is destroyed after them.
        test::ManualClock clock;
        // Each timer adds a different amount (1, 10 or 100), so the total tells which one fired
        // and how often.
        int fired = 0;
        ClockTimer stopped;
        connect(&stopped, &ClockTimer::timeout, [&] { ++fired; });
        stopped.start(100ms);
        QVERIFY(stopped.isActive());
        stopped.stop();
        QVERIFY(!stopped.isActive());

        ClockTimer restarted;
        connect(&restarted, &ClockTimer::timeout, [&] { fired += 10; });
        restarted.start(100ms);
        restarted.start(500ms); // counts from now, once

        auto gone = std::make_unique<ClockTimer>();
        connect(gone.get(), &ClockTimer::timeout, [&] { fired += 100; });
        gone->start(100ms);
        gone.reset();

        // This passes the 100 ms moment of all three timers, including the first start of the
        // restarted one, and stops 1 ms short of its new one.
        clock.advance(499ms);
        QCOMPARE(fired, 0);
        clock.advance(1ms);
        QCOMPARE(fired, 10);
        QVERIFY(!restarted.isActive());
        // A repeating timer would raise the total past 10 here.
        clock.advance(10000ms);
        QCOMPARE(fired, 10);
    }

    // Runs in real time, so only the lower bound is checked: a busy machine may wake the task
    // late.
    void theSteadyClockWaitsAtLeastThePause()
    {
        QElapsedTimer waited;
        waited.start();
        const auto before = Clock::current().now();
        test::run(delay(30ms));
        QVERIFY2(waited.elapsed() >= 30, qPrintable(QString::number(waited.elapsed())));
        QVERIFY(Clock::current().now() - before >= 30ms);
    }

    void aRunPastItsLimitFailsNamingItsPlace()
    {
        // Must come before the run, because it applies to the next failure recorded; Continue lets
        // the checks in the handler still execute.
        QEXPECT_FAIL("", "the task never finishes: the runner records this failure", Continue);
        try {
            test::run(never(), 50ms);
            QFAIL("the run returned");
        } catch (const test::RunTimedOut &e) {
            const QString message = QString::fromUtf8(e.what());
            QVERIFY2(message.contains(QLatin1String("aRunPastItsLimitFailsNamingItsPlace")),
                     qPrintable(message));
            QVERIFY2(message.contains(QLatin1String("tst_clock.cpp:")), qPrintable(message));
            QVERIFY2(message.contains(QLatin1String("50 ms")), qPrintable(message));
        }
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
