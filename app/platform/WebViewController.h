#pragma once

#include <QColor>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace brimble {

enum class JavaScriptMode { Disabled, Unrestricted };
enum class NavigationDecision { Navigate, Prevent };

struct NavigationRequest {
    QString url;
    bool isMainFrame = true;
};

// The callbacks of one web view. Page events carry the URL as the engine reports it
// (encoded text); only the main frame reports page events.
struct NavigationDelegate {
    std::function<NavigationDecision(const NavigationRequest &)> onNavigationRequest;
    std::function<void(const QString &url)> onPageStarted;
    std::function<void(const QString &url)> onPageFinished;
};

// One embedded web view, as the pages drive it. Set-up calls take effect at once and in the order they are
// made; loads complete once the load has been issued (not when the page has loaded).
// Failures are PlatformException.
class WebViewController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WebViewController() override = default;

    virtual void setJavaScriptMode(JavaScriptMode mode) = 0;
    virtual void setBackgroundColor(const QColor &color) = 0;
    // A global object `name` with a `postMessage(value)` method in every document and
    // every frame from the document's start; the handler gets String(value).
    virtual void addJavaScriptChannel(const QString &name,
                                      std::function<void(const QString &)> onMessage) = 0;
    virtual void setNavigationDelegate(NavigationDelegate delegate) = 0;

    // Loads a local file; the page may read files inside readAccessPath and nothing
    // else on disk.
    virtual QCoro::Task<> loadFile(QString path, QString readAccessPath) = 0;
    virtual QCoro::Task<> loadRequest(QUrl url) = 0;
    // Loads an HTML text as a document at baseUrl; it may read files inside
    // readAccessPath (none when empty) and nothing else on disk.
    virtual QCoro::Task<> loadHtmlString(QString html, QUrl baseUrl, QString readAccessPath = {}) = 0;
    virtual QCoro::Task<std::optional<QUrl>> currentUrl() = 0;
    // Runs a script in the main frame of the page shown. Throws PlatformException when
    // the script raised an error.
    virtual QCoro::Task<> runJavaScript(QString script) = 0;
    // The same, completing with the script's value (JSON-like values only).
    virtual QCoro::Task<QVariant> runJavaScriptReturningResult(QString script) = 0;

    // Readies the view for another page once its page has gone: forgets the page's
    // channels, navigation delegate and file access and fails its pending scripts. The
    // document stays (its media silenced by its page), so that the next page's load
    // finds its page process running; until that load, the document may not navigate
    // and no page event is reported.
    virtual void park() {}
};

// The controller of a page's web view: the page's view hands it over (in the app, the
// WebViewBridge of Brimble.WebView's PageWebEngineView). For anything that is not a
// controller (no view, a view gone), a shared stand-in whose set-up does nothing and
// whose loads and scripts fail with PlatformException "WebViewGone".
WebViewController *webViewControllerOf(QObject *view);

} // namespace brimble
