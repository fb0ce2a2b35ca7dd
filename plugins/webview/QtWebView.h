#pragma once

#include "platform/WebViewController.h"

#include <QHash>
#include <QPointer>
#include <QQmlWebChannel>
#include <QQuickItem>
#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>

#include <optional>
#include <utility>

class QWebEngineLoadingInfo;
class QWebEngineNavigationRequest;

namespace brimble {

// Confines file:// reads to the folders granted to live web views: a request for a
// local file passes only when its real path (links resolved) lies inside a granted
// folder. Every other scheme passes. Qt calls it on the UI thread.
class FileAccessPolicy final : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    // One grant per owner; an empty folder revokes it.
    void grant(const void *owner, const QString &folder);
    void revoke(const void *owner) { _roots.remove(owner); }
    bool grants(const void *owner) const { return _roots.contains(owner); }
    bool allows(const QUrl &url) const;

private:
    QHash<const void *, QString> _roots; // canonical folder paths
};

// The web view controller on Qt WebEngine, wrapping a QML WebEngineView item through
// its properties and invokables.
class QtWebViewController final : public WebViewController {
    Q_OBJECT
public:
    QtWebViewController(QQuickItem *view, QQuickWebEngineProfile *profile, FileAccessPolicy *policy);
    ~QtWebViewController() override;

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

    // Called by the page's channel bridge.
    void deliverChannelMessage(const QString &channel, const QString &message);

private slots:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void onNavigationRequested(QWebEngineNavigationRequest *request);

private:
    QObject *settings() const;
    // False for an address that a view confined to its granted folder can never show
    // (a file outside it or missing, a network address).
    bool canShow(const QUrl &url) const;
    void installChannelScripts();
    // Runs a wrapped script that yields ["ok", value] or ["error", text].
    QCoro::Task<QVariant> runWrapped(QString wrapped);

    QPointer<QQuickItem> _view;
    QPointer<FileAccessPolicy> _policy;
    QPointer<QQmlWebChannel> _channel;
    QObject *_bridge = nullptr;
    QHash<QString, std::function<void(const QString &)>> _channels;
    QStringList _channelNames;
    NavigationDelegate _delegate;

    // Qt WebEngine reports a load as started before its navigation has been decided,
    // so a refused one would look like a page change. A start is reported once its
    // navigation has been allowed; a refused navigation reports nothing.
    void decideNavigation(const QUrl &url, bool allowed);
    void reportStarted(const QUrl &url);
    std::optional<QUrl> _undecidedStart;                 // started, navigation not yet decided
    std::optional<std::pair<QUrl, bool>> _earlyDecision; // decided before its load started
    std::optional<QUrl> _refusedLoad;                    // its end is not reported either
    std::optional<QUrl> _reportedStart;                  // reported, not yet finished
};

// Creates controllers for WebEngineView items. All of them share one persistent
// profile (created on first use, when Qt WebEngine is needed) with the file policy.
class QtWebViewControllerFactory final : public WebViewControllerFactory {
public:
    ~QtWebViewControllerFactory() override;
    std::unique_ptr<WebViewController> create(QObject *webView) override;
    FileAccessPolicy *policy() const { return _policy; }
    QQuickWebEngineProfile *profile() const { return _profile; }

private:
    QPointer<QQuickWebEngineProfile> _profile;
    QPointer<FileAccessPolicy> _policy;
};

// Registers the Qt WebEngine web view in PlatformServices.
void registerWebViewPlugin();

} // namespace brimble
