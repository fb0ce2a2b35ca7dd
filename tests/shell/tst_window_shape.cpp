/*
 * Checks the minimum content size of a window against a table of available areas, covering
 * landscape, portrait and capped cases.
 */
#include "MainWindow.h"

#include <QTest>

using namespace brimble;

class TestWindowShape : public QObject {
    Q_OBJECT
private slots:
    void minimumContentSize_data()
    {
        QTest::addColumn<QSizeF>("available");
        QTest::addColumn<QSizeF>("minimum");
        QTest::newRow("laptop") << QSizeF(1440, 875) << QSizeF(1008, 567);
        QTest::newRow("full hd, both limits") << QSizeF(1920, 1055) << QSizeF(1280, 720);
        QTest::newRow("large, both limits") << QSizeF(2560, 1415) << QSizeF(1280, 720);
        QTest::newRow("small") << QSizeF(1280, 775) << QSizeF(896, 504);
        // The expected height follows from the width at 16:9: 756 * 9 / 16 = 425.25.
        QTest::newRow("portrait, width limit wins") << QSizeF(1080, 1890) << QSizeF(756, 425.25);
    }
    void minimumContentSize()
    {
        QFETCH(QSizeF, available);
        QFETCH(QSizeF, minimum);
        // The qualified name is needed because the slot of the same name, which takes no
        // arguments, hides the function inside the class.
        QCOMPARE(brimble::minimumContentSize(available), minimum);
    }
};

QTEST_GUILESS_MAIN(TestWindowShape)
#include "tst_window_shape.moc"
