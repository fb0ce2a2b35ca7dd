#include "AppViewController.h"

#include "Fullscreen.h"
#include "QmlModule.h"
#include "QmlNavigator.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "base/Async.h"
#include "base/Logging.h"
#include "notices/PushNotificationService.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"
#include "platform/SystemUi.h"
#include "viewer/VideoMedia.h"

#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>

namespace brimble {

namespace {
const QUrl kAppRootUrl(QStringLiteral("qrc:/qt/qml/Brimble/shell/MyApp.qml"));
const QUrl kSplashUrl(QStringLiteral("qrc:/qt/qml/Brimble/shell/SplashPage.qml"));

struct Preload {
    QPointer<QQmlComponent> root;
    QPointer<QQmlComponent> splash;
};

// Starts loading the app root and the splash, with the modules they import, on the
// engine's loader thread; once per view. Nothing is shown before step 5 of start-up.
Preload preloadAppRoot(QQuickView &view)
{
    const QString rootName = QStringLiteral("brimblePreloadRoot");
    const QString splashName = QStringLiteral("brimblePreloadSplash");
    if (auto *root = view.findChild<QQmlComponent *>(rootName, Qt::FindDirectChildrenOnly))
        return {root, view.findChild<QQmlComponent *>(splashName, Qt::FindDirectChildrenOnly)};
    useAppQmlModule(*view.engine());
    Preload preload;
    preload.root = new QQmlComponent(view.engine(), kAppRootUrl, QQmlComponent::Asynchronous, &view);
    preload.root->setObjectName(rootName);
    preload.splash = new QQmlComponent(view.engine(), kSplashUrl, QQmlComponent::Asynchronous, &view);
    preload.splash->setObjectName(splashName);
    return preload;
}

} // namespace

AppViewController::AppViewController(QQuickView *view, QObject *parent) : QObject(parent), _view(view)
{
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setColor(Qt::black);
    // The app root starts loading at once, while the host registers its plugins and
    // shows the window; start-up's step 5 then finds it loaded or nearly so.
    preloadAppRoot(*view);
    QTimer::singleShot(0, this, [this] { spawn(startApp(this)); });
}

QCoro::Task<> AppViewController::startApp(QPointer<AppViewController> self)
{
    // A named local: temporaries built inside a co_await expression are not safe with
    // every compiler.
    QPointer<QQuickView> view = self->_view;
    co_await main(view);
    if (self)
        emit self->started();
}

QCoro::Task<> main(QPointer<QQuickView> view)
{
    // 1. The UI runtime is bound to the platform once the view has an engine.
    if (!view)
        co_return;
    useAppQmlModule(*view->engine());
    view->engine()->setUiLanguage(QStringLiteral("en-US"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The app root loads while the next steps wait on the platform.
    const Preload preload = preloadAppRoot(*view);
    QPointer<QQmlComponent> preloadRoot = preload.root;
    QPointer<QQmlComponent> preloadSplash = preload.splash;

    // 2. Push notifications catch their own failures.
    co_await PushNotificationService::initialize();

    // 3. and 4.
    if (SystemUi *ui = PlatformServices::instance().find<SystemUi>())
        co_await ui->setPreferredOrientationsLandscape();
    co_await _enterFullscreen();

    // Videos and pictures are checked against the media index of the pack system's
    // manifest and played from its cache.
    setVideoMediaLibrary(&AssetPackManager::instance().media());
    // So do the push token's registration, the device's reports and the notice stream.
    PushNotificationService::followContentOrigin(AssetPackManager::instance());

    // 5. The app root, whose first screen is the splash.
    if (!view)
        co_return;
    view->setTitle(QString::fromLatin1(kAppTitle));
    auto navigator = std::make_shared<QmlNavigator>();
    PlatformServices::instance().set<Navigator>(navigator);
    view->setInitialProperties(navigator->rootProperties());
    view->setSource(kAppRootUrl);
    if (view->status() != QQuickView::Ready) {
        for (const auto &error : view->errors())
            qCCritical(lcApp).noquote() << error.toString();
        throw std::runtime_error("The app root could not be loaded");
    }
    PageRoute splash;
    splash.page = screens::kSplashPage;
    navigator->replace(std::move(splash));
    delete preloadRoot.data();
    delete preloadSplash.data();
}

} // namespace brimble
