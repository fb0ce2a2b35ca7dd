#include "TestSupport.h"
#include "shell/QmlModule.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

using namespace std::chrono_literals;

class TestProgressBar : public QObject {
    Q_OBJECT
    QQmlEngine engine;

    std::unique_ptr<QQuickItem> create(double value)
    {
        QQmlComponent component(&engine);
        component.setData(QByteArrayLiteral("import Brimble\nKidsProgressBar { width: 200 }"), QUrl());
        if (!component.isReady()) {
            qWarning().noquote() << component.errorString();
            return nullptr;
        }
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
        bar->setProperty("value", 1.0);
        // Ease-out cubic: 1 - (1 - t)^3, so seven eighths of the way at half time.
        clock.advance(175ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.875);
        clock.advance(174ms);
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
        const double midway = bar->property("animatedValue").toDouble();
        QVERIFY2(midway > 0.0 && midway < 1.0, qPrintable(QString::number(midway)));
        bar->setProperty("value", 0.0);
        // No jump: the new animation begins where the previous one had got to...
        clock.advance(0ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), midway);
        // ...and glides down from there, the full 350 ms.
        clock.advance(175ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), midway * 0.125);
        clock.advance(175ms);
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.0);
    }
};

QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
