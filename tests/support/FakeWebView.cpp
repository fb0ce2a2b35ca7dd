/*
 * Plays the web engine's part in memory: commands from a page go into a call log, and the values a
 * test may inspect are kept beside it. Events run the other way, raised by the test through the
 * delegate and channel callbacks that the page registered, so registration has to come first.
 * Controllers made by one factory also share a script log, which outlives them.
 */
#include "FakeWebView.h"

#include "platform/PlatformErrors.h"

namespace brimble::test {

void FakeWebViewController::setJavaScriptMode(JavaScriptMode mode)
{
    calls << (mode == JavaScriptMode::Unrestricted ? QStringLiteral("setJavaScriptMode unrestricted")
                                                   : QStringLiteral("setJavaScriptMode disabled"));
}

void FakeWebViewController::setBackgroundColor(const QColor &color)
{
    calls << QStringLiteral("setBackgroundColor ") + color.name();
    backgroundColor = color;
}

void FakeWebViewController::addJavaScriptChannel(const QString &name,
                                                 std::function<void(const QString &)> onMessage)
{
    calls << QStringLiteral("addJavaScriptChannel ") + name;
    channelNames << name;
    channels.insert(name, std::move(onMessage));
}

void FakeWebViewController::setNavigationDelegate(NavigationDelegate d)
{
    calls << QStringLiteral("setNavigationDelegate");
    delegate = std::move(d);
}

QCoro::Task<> FakeWebViewController::loadFile(QString path, QString readAccessPath)
{
    calls << QStringLiteral("loadFile %1 %2").arg(path, readAccessPath);
    co_return;
}

QCoro::Task<> FakeWebViewController::loadRequest(QUrl requestUrl)
{
    calls << QStringLiteral("loadRequest ") + requestUrl.toString();
    co_return;
}

QCoro::Task<> FakeWebViewController::loadHtmlString(QString text, QUrl baseUrl, QString readAccessPath)
{
    // The line names the base URL but not the markup, which is kept in html.
    calls << (QStringLiteral("loadHtmlString ") + baseUrl.toString() +
              (readAccessPath.isEmpty() ? QString() : u' ' + readAccessPath));
    html = text;
    htmlBaseUrl = baseUrl;
    co_return;
}

QCoro::Task<std::optional<QUrl>> FakeWebViewController::currentUrl()
{
    calls << QStringLiteral("currentUrl");
    // A copy: QCoro 0.8 moves from an lvalue given to co_return.
    co_return std::optional<QUrl>(url);
}

QCoro::Task<> FakeWebViewController::runJavaScript(QString script)
{
    calls << QStringLiteral("runJavaScript");
    scripts << script;
    // Logged before the failure check, so a script that raises an error still appears in both
    // lists.
    scriptLog->append(script);
    if (scriptsFail)
        throw PlatformException(QStringLiteral("JavaScriptError"), QStringLiteral("script failed"));
    co_return;
}

QCoro::Task<QVariant> FakeWebViewController::runJavaScriptReturningResult(QString script)
{
    // Delegating means the call is logged as "runJavaScript" and fails under the same flag; a
    // successful call yields an invalid QVariant.
    co_await runJavaScript(script);
    co_return QVariant();
}

void FakeWebViewController::startPage(const QString &pageUrl)
{
    // Set before the callback, so a handler that asks for currentUrl() gets the new page.
    url = QUrl(pageUrl);
    if (delegate.onPageStarted)
        delegate.onPageStarted(pageUrl);
}

void FakeWebViewController::finishPage(const QString &pageUrl)
{
    url = QUrl(pageUrl);
    if (delegate.onPageFinished)
        delegate.onPageFinished(pageUrl);
}

NavigationDecision FakeWebViewController::requestNavigation(const QString &requestUrl, bool isMainFrame)
{
    // Called without a check, unlike the page events, so the navigation handler must already be
    // set.
    return delegate.onNavigationRequest(NavigationRequest{requestUrl, isMainFrame});
}

void FakeWebViewController::postMessage(const QString &channel, const QString &text)
{
    // An unregistered name yields an empty std::function, and calling that throws
    // std::bad_function_call.
    channels.value(channel)(text);
}

FakeWebViewController *FakeWebViews::make(QObject *owner)
{
    auto *controller = new FakeWebViewController(owner);
    controller->scriptLog = scriptLog;
    // The owner deletes the controller; the QPointer kept here then turns null instead of
    // dangling.
    controllers.emplace_back(controller);
    return controller;
}

} // namespace brimble::test
