#include "WebViewLoader.h"

#include "base/AppConfig.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/WebViewController.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace brimble {

namespace {
class LazyWebViewControllerFactory final : public WebViewControllerFactory {
public:
    std::unique_ptr<WebViewController> create(QObject *webView) override
    {
        // A load that throws leaves _factory empty, so the next create call tries again.
        if (!_factory)
            _factory = load();
        return _factory->create(webView);
    }

private:
    static std::unique_ptr<WebViewControllerFactory> load()
    {
        using Entry = WebViewControllerFactory *(*)();
        QLibrary library(QDir(appPrivateLibraryDirectory()).filePath(QStringLiteral("BrimbleWebView")));
        // The library stays loaded for the rest of the run.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        auto entry = reinterpret_cast<Entry>(library.resolve("brimble_create_web_view_factory"));
        if (!entry)
            throw MissingPluginException(
                QStringLiteral("The web view library could not be loaded: %1").arg(library.errorString()));
        // The entry returns a factory made with new; ownership passes to the caller here.
        return std::unique_ptr<WebViewControllerFactory>(entry());
    }

    std::unique_ptr<WebViewControllerFactory> _factory;
};
} // namespace

void registerLazyWebViewPlugin()
{
    PlatformServices::instance().set<WebViewControllerFactory>(
        std::make_shared<LazyWebViewControllerFactory>());
}

} // namespace brimble
