#pragma once

#include "platform/WebViewController.h"

#include <QHash>
#include <QJSValue>
#include <QPointer>
#include <QQmlWebChannel>
#include <QQuickWebEngineProfile>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestInterceptor>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <utility>

namespace brimble {

struct ScriptCall;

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

// The persistent profile every page's web view shares, with the file access policy.
// Created on first use: only when the first page opens.
QQuickWebEngineProfile *pageProfile();
FileAccessPolicy *pageFileAccessPolicy();

// The typed side of a page's web view (PageWebEngineView.qml). The view configures
// WebEngineView from its properties, performs the loads and script runs it asks for
// (the signals), and reports the engine's loading, navigation and console events to
// it (the invokables). It owns the web channel and the page bridge object on it, and
// applies the navigation rules. It lives as long as its view.
// Not final: QML instantiates it through a class of its own.
class QtWebViewController : public WebViewController {
    Q_OBJECT
    QML_NAMED_ELEMENT(WebViewBridge)
    Q_PROPERTY(QQuickWebEngineProfile *profile READ profile CONSTANT)
    Q_PROPERTY(bool javaScriptEnabled READ javaScriptEnabled NOTIFY javaScriptEnabledChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(QQmlWebChannel *channel READ channel NOTIFY channelChanged)
    // The script world the channel's page side runs in, apart from the page's own scripts.
    Q_PROPERTY(int channelWorld READ channelWorld CONSTANT)
    Q_PROPERTY(int userScriptCount READ userScriptCount NOTIFY userScriptsChanged)
    // The address the view shows (bound to WebEngineView.url).
    Q_PROPERTY(QUrl viewUrl READ viewUrl WRITE setViewUrl NOTIFY viewUrlChanged)

public:
    explicit QtWebViewController(QObject *parent = nullptr);
    ~QtWebViewController() override;

    // The world that holds the channel transport; page scripts live in the main world
    // and cannot reach it.
    static constexpr quint32 kBridgeWorld = QWebEngineScript::ApplicationWorld;

    QQuickWebEngineProfile *profile() const { return pageProfile(); }
    bool javaScriptEnabled() const { return _javaScriptEnabled; }
    QColor backgroundColor() const { return _backgroundColor; }
    QQmlWebChannel *channel() const { return _channel; }
    static int channelWorld() { return QWebEngineScript::ApplicationWorld; }
    int userScriptCount() const { return int(_userScripts.size()); }
    Q_INVOKABLE QWebEngineScript userScript(int index) const { return _userScripts.value(index); }
    QUrl viewUrl() const { return _viewUrl; }
    void setViewUrl(const QUrl &url);

    // WebViewController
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
    void park() override;

    // The engine's events, reported by the view.
    Q_INVOKABLE void handleLoadingChanged(const QWebEngineLoadingInfo &info);
    Q_INVOKABLE void handleNavigationRequest(QWebEngineNavigationRequest *request);
    // level is a WebEngineView.JavaScriptConsoleMessageLevel.
    Q_INVOKABLE void logConsoleMessage(int level, const QString &message, int line, const QString &source);
    // The result of the script run `id` (see scriptRunRequested).
    Q_INVOKABLE void completeScript(int id, const QJSValue &result);

    // Called by the page bridge object on the web channel.
    void deliverChannelMessage(const QString &channel, const QString &message);
    void reportPainted();

signals:
    void javaScriptEnabledChanged();
    void backgroundColorChanged();
    void channelChanged();
    void userScriptsChanged();
    void viewUrlChanged();
    // What the view does for the controller.
    void loadRequested(const QUrl &url);
    void htmlLoadRequested(const QString &html, const QUrl &baseUrl);
    void scriptRunRequested(const QString &script, int id);
    // A page with the channel has put its first frame on the screen (reported by the
    // page itself once its second animation frame is due, after it has loaded). Once
    // per document.
    void pagePainted();

private:
    // False for an address that a view confined to its granted folder can never show
    // (a file outside it or missing, a network address).
    bool canShow(const QUrl &url) const;
    void installChannelScripts();
    // The pending script runs fail, on the next turn.
    void failPendingScripts();
    // Runs a wrapped script that yields ["ok", value] or ["error", text].
    QCoro::Task<QVariant> runWrapped(QString wrapped);

    bool _javaScriptEnabled = true;
    QColor _backgroundColor = Qt::white;
    QPointer<QQmlWebChannel> _channel;
    QList<QWebEngineScript> _userScripts;
    QUrl _viewUrl;
    QHash<QString, std::function<void(const QString &)>> _channels;
    QStringList _channelNames;
    NavigationDelegate _delegate;
    // The script runs waiting for their results; failed when the view goes.
    QHash<int, std::shared_ptr<ScriptCall>> _pendingScripts;
    int _lastScriptId = 0;
    // Parked (see park()): the engine's events are not reported and navigations are
    // refused until the next load.
    bool _parked = false;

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

} // namespace brimble
