/*
 * Builds a QML web view from inline source, shows it in a window and lets a test steer it through
 * the C++ controller found among its children. Page events pass through wrappers that record the
 * address and then call the test's own callbacks. The waiting helpers spin the event loop until
 * that record or a script's result satisfies them. A failed set-up ends the whole program through
 * qFatal().
 */
#pragma once

// The app's page web view (Brimble.WebView's PageWebEngineView) on the real Qt
// WebEngine in a window, driven through its controller.

#include "TestSupport.h"
#include "shell/QmlModule.h"
#include "webview/QtWebView.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace brimble::test {

struct WebHarness {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> view;
    QPointer<WebViewController> controller; // lives with the view
    QStringList started;
    QStringList finished;

    // gestureNeeded: whether sound needs a user gesture (as in the app) or not.
    explicit WebHarness(QSize size, bool gestureNeeded = true)
    {
        useAppQmlModule(engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Brimble.WebView\n"
                          "PageWebEngineView {\n"
                          "  required property bool gestureNeeded\n"
                          "  settings.playbackRequiresUserGesture: gestureNeeded\n"
                          "  property var consoleLines: []\n"
                          "  onJavaScriptConsoleMessage: (level, message) => consoleLines = "
                          "consoleLines.concat([message])\n"
                          "}\n",
                          QUrl());
        view.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{QStringLiteral("gestureNeeded"), gestureNeeded}})));
        if (!view)
            qFatal("WebEngineView: %s", qPrintable(component.errorString()));
        window = std::make_unique<QQuickWindow>();
        window->resize(size);
        view->setParentItem(window->contentItem());
        view->setSize(size);
        window->show();
        controller = view->findChild<QtWebViewController *>();
        if (!controller)
            qFatal("PageWebEngineView has no controller");
        controller->setJavaScriptMode(JavaScriptMode::Unrestricted);
        // An empty delegate starts the record before a test installs callbacks of its own.
        followPages({});
    }

    ~WebHarness()
    {
        // The view goes while its window still exists. setParentItem() only placed it in the
        // scene, so the unique_ptr still owns it. The engine, declared first, is destroyed last.
        view.reset();
        window.reset();
    }

    // Installs the delegate (keeping the started/finished record).
    void followPages(NavigationDelegate delegate)
    {
        // Copied out first, because the wrappers below replace these members of the delegate.
        auto onStarted = delegate.onPageStarted;
        auto onFinished = delegate.onPageFinished;
        delegate.onPageStarted = [this, onStarted](const QString &url) {
            started << url;
            if (onStarted)
                onStarted(url);
        };
        delegate.onPageFinished = [this, onFinished](const QString &url) {
            finished << url;
            if (onFinished)
                onFinished(url);
        };
        controller->setNavigationDelegate(std::move(delegate));
    }

    bool waitFinished(int count = 1)
    {
        // Counts the whole record: once one page has finished, waiting for a second load takes a
        // count of 2.
        return waitUntil([&] { return finished.size() >= count; }, 20000);
    }

    QVariant js(const QString &script) { return run(controller->runJavaScriptReturningResult(script)); }
    bool waitJs(const QString &condition, int timeoutMs = 15000)
    {
        // Each poll runs the script on a nested loop with run()'s own limit, so timeoutMs bounds
        // the polling and not a single hanging script.
        return waitUntil([&] { return js(condition).toBool(); }, timeoutMs);
    }
    QStringList console() const { return view->property("consoleLines").toStringList(); }
};

} // namespace brimble::test
