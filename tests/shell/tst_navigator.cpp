#include "TestSupport.h"
#include "platform/Screens.h"
#include "shell/QmlModule.h"
#include "shell/QmlNavigator.h"

#include <QDirIterator>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;

// Pages of the stack test note here when they are told they leave.
class RemovalLog : public QObject {
    Q_OBJECT
public:
    QStringList names;
    Q_INVOKABLE void push(const QString &name) { names << name; }
};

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
            if (item->objectName() == QLatin1String("routeStack"))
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

    // The stack under MyApp: only the top page stays visible, pages are told when they
    // leave (still whole) and are destroyed after their way out.
    void theStackShowsItsTopPageAndTellsPagesTheyLeave()
    {
        QTemporaryDir dir;
        const QString pageFile = dir.filePath(QStringLiteral("Page.qml"));
        QFile file(pageFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "import QtQuick\n"
            "Item {\n"
            "  property string name\n"
            "  property var log\n"
            "  Item { id: part }\n"
            "  function removedFromStack() { log.push(name + (part.parent === this ? ' whole' : '')) }\n"
            "}\n");
        file.close();
        QQuickItem *stack = nullptr;
        for (QQuickItem *item : view->rootObject()->findChildren<QQuickItem *>())
            if (item->objectName() == QLatin1String("routeStack"))
                stack = item;
        QVERIFY(stack);
        QMetaObject::invokeMethod(stack, "clear");
        stack->setProperty("forwardMs", 20);
        stack->setProperty("reverseMs", 20);
        RemovalLog log;
        auto open = [&](const char *method, const QString &name, bool immediate = false) {
            QVariant page;
            const QVariantMap properties{{QStringLiteral("name"), name},
                                         {QStringLiteral("log"), QVariant::fromValue<QObject *>(&log)}};
            const QUrl url = QUrl::fromLocalFile(pageFile);
            if (qstrcmp(method, "push") == 0)
                QMetaObject::invokeMethod(stack, "push", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, url),
                                          Q_ARG(QVariant, properties), Q_ARG(QVariant, immediate));
            else
                QMetaObject::invokeMethod(stack, "replace", Q_RETURN_ARG(QVariant, page),
                                          Q_ARG(QVariant, url), Q_ARG(QVariant, properties));
            return QPointer<QQuickItem>(qobject_cast<QQuickItem *>(page.value<QObject *>()));
        };
        auto removed = [&] { return log.names; };
        auto settled = [&] { return !stack->property("busy").toBool(); };

        const QPointer<QQuickItem> a = open("push", QStringLiteral("a"), true);
        QVERIFY(a && a->isVisible());
        const QPointer<QQuickItem> b = open("push", QStringLiteral("b"));
        QVERIFY(b && a->isVisible() && b->isVisible());
        QTRY_VERIFY(settled());
        QVERIFY(!a->isVisible() && b->isVisible());
        QCOMPARE(b->size(), stack->size());

        const QPointer<QQuickItem> c = open("push", QStringLiteral("c"));
        QTRY_VERIFY(settled());
        QMetaObject::invokeMethod(stack, "popToFirst");
        // The page in between goes at once, the top one after its way out.
        QCOMPARE(removed(), QStringList{QStringLiteral("b whole")});
        QVERIFY(a->isVisible() && c);
        QTRY_VERIFY(!c);
        QCOMPARE(removed(), (QStringList{QStringLiteral("b whole"), QStringLiteral("c whole")}));
        QTRY_VERIFY(!b);
        QCOMPARE(stack->property("depth").toInt(), 1);
        QVERIFY(a->isVisible());

        // A replace keeps the old page underneath until the new one has faded in.
        const QPointer<QQuickItem> d = open("replace", QStringLiteral("d"));
        QVERIFY(a && d && a->isVisible());
        QTRY_VERIFY(!a);
        QCOMPARE(removed().last(), QStringLiteral("a whole"));
        QCOMPARE(stack->property("depth").toInt(), 1);
        QCOMPARE(stack->property("currentItem").value<QObject *>(), d.data());
        QVERIFY(d->isVisible());
        QCOMPARE(d->opacity(), 1.0);
        // The first page is never popped.
        QMetaObject::invokeMethod(stack, "pop");
        QCOMPARE(stack->property("depth").toInt(), 1);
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
