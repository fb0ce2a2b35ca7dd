/*
 * Gives callers a controller for whatever object they hold, so they need no null check. When the
 * object is no web view controller, they get a substitute whose loads and scripts fail with a
 * PlatformException.
 */
#include "WebViewController.h"

#include "platform/PlatformErrors.h"

namespace brimble {

namespace {
// Stands in for a web view that is not there (none handed over, or gone): set-up does
// nothing, loads and scripts fail.
class MissingWebViewController final : public WebViewController {
public:
    void setJavaScriptMode(JavaScriptMode) override {}
    void setBackgroundColor(const QColor &) override {}
    void addJavaScriptChannel(const QString &, std::function<void(const QString &)>) override {}
    void setNavigationDelegate(NavigationDelegate) override {}
    QCoro::Task<> loadFile(QString, QString) override
    {
        fail();
        // Never reached, but it makes this function a coroutine: the exception is kept in the task
        // and surfaces at the co_await, not at the call.
        co_return;
    }
    QCoro::Task<> loadRequest(QUrl) override
    {
        fail();
        co_return;
    }
    QCoro::Task<> loadHtmlString(QString, QUrl, QString) override
    {
        fail();
        co_return;
    }
    QCoro::Task<std::optional<QUrl>> currentUrl() override
    {
        fail();
        co_return std::nullopt;
    }
    QCoro::Task<> runJavaScript(QString) override
    {
        fail();
        co_return;
    }
    QCoro::Task<QVariant> runJavaScriptReturningResult(QString) override
    {
        fail();
        co_return QVariant();
    }

private:
    [[noreturn]] static void fail()
    {
        throw PlatformException(QStringLiteral("WebViewGone"), QStringLiteral("The page has no web view"));
    }
};
} // namespace

// A null view fails the cast as well and gets the substitute. That one object is stateless, shared
// by all callers and must not be deleted.
WebViewController *webViewControllerOf(QObject *view)
{
    if (auto *controller = qobject_cast<WebViewController *>(view))
        return controller;
    static MissingWebViewController missing;
    return &missing;
}

} // namespace brimble
