#pragma once

#include "platform/WebViewController.h"

#include <QMap>
#include <QPointer>
#include <QStringList>

#include <vector>

namespace brimble::test {

// Records every call as one line ("setJavaScriptMode unrestricted", "addJavaScriptChannel
// SpeakWordChannel", "loadFile <path> <readAccess>", "loadRequest <url>", "loadHtmlString
// <baseUrl>" with " <readAccess>" when one is given, "runJavaScript", ...); the scripts
// themselves go to `scripts`. A test fires page events and channel messages itself.
// A page takes it as its view's controller (setWebView).
class FakeWebViewController final : public WebViewController {
    Q_OBJECT
public:
    using WebViewController::WebViewController;

    void setJavaScriptMode(JavaScriptMode mode) override;
    void setBackgroundColor(const QColor &color) override;
    void addJavaScriptChannel(const QString &name, std::function<void(const QString &)> onMessage) override;
    void setNavigationDelegate(NavigationDelegate delegate) override;
    QCoro::Task<> loadFile(QString path, QString readAccessPath) override;
    QCoro::Task<> loadRequest(QUrl url) override;
    QCoro::Task<> loadHtmlString(QString html, QUrl baseUrl, QString readAccessPath) override;
    QCoro::Task<std::optional<QUrl>> currentUrl() override;
    QCoro::Task<> runJavaScript(QString script) override;
    QCoro::Task<QVariant> runJavaScriptReturningResult(QString script) override;

    // Page events as the engine would report them; startPage/finishPage also set the
    // current URL.
    void startPage(const QString &url);
    void finishPage(const QString &url);
    void loadPage(const QString &url)
    {
        startPage(url);
        finishPage(url);
    }
    NavigationDecision requestNavigation(const QString &url, bool isMainFrame = true);
    // A page script posting to a channel.
    void postMessage(const QString &channel, const QString &text);

    QStringList calls;
    QStringList scripts;
    // Every script run by any controller of the factory, kept after the controllers go.
    std::shared_ptr<QStringList> scriptLog = std::make_shared<QStringList>();
    QStringList channelNames;
    QMap<QString, std::function<void(const QString &)>> channels;
    NavigationDelegate delegate;
    std::optional<QUrl> url;
    QString html;
    QUrl htmlBaseUrl;
    QColor backgroundColor;
    bool scriptsFail = false; // every script raises an error (PlatformException)
};

// Stands in for the web views of the pages a test opens: gives each page a
// FakeWebViewController that lives with the page, as a view's controller lives with
// the page's view, and keeps pointers to them.
class FakeWebViews {
public:
    // Hands a new controller to the page (before its create()).
    template <typename Page> FakeWebViewController *attach(Page &page)
    {
        auto *controller = make(&page);
        page.setWebView(controller);
        return controller;
    }
    std::vector<QPointer<FakeWebViewController>> controllers;
    std::shared_ptr<QStringList> scriptLog = std::make_shared<QStringList>();
    FakeWebViewController *last() const { return controllers.empty() ? nullptr : controllers.back().data(); }

private:
    FakeWebViewController *make(QObject *owner);
};

} // namespace brimble::test
