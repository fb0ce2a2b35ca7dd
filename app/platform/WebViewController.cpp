#include "WebViewController.h"

#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

namespace brimble {

namespace {
// Stands in for a missing web view service: set-up does nothing, loads and scripts
// fail as a missing plugin would.
class MissingWebViewController final : public WebViewController {
public:
    void setJavaScriptMode(JavaScriptMode) override {}
    void setBackgroundColor(const QColor &) override {}
    void addJavaScriptChannel(const QString &, std::function<void(const QString &)>) override {}
    void setNavigationDelegate(NavigationDelegate) override {}
    QCoro::Task<> loadFile(QString, QString) override
    {
        fail();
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
    [[noreturn]] static void fail() { throw MissingPluginException(QStringLiteral("No web view service")); }
};
} // namespace

std::unique_ptr<WebViewController> createWebViewController(QObject *webView)
{
    if (auto *factory = PlatformServices::instance().find<WebViewControllerFactory>())
        return factory->create(webView);
    return std::make_unique<MissingWebViewController>();
}

} // namespace brimble
