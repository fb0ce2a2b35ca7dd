/*
 * Guards the web view's one-way life: create() succeeds once, and close() does its work once and
 * only after create(). Lifecycle events are forwarded from creation until closing.
 */
#include "PageWebView.h"

#include "platform/PlatformServices.h"
#include "shell/Fullscreen.h"

namespace brimble {

bool PageWebView::setView(QObject *view)
{
    if (view == _view)
        return false;
    _view = view;
    return true;
}

bool PageWebView::create(QObject *page, std::function<void(AppLifecycleState)> onLifecycle)
{
    Q_ASSERT(!_created); // the web view is assigned exactly once
    if (_created)
        return false;
    _created = true;
    // Without a SystemUi the subscription stays empty and close() has nothing to disconnect.
    if (auto *systemUi = PlatformServices::instance().find<SystemUi>())
        _lifecycleSubscription =
            QObject::connect(systemUi, &SystemUi::lifecycleStateChanged, page, std::move(onLifecycle));
    _restoreFullscreenSoon();

    controller()->setJavaScriptMode(JavaScriptMode::Unrestricted);
    return true;
}

bool PageWebView::close(const std::function<void()> &silence)
{
    if (!_created || _closed)
        return false;
    // Set before silence() runs, so the callback sees the view as closed.
    _closed = true;
    QObject::disconnect(_lifecycleSubscription);
    silence();
    _restoreFullscreenSoon();
    return true;
}

} // namespace brimble
