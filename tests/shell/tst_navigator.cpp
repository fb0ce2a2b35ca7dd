#include "TestSupport.h"
#include "platform/MemoryRelease.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"
#include "shell/QmlModule.h"
#include "shell/QmlNavigator.h"

#include <QDirIterator>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {
const QUrl kAppRoot(QStringLiteral("qrc:/qt/qml/Brimble/shell/MyApp.qml"));

// A page of the module that stands for any page, named so that the test finds it.
PageRoute pageNamed(const QString &name, std::chrono::milliseconds duration = 20ms)
{
    PageRoute route;
    route.page = QStringLiteral("ImageButton.qml");
    route.properties.insert(QStringLiteral("objectName"), name);
    route.forwardDuration = duration;
    route.reverseDuration = duration;
    return route;
}

QCoro::Task<> pushAndNote(QmlNavigator *navigator, PageRoute route, QStringList *completed)
{
    const QString name = route.properties.value(QStringLiteral("objectName")).toString();
    QCoro::Task<> shown = navigator->push(std::move(route));
    co_await std::move(shown);
    completed->append(name);
}
} // namespace

// The real app root, MyApp.qml, carrying out the intents of a QmlNavigator.
class TestNavigator : public QObject {
    Q_OBJECT
    std::unique_ptr<QmlNavigator> navigator;
    std::unique_ptr<QQuickView> view;
    // Whether each page (by name) still existed when its handle reported it closed.
    QHash<QString, bool> wholeWhenClosed;

    QQuickItem *page(const QString &name) const { return view->rootObject()->findChild<QQuickItem *>(name); }

    void noteClosing(const QUrl &, const QVariantMap &properties, PageHandle *handle)
    {
        const QString name = properties.value(QStringLiteral("objectName")).toString();
        connect(handle, &PageHandle::closed, this,
                [this, name] { wholeWhenClosed.insert(name, page(name)); });
    }

private slots:
    void init()
    {
        navigator = std::make_unique<QmlNavigator>();
        view = std::make_unique<QQuickView>();
        useAppQmlModule(*view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(640, 360);
        view->setInitialProperties(navigator->rootProperties());
        view->setSource(kAppRoot);
        QCOMPARE(view->status(), QQuickView::Ready);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        wholeWhenClosed.clear();
        connect(navigator.get(), &QmlNavigator::pushRequested, this,
                [this](const QUrl &url, const QVariantMap &properties, PageHandle *handle) {
                    noteClosing(url, properties, handle);
                });
        connect(navigator.get(), &QmlNavigator::replaceRequested, this,
                [this](const QUrl &url, const QVariantMap &properties, PageHandle *handle) {
                    noteClosing(url, properties, handle);
                });
        navigator->replace(pageNamed(QStringLiteral("first")));
        QVERIFY(page(QStringLiteral("first")));
    }
    void cleanup()
    {
        view.reset();
        navigator.reset();
    }

    void aPushCompletesWhenItsPageHasLeft_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("pop until first") << QStringLiteral("popUntilFirst");
        QTest::newRow("pop") << QStringLiteral("pop");
        QTest::newRow("back key") << QStringLiteral("escape");
    }
    void aPushCompletesWhenItsPageHasLeft()
    {
        QFETCH(QString, way);
        QStringList completed;
        QCoro::Task<> task = pushAndNote(navigator.get(), pageNamed(QStringLiteral("b")), &completed);
        QPointer<QQuickItem> b = page(QStringLiteral("b"));
        QVERIFY(b);
        // In place, its transition over: only the top page is seen, sized to the stack.
        QTRY_VERIFY(!page(QStringLiteral("first"))->isVisible());
        QVERIFY(b->isVisible());
        QCOMPARE(b->opacity(), 1.0);
        QCOMPARE(b->size(), page(QStringLiteral("first"))->size());
        test::flushEvents();
        QVERIFY(completed.isEmpty());

        if (way == QLatin1String("popUntilFirst"))
            navigator->popUntilFirst();
        else if (way == QLatin1String("pop"))
            navigator->pop();
        else
            QTest::keyClick(view.get(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return !completed.isEmpty(); }));
        QCOMPARE(completed, QStringList{QStringLiteral("b")});
        QVERIFY(wholeWhenClosed.value(QStringLiteral("b")));
        QTRY_VERIFY(!b);
        QVERIFY(page(QStringLiteral("first"))->isVisible());
        test::run(std::move(task));

        // The first page is never removed.
        navigator->pop();
        test::flushEvents();
        QVERIFY(page(QStringLiteral("first")));
    }

    // Popping to the first page removes the pages in between at once and the top one
    // after its way out; each push completes as its page goes.
    void popUntilFirstRemovesEveryPageAbove()
    {
        QStringList completed;
        QCoro::Task<> b = pushAndNote(navigator.get(), pageNamed(QStringLiteral("b")), &completed);
        QCoro::Task<> c = pushAndNote(navigator.get(), pageNamed(QStringLiteral("c"), 200ms), &completed);
        QTRY_VERIFY(!page(QStringLiteral("b"))->isVisible());
        navigator->popUntilFirst();
        QVERIFY(page(QStringLiteral("first"))->isVisible());
        QVERIFY(page(QStringLiteral("c"))->isVisible()); // on its way out
        QVERIFY(test::waitUntil([&] { return completed.size() == 2; }));
        QCOMPARE(completed, (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
        QVERIFY(wholeWhenClosed.value(QStringLiteral("b")) && wholeWhenClosed.value(QStringLiteral("c")));
        QTRY_VERIFY(!page(QStringLiteral("c")) && !page(QStringLiteral("b")));
        test::run(std::move(b));
        test::run(std::move(c));
    }

    // Once pages have gone and the screens have settled, the memory they freed goes back
    // to the system: once for pages that go together, not before the pause.
    void freedMemoryGoesBackOnceThePagesHaveGone()
    {
        struct CountingRelease : MemoryRelease {
            int calls = 0;
            void releaseFreedMemory() override { ++calls; }
        };
        auto release = std::make_shared<CountingRelease>();
        PlatformServices::instance().set<MemoryRelease>(release);
        test::ManualClock clock;
        QStringList completed;
        QCoro::Task<> b = pushAndNote(navigator.get(), pageNamed(QStringLiteral("b")), &completed);
        QCoro::Task<> c = pushAndNote(navigator.get(), pageNamed(QStringLiteral("c")), &completed);
        QTRY_VERIFY(!page(QStringLiteral("b"))->isVisible());
        clock.advance(10s);
        QCOMPARE(release->calls, 0); // nothing has gone yet

        navigator->popUntilFirst();
        QVERIFY(test::waitUntil([&] { return completed.size() == 2; }));
        clock.advance(1499ms);
        QCOMPARE(release->calls, 0);
        clock.advance(1ms);
        QCOMPARE(release->calls, 1);
        clock.advance(10s);
        QCOMPARE(release->calls, 1);
        test::run(std::move(b));
        test::run(std::move(c));
        PlatformServices::instance().set<MemoryRelease>(nullptr);
    }

    // A replace keeps the old page underneath until the new one has faded in.
    void aReplacedPageGoesOnceTheNewOneIsIn()
    {
        QPointer<QQuickItem> first = page(QStringLiteral("first"));
        navigator->replace(pageNamed(QStringLiteral("second"), 200ms));
        QPointer<QQuickItem> second = page(QStringLiteral("second"));
        QVERIFY(second && first && first->isVisible());
        QVERIFY(!wholeWhenClosed.contains(QStringLiteral("first")));
        QTRY_VERIFY(!first);
        QVERIFY(wholeWhenClosed.value(QStringLiteral("first")));
        QVERIFY(second->isVisible());
        QCOMPARE(second->opacity(), 1.0);
    }

    void dialogsAnswerAndCanBeDismissed()
    {
        DialogRoute route;
        route.component = QStringLiteral("ExitConfirmationDialog.qml");
        route.properties.insert(QStringLiteral("objectName"), QStringLiteral("exit"));
        route.barrierDismissible = true;
        auto dialog = navigator->showDialog(route);
        QVERIFY(dialog->isOpen() && page(QStringLiteral("exit")));
        dialog->close(true);
        QCOMPARE(test::run(dialog->result()), QVariant(true));
        QTRY_VERIFY(!page(QStringLiteral("exit")));

        // A tap on the scrim dismisses it without an answer.
        auto second = navigator->showDialog(route);
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(4, 4));
        QVERIFY(!test::run(second->result()).isValid());
        QTRY_VERIFY(!page(QStringLiteral("exit")));

        // The back key closes the top dialog, unless it refuses it.
        route.barrierDismissible = false;
        route.ignoresBack = true;
        auto third = navigator->showDialog(route);
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(4, 4));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        test::flushEvents();
        QVERIFY(third->isOpen());
        QVERIFY(page(QStringLiteral("first"))->isVisible()); // nor did the page go
        third->close();
    }

    // The navigator finds screens by file name, so each constant must name exactly
    // one QML file of the module.
    void everyScreenNamesOneFileOfTheModule()
    {
        QHash<QString, int> files;
        QDirIterator it(QStringLiteral(":/qt/qml/Brimble"), {QStringLiteral("*.qml")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ++files[it.next().section(u'/', -1)];
        for (const QLatin1String screen : screens::kAll)
            QVERIFY2(
                files.value(screen) == 1,
                qPrintable(
                    QStringLiteral("%1 is in the module %2 times").arg(screen).arg(files.value(screen))));
    }

    void withoutAnAppRootNothingIsAskedFor()
    {
        QmlNavigator alone;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, alone.replace(pageNamed(QStringLiteral("x"))));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::run(alone.push(pageNamed(QStringLiteral("x")))));
        DialogRoute dialog;
        dialog.component = QStringLiteral("ExitConfirmationDialog.qml");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, alone.showDialog(dialog));
        // Nor does the app root load without its navigator.
        QQuickView plain;
        useAppQmlModule(*plain.engine());
        plain.setSource(kAppRoot);
        QCOMPARE(plain.status(), QQuickView::Error);
    }

    void unknownScreensAreRefused()
    {
        PageRoute route;
        route.page = QStringLiteral("NoSuchPage.qml");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, navigator->replace(route));
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
