#pragma once

#include "platform/SystemUi.h"
#include "platform/WebViewController.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace brimble {

// What the content page and the video page do alike with their web view: the
// view's controller that their QML hands over, the one create() once it is complete,
// the app's lifecycle followed while the page is shown, and the full screen restored
// when it opens and when it closes.
class PageWebView {
public:
    QObject *view() const { return _view; }
    // False when `view` is the one already held.
    bool setView(QObject *view);

    bool isCreated() const { return _created; }
    bool isClosed() const { return _closed; }

    // The view's controller; while there is none (none handed over, or the view has
    // gone), a stand-in whose loads and scripts fail (see webViewControllerOf).
    WebViewController *controller() const { return webViewControllerOf(_view); }

    // The page's create(), at most once: follows the lifecycle with `onLifecycle`
    // (called on `page`), restores full screen and turns JavaScript on. False when the
    // page was created before.
    bool create(QObject *page, std::function<void(AppLifecycleState)> onLifecycle);

    // The page's close(), once and only after create(): stops following the lifecycle,
    // runs `silence` (the page's own clean-up) and restores full screen. False when
    // there was nothing to close.
    bool close(const std::function<void()> &silence);

private:
    QPointer<QObject> _view;
    bool _created = false;
    bool _closed = false;
    QMetaObject::Connection _lifecycleSubscription;
};

} // namespace brimble
