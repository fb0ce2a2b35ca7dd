#pragma once

// A real Qt WebEngine view in a window, driven through the plugin's controller.

#include "TestSupport.h"
#include "webview/QtWebView.h"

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
    std::unique_ptr<WebViewController> controller;
    QStringList started;
    QStringList finished;

    WebHarness(QtWebViewControllerFactory &factory, QSize size)
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtWebEngine\n"
                          "WebEngineView {\n"
                          "  property var consoleLines: []\n"
                          "  onJavaScriptConsoleMessage: (level, message) => consoleLines = "
                          "consoleLines.concat([message])\n"
                          "}\n",
                          QUrl());
        view.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!view)
            qFatal("WebEngineView: %s", qPrintable(component.errorString()));
        window = std::make_unique<QQuickWindow>();
        window->resize(size);
        view->setParentItem(window->contentItem());
        view->setSize(size);
        window->show();
        controller = factory.create(view.get());
        controller->setJavaScriptMode(JavaScriptMode::Unrestricted);
        followPages({});
    }

    ~WebHarness()
    {
        controller.reset();
        view.reset();
        window.reset();
    }

    // Installs the delegate (keeping the started/finished record).
    void followPages(NavigationDelegate delegate)
    {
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
        return waitUntil([&] { return finished.size() >= count; }, 20000);
    }

    QVariant js(const QString &script) { return run(controller->runJavaScriptReturningResult(script)); }
    bool waitJs(const QString &condition, int timeoutMs = 15000)
    {
        return waitUntil([&] { return js(condition).toBool(); }, timeoutMs);
    }
    QStringList console() const { return view->property("consoleLines").toStringList(); }
    void setSetting(const char *name, const QVariant &value)
    {
        view->property("settings").value<QObject *>()->setProperty(name, value);
    }
};

} // namespace brimble::test
