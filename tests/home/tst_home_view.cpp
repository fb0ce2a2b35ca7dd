/*
 * Loads the HomePage component into a real window at six sizes and checks by geometry and
 * simulated clicks that the cards and the two round-the-edge buttons can be seen and reached. The
 * helpers above the class search the item tree for whatever would take a press at a point, so a
 * card hidden under another item is noticed before it is clicked. One QML engine serves all sizes,
 * while init() puts fresh fakes in place before each. Opening a section fails against the empty
 * server folder, and the resulting navigator messages are what the test counts.
 */
#include "Fakes.h"
#include "TestSupport.h"
#include "home/BrimbleHomePage.h"
#include "platform/PlatformServices.h"
#include "shell/QmlModule.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;

namespace {
// The item that takes a press at `point` (window coordinates): the last-painted
// visible, enabled item under it that accepts mouse buttons.
QQuickItem *itemTakingPressAt(QQuickItem *item, QPointF point)
{
    // A hidden or disabled item rules out its whole subtree, because Qt Quick passes both states
    // down to the children.
    if (!item->isVisible() || !item->isEnabled())
        return nullptr;
    const QPointF local = item->mapFromScene(point);
    // Without clip, children may stick out of their parent, so the search goes on even when the
    // point is outside this item.
    if (item->clip() && !item->contains(local))
        return nullptr;
    const QList<QQuickItem *> children = item->childItems();
    // At equal z, later siblings are painted over earlier ones, so walking backwards meets the
    // topmost first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (QQuickItem *taker = itemTakingPressAt(*it, point))
            return taker;
    }
    // Reached when no child took the press. Plain layout items accept no buttons by default, so
    // they let the search move on to what lies behind them.
    if (item->acceptedMouseButtons() != Qt::NoButton && item->contains(local))
        return item;
    return nullptr;
}

// An item counts as inside itself. A null item gives false, so a press that nothing takes fails
// the check too.
bool isInside(const QQuickItem *item, const QQuickItem *ancestor)
{
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

// The mapping includes any scaling by ancestors, so the result has the size seen in the window,
// not the item's own width and height.
QRectF sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}
} // namespace

// The home screen as users meet it, at the window sizes the app's 16:9 area takes.
class TestHomeView : public QObject {
    Q_OBJECT
    QTemporaryDir emptyServer; // a content server folder without a manifest: every pack fails at once
    QQmlEngine engine;
    test::FakeAudioFactory audio;
    std::shared_ptr<test::FakeNavigator> navigator;

private slots:
    void initTestCase()
    {
        qputenv("BRIMBLE_CONTENT_SERVER", emptyServer.path().toUtf8());
        useAppQmlModule(engine);
    }
    void init()
    {
        // Qt Test runs init() before each data row, so every window size starts with an empty
        // message list, which the exact count at the end relies on.
        PlatformServices::instance().reset();
        audio = {};
        audio.install();
        navigator = std::make_shared<test::FakeNavigator>();
        PlatformServices::instance().set<Navigator>(navigator);
        PlatformServices::instance().set<SystemUi>(std::make_shared<test::FakeSystemUi>());
    }

    void everyControlIsShownAndTappable_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("full hd") << QSize(1920, 1080);
        QTest::newRow("720p") << QSize(1280, 720);
        // These two rows sit on either side of a shorter side of 600: 1066 * 9 / 16 is 599.6,
        // rounded to 600, and 1065 * 9 / 16 is 599.1, rounded to 599.
        QTest::newRow("shorter side 600, wide") << QSize(1066, 600);
        QTest::newRow("shorter side 599, compact") << QSize(1065, 599);
        QTest::newRow("smallest scale") << QSize(600, 338);
        QTest::newRow("4k") << QSize(3840, 2160);
    }
    void everyControlIsShownAndTappable()
    {
        QFETCH(QSize, size);
        QQuickWindow window;
        window.resize(size);
        QQmlComponent component(&engine);
        component.setData(QByteArrayLiteral("import Brimble\nHomePage { anchors.fill: parent }"), QUrl());
        // Creation is split so that the page has a parent before it completes, since its anchors
        // refer to that parent. setParentItem() sets the visual parent only; the unique_ptr owns
        // the page and, declared after the window, destroys it first.
        std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *page = qobject_cast<QQuickItem *>(object.get());
        page->setParentItem(window.contentItem());
        component.completeCreate();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *home = page->findChild<BrimbleHomePage *>();
        QVERIFY(home);
        const QRectF windowRect(QPointF(0, 0), QSizeF(size));

        // The cards, in the menu's order, each wholly inside the window and the grid's
        // box, each taking the taps over its centre.
        auto *grid = page->findChild<QQuickItem *>(QStringLiteral("menuGrid"));
        QVERIFY(grid);
        const int cardCount = int(HomeMenuModel::kCards.size());
        QTRY_COMPARE(grid->property("count").toInt(), cardCount);
        QList<QQuickItem *> cards;
        // The content item can hold more than cards, so children without a label property are left
        // out.
        for (QQuickItem *child : grid->property("contentItem").value<QQuickItem *>()->childItems()) {
            if (child->property("label").isValid() && child->isVisible())
                cards << child;
        }
        QCOMPARE(cards.size(), cardCount);
        // The order of child items need not follow the model, so sorting by index is what lets
        // cards[row] be compared with kCards[row].
        std::sort(cards.begin(), cards.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->property("index").toInt() < b->property("index").toInt();
        });
        const QRectF box = sceneRect(grid);
        for (int row = 0; row < cards.size(); ++row) {
            QQuickItem *card = cards[row];
            const QString label = HomeMenuModel::kCards[size_t(row)].label;
            QCOMPARE(card->property("label").toString(), label);
            const QRectF rect = sceneRect(card);
            QVERIFY2(rect.width() > 40 && qFuzzyCompare(rect.width(), rect.height()), qPrintable(label));
            QVERIFY2(windowRect.contains(rect), qPrintable(label));
            QVERIFY2(box.contains(rect), qPrintable(label));
            QVERIFY2(isInside(itemTakingPressAt(window.contentItem(), rect.center()), card),
                     qPrintable(label));
            // A tap starts opening the section (which fails here, so the menu is free again).
            QTest::mouseClick(&window, Qt::LeftButton, {}, rect.center().toPoint());
            // The failure may arrive before this check runs, so either an opening still under way
            // or a message already received proves the tap worked.
            QVERIFY2(home->openingSection() || !navigator->messages.empty(), qPrintable(label));
            QVERIFY(test::waitUntil([&] { return !home->openingSection(); }));
        }
        QCOMPARE(navigator->messages.size(), size_t(cardCount));

        // The close and mute buttons, inside the window and clear of the cards.
        for (const char *name : {"closeButton", "muteButton"}) {
            auto *button = page->findChild<QQuickItem *>(QLatin1String(name));
            QVERIFY2(button, name);
            const QRectF rect = sceneRect(button);
            // The lower limit comes to 43.68, measured after scaling.
            QVERIFY2(rect.width() >= 0.42 * 104 && windowRect.contains(rect), name);
            for (QQuickItem *card : cards)
                QVERIFY2(!rect.intersects(sceneRect(card)), name);
            QVERIFY2(isInside(itemTakingPressAt(window.contentItem(), rect.center()), button), name);
        }
        auto *mute = page->findChild<QQuickItem *>(QStringLiteral("muteButton"));
        QTest::mouseClick(&window, Qt::LeftButton, {}, sceneRect(mute).center().toPoint());
        QVERIFY(test::waitUntil([&] { return home->muted(); }));
        // The label names what the next tap would do, so it reads "Unmute" once the music is
        // muted.
        QCOMPARE(mute->property("label").toString(), QStringLiteral("Unmute background music"));
    }
};

QTEST_MAIN(TestHomeView)
#include "tst_home_view.moc"
