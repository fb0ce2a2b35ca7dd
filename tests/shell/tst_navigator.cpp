#include "TestSupport.h"
#include "platform/Screens.h"
#include "shell/QmlModule.h"
#include "shell/QmlNavigator.h"

#include <QDirIterator>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace brimble;

// The real route stack: MyApp.qml driven through QmlNavigator.
class TestNavigator : public QObject {
    Q_OBJECT
    std::unique_ptr<QQuickView> view;
    std::unique_ptr<QmlNavigator> navigator;

private slots:
    void init()
    {
        view = std::make_unique<QQuickView>();
        useAppQmlModule(*view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(640, 360);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Brimble/shell/MyApp.qml")));
        QCOMPARE(view->status(), QQuickView::Ready);
        navigator = std::make_unique<QmlNavigator>(view->rootObject());
        PageRoute first;
        first.page = QStringLiteral("WifiOffIcon.qml");
        navigator->replace(first);
    }
    void cleanup()
    {
        navigator.reset();
        view.reset();
    }

    void aPushCompletesWhenItsPageIsRemoved()
    {
        PageRoute route;
        route.page = QStringLiteral("ImageButton.qml");
        route.forwardDuration = std::chrono::milliseconds(10);
        route.reverseDuration = std::chrono::milliseconds(10);
        bool done = false;
        auto waitForPage = [](QmlNavigator *nav, PageRoute r, bool *flag) -> QCoro::Task<> {
            QCoro::Task<> shown = nav->push(std::move(r));
            co_await std::move(shown);
            *flag = true;
        };
        QCoro::Task<> task = waitForPage(navigator.get(), route, &done);
        // Once the page is in place and its transition has ended, the push still waits.
        QQuickItem *stack = nullptr;
        for (QQuickItem *item : view->rootObject()->findChildren<QQuickItem *>())
            if (item->inherits("QQuickStackView"))
                stack = item;
        QVERIFY(stack);
        QTRY_COMPARE(stack->property("depth").toInt(), 2);
        QTRY_COMPARE(stack->property("busy").toBool(), false);
        test::flushEvents();
        QVERIFY(!done);
        navigator->popUntilFirst();
        QVERIFY(test::waitUntil([&] { return done; }, 3000));
        test::run(std::move(task));
    }

    void dialogsAnswerAndCanBeDismissed()
    {
        DialogRoute route;
        route.component = QStringLiteral("ExitConfirmationDialog.qml");
        route.barrierDismissible = true;
        auto dialog = navigator->showDialog(route);
        QVERIFY(dialog->isOpen());
        dialog->close(true);
        QCOMPARE(test::run(dialog->result()), QVariant(true));
        auto second = navigator->showDialog(route);
        second->close();
        QVERIFY(!test::run(second->result()).isValid());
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

    void aRootWithoutTheNavigatorPropertyIsRefused()
    {
        QQuickItem plain;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, QmlNavigator{&plain});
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
