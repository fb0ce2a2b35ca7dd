/*
 * Builds a KidsProgressBar from inline QML and checks how it clamps its value, how its fill glides
 * and which pixels it draws. The bars come from one engine held by the fixture, which must know
 * the app's QML module before the first of them is made. Three tests move an AnimationClock by
 * hand and read the animatedValue property at chosen instants. The drawing test uses real time and
 * a real window instead, and compares grabbed colours within a tolerance.
 */
#include "TestSupport.h"
#include "shell/QmlModule.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace std::chrono_literals;

class TestProgressBar : public QObject {
    Q_OBJECT
    QQmlEngine engine;

    // Returns null, with the QML errors logged, when the component does not compile or its object
    // cannot be made, so callers check the result first. The item has no parent: the caller owns
    // it.
    std::unique_ptr<QQuickItem> create(double value)
    {
        QQmlComponent component(&engine);
        component.setData(QByteArrayLiteral("import Brimble\nKidsProgressBar { width: 200 }"), QUrl());
        if (!component.isReady()) {
            qWarning().noquote() << component.errorString();
            return nullptr;
        }
        // An initial property is set before the component completes, so the bar never exists with
        // a default value that would then change.
        auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties({{"value", value}}));
        if (!item)
            qWarning() << component.errorString();
        return std::unique_ptr<QQuickItem>(item);
    }

private slots:
    void initTestCase() { brimble::useAppQmlModule(engine); }

    void clampsItsValue_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("shown");
        QTest::newRow("above one") << 1.7 << 1.0;
        QTest::newRow("below zero") << -0.3 << 0.0;
        QTest::newRow("inside") << 0.25 << 0.25;
    }
    void clampsItsValue()
    {
        QFETCH(double, value);
        QFETCH(double, shown);
        // Declared before the bar, so the clock is in place when the first glide begins and
        // outlives the item.
        brimble::test::AnimationClock clock;
        auto bar = create(value);
        QVERIFY(bar);
        QCOMPARE(bar->property("clampedValue").toDouble(), shown);
        // The fill starts from empty when first shown (no jump) and glides to the value.
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.0);
        clock.advance(350ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), shown);
    }

    void theGlideTakes350MillisecondsEasingOut()
    {
        brimble::test::AnimationClock clock;
        auto bar = create(0.0);
        QVERIFY(bar);
        // The bar was made at 0.0, so this write is the change that sets the glide going.
        bar->setProperty("value", 1.0);
        // Ease-out cubic: 1 - (1 - t)^3, so seven eighths of the way at half time.
        clock.advance(175ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.875);
        clock.advance(174ms);
        // At 349 ms the curve gives 1 - (1/350)^3, about 0.99999998: still short of the end, which
        // only the last millisecond reaches.
        QVERIFY(bar->property("animatedValue").toDouble() < 1.0);
        clock.advance(1ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), 1.0);
    }

    void aNewValueStartsFromWhereTheFillIs()
    {
        brimble::test::AnimationClock clock;
        auto bar = create(0.0);
        QVERIFY(bar);
        bar->setProperty("value", 1.0);
        clock.advance(120ms);
        // About 0.716 here: 1 - (1 - 120/350)^3.
        const double midway = bar->property("animatedValue").toDouble();
        QVERIFY2(midway > 0.0 && midway < 1.0, qPrintable(QString::number(midway)));
        bar->setProperty("value", 0.0);
        // No jump: the new animation begins where the previous one had got to...
        clock.advance(0ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), midway);
        // ...and glides down from there, the full 350 ms.
        clock.advance(175ms);
        // Half time leaves (1 - 0.5)^3 = 0.125 of the distance, which is now only midway long:
        // about 0.09.
        QCOMPARE(bar->property("animatedValue").toDouble(), midway * 0.125);
        clock.advance(175ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.0);
    }

    // Drawn: a track with rounded ends, and a fill of the track's own shape that goes
    // from orange to green and is cut straight where it ends.
    void theFillIsTheTracksShapeCutStraight()
    {
        QQuickView view;
        brimble::useAppQmlModule(*view.engine());
        view.setColor(Qt::white);
        view.setSource(QUrl(QStringLiteral("data:text/plain,")));
        view.resize(240, 40);
        auto bar = create(0.5);
        QVERIFY(bar);
        bar->setProperty("barHeight", 20);
        bar->setPosition({20, 10});
        // This sets the visual parent only; the unique_ptr still owns the bar and, being declared
        // after the view, deletes it first.
        bar->setParentItem(view.contentItem());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Grabbed any earlier, the fill would end short of x = 100 and the samples around it would
        // miss.
        QTRY_COMPARE(bar->property("animatedValue").toDouble(), 0.5);
        const QImage image = view.grabWindow();
        QVERIFY(!image.isNull());
        // Positions in the bar (200 x 20 at 20,10); the fill ends at x = 100.
        auto at = [&](int x, int y) { return image.pixelColor(20 + x, 10 + y); };
        // The tolerance of 40 per channel leaves room for the gradient and smoothed edges. Fill
        // and track stay apart: green and track differ by 170 in red.
        auto near = [](const QColor &seen, const QColor &expected) {
            const int tolerance = 40;
            return std::abs(seen.red() - expected.red()) <= tolerance &&
                   std::abs(seen.green() - expected.green()) <= tolerance &&
                   std::abs(seen.blue() - expected.blue()) <= tolerance;
        };
        const QColor track(0xE3, 0xEE, 0xE9);
        const QColor orange(0xFF, 0xB4, 0x43);
        const QColor green(0x39, 0xB9, 0x93);
        // The row at 98,1 is the telling one: an end rounded with radius 10 would reach only about
        // x = 95 at that height and show the track there.
        const struct {
            int x, y;
            QColor expected;
            const char *what;
        } rows[] = {
            {0, 0, Qt::white, "the track's left end is rounded"},
            {199, 0, Qt::white, "the track's right end is rounded"},
            {150, 10, track, "the track shows beyond the fill"},
            {4, 10, orange, "the fill starts orange"},
            {97, 10, green, "the fill ends green"},
            {98, 1, green, "the fill's end is cut straight, not rounded"},
            {103, 1, track, "the track starts right after the fill"},
        };
        for (const auto &row : rows)
            QVERIFY2(near(at(row.x, row.y), row.expected),
                     qPrintable(QStringLiteral("%1: %2 at %3,%4")
                                    .arg(QLatin1String(row.what), at(row.x, row.y).name())
                                    .arg(row.x)
                                    .arg(row.y)));
    }
};

QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
