/*
 * Loads the update notice's QML into a real window, over a stage that imitates a screen with its
 * scrim, and checks its layout, clicks, keys and answer. show() builds the window, the stage, the
 * dialog handle and the sheet, in that order; the sheet gets the handle as a property and reports
 * its answer through it. The last test needs no window and creates a single button in an engine of
 * its own.
 */
#include "platform/Navigator.h"
#include "shell/QmlModule.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace brimble;

// Registers the app's QML module; calling it also keeps the app library linked in.
void qml_register_types_Brimble();

namespace {
const QUrl kSheetUrl(QStringLiteral("qrc:/qt/qml/Brimble/AppUpdateNoticeSheet.qml"));
const QUrl kButtonUrl(QStringLiteral("qrc:/qt/qml/Brimble/GradientActionButton.qml"));

// A stand-in for the screen under the notice: a coloured background, the scrim and
// the layer the dialog goes into.
const QByteArray kStage = R"(
import QtQuick
Rectangle {
    property int scrimTaps: 0
    gradient: Gradient {
        GradientStop { position: 0; color: "#8FD3F4" }
        GradientStop { position: 1; color: "#84FAB0" }
    }
    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.45
        MouseArea { anchors.fill: parent; onClicked: scrimTaps++ }
    }
    Item { objectName: "layer"; anchors.fill: parent }
}
)";

// The centre in scene coordinates, which mouseClick() needs; an item's own x and y are relative to
// its parent.
QPoint centreOf(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}
} // namespace

class TestUpdateSheet : public QObject {
    Q_OBJECT

    std::unique_ptr<QQuickView> view;
    // The sheet holds only a plain pointer to this handle, so it has to outlive the view.
    std::unique_ptr<DialogHandle> dialog;
    // Not owned here: the sheet is a child of the stage's layer and goes with the view.
    QQuickItem *sheet = nullptr;

    // A failed QVERIFY in here returns only from show(), not from the test that called it. Callers
    // therefore check sheet again before using it.
    void show(QSize size)
    {
        view = std::make_unique<QQuickView>();
        brimble::useAppQmlModule(*view->engine());
        // Makes the stage follow the window's size, and with it the layer that the sheet is laid
        // out in.
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        view->setColor(Qt::white);
        QQmlComponent stage(view->engine());
        stage.setData(kStage, QUrl(QStringLiteral("stage.qml")));
        view->setContent(QUrl(QStringLiteral("stage.qml")), &stage, stage.create());
        QQuickItem *layer = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("layer"));
        QVERIFY(layer);

        dialog = std::make_unique<DialogHandle>();
        QQmlComponent component(view->engine(), kSheetUrl);
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // Creation is split in two so that the dialog and the parent are in place before
        // completeCreate() evaluates bindings and runs the completion handlers.
        QObject *created = component.beginCreate(view->engine()->rootContext());
        QVERIFY(created);
        component.setInitialProperties(created,
                                       {{QStringLiteral("dialog"), QVariant::fromValue(dialog.get())}});
        sheet = qobject_cast<QQuickItem *>(created);
        QVERIFY(sheet);
        // Qt Quick keeps two trees: setParent() settles ownership, setParentItem() settles where
        // the sheet is drawn and gets its input.
        sheet->setParent(layer);
        sheet->setParentItem(layer);
        component.completeCreate();

        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }

    QQuickItem *card() const { return sheet->property("card").value<QQuickItem *>(); }

    // Does nothing unless BRIMBLE_SCREENSHOT_DIR is set. If the folder can't be made, the failing
    // save() reports it.
    void saveScreenshot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("BRIMBLE_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        QVERIFY(view->grabWindow().save(dir + u'/' + name));
    }

private slots:
    void initTestCase()
    {
        qml_register_types_Brimble();
        // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // Any QML warning (a missing module, a bad binding) fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    }

    void cleanup()
    {
        // The view goes before the dialog because the sheet inside it still points to the handle.
        sheet = nullptr;
        view.reset();
        dialog.reset();
    }

    void theNoticeOnALandscapeScreen()
    {
        show(QSize(1280, 720));
        QVERIFY(sheet);
        QQuickItem *frame = card();
        QVERIFY(frame);
        QCOMPARE(frame->width(), 430.0);
        QVERIFY(frame->height() <= 0.92 * 720);
        // Centred: (1280 - 430) / 2 leaves 425 on each side. The height limit above is 0.92 * 720
        // = 662.4, and the content fits without scrolling.
        QCOMPARE(frame->x(), (1280 - 430) / 2.0);
        QCOMPARE(frame->property("radius").toDouble(), 18.0);
        QVERIFY(!sheet->property("scrollable").toBool());
        saveScreenshot(QStringLiteral("update-notice-1280x720.png"));

        // The card keeps its taps; outside it they reach the scrim.
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, frame->mapToScene(QPointF(20, 20)).toPoint());
        QCOMPARE(view->rootObject()->property("scrimTaps").toInt(), 0);
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(30, 30));
        QCOMPARE(view->rootObject()->property("scrimTaps").toInt(), 1);
        // The point (30, 30) lies well left of the card's edge at 425. The tap reaches the scrim,
        // but the sheet does not close itself for it.
        QVERIFY(dialog->isOpen());

        // OK closes the notice with the answer true.
        QQuickItem *ok = sheet->findChild<QQuickItem *>(QStringLiteral("okButton"));
        QVERIFY(ok);
        QCOMPARE(ok->height(), 44.0);
        // Full opacity marks a button with an action; one without is drawn at 0.65.
        QCOMPARE(ok->opacity(), 1.0);
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centreOf(ok));
        QVERIFY(!dialog->isOpen());
        QCOMPARE(dialog->answer(), QVariant(true));
    }

    void enterClosesTheNotice()
    {
        show(QSize(1280, 720));
        QVERIFY(sheet);
        view->requestActivate();
        // Key events go to the active window, so the key press must wait for activation.
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QTest::keyClick(view.get(), Qt::Key_Return);
        QVERIFY(!dialog->isOpen());
        QCOMPARE(dialog->answer(), QVariant(true));
    }

    void aSmallWindowScrollsTheContent()
    {
        show(QSize(320, 300));
        QVERIFY(sheet);
        QQuickItem *frame = card();
        // The card no longer fits at 430 and shrinks to 40 less than the window both ways: 320 -
        // 40 = 280 and 300 - 40 = 260. That height is below 0.92 * 300 = 276, and the content has
        // to scroll.
        QCOMPARE(frame->width(), 280.0);
        QCOMPARE(frame->height(), 260.0);
        QVERIFY(sheet->property("scrollable").toBool());
        saveScreenshot(QStringLiteral("update-notice-320x300.png"));
    }

    void aButtonWithoutAnActionIsFadedAndInert()
    {
        QQmlEngine engine;
        brimble::useAppQmlModule(engine);
        QQmlComponent component(&engine, kButtonUrl);
        // Only the label and the colours are set, so the button has no action. The engine is
        // declared earlier and thus outlives it.
        std::unique_ptr<QObject> button(component.createWithInitialProperties(
            {{QStringLiteral("label"), QStringLiteral("OK")},
             {QStringLiteral("colors"),
              QVariantList{QStringLiteral("#48B5F4"), QStringLiteral("#08D9D6")}}}));
        QVERIFY2(button, qPrintable(component.errorString()));
        QCOMPARE(button->property("opacity").toDouble(), 0.65);
        QVERIFY(!button->property("hasAction").toBool());
        // Calls the activation directly, as there is no window to click in.
        QMetaObject::invokeMethod(button.get(), "activate");
    }
};

QTEST_MAIN(TestUpdateSheet)
#include "tst_update_sheet.moc"
