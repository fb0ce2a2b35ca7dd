#include "TestSupport.h"
#include "shell/QmlModule.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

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
        auto bar = create(value);
        QVERIFY(bar);
        QCOMPARE(bar->property("clampedValue").toDouble(), shown);
        // The fill starts from empty when first shown (no jump) and glides to the value.
        QCOMPARE(bar->property("animatedValue").toDouble(), 0.0);
        QVERIFY(brimble::test::waitUntil([&] { return bar->property("animatedValue").toDouble() == shown; }, 2000));
    }

    void aNewValueStartsFromWhereTheFillIs()
    {
        auto bar = create(0.0);
        QVERIFY(bar);
        bar->setProperty("value", 1.0);
        QTest::qWait(120);
        const double midway = bar->property("animatedValue").toDouble();
        QVERIFY(midway > 0.0 && midway < 1.0);
        bar->setProperty("value", 0.0);
        QTest::qWait(20);
        const double after = bar->property("animatedValue").toDouble();
        // No jump: the new animation begins near where the previous one had got to.
        QVERIFY2(after > midway * 0.5, qPrintable(QStringLiteral("%1 -> %2").arg(midway).arg(after)));
        QVERIFY(brimble::test::waitUntil([&] { return bar->property("animatedValue").toDouble() == 0.0; }, 2000));
    }
};

QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
