// When the content page runs its own scripts in the page shown.
#include "FlashcardsWebViewPage.h"

#include "PagePaths.h"
#include "PageScripts.h"
#include "platform/PlatformErrors.h"

namespace brimble {

QCoro::Task<> FlashcardsWebViewPage::_applyLearningTabletLayout(QString url)
{
    if (!_normalizedPagePath(url).contains(QLatin1String("/learning/")))
        co_return;
    try {
        co_await _webView.controller()->runJavaScript(learningLayoutScript());
    } catch (const PlatformException &) {
        // The page keeps its own layout.
    }
}

QCoro::Task<> FlashcardsWebViewPage::_autoplayVideos()
{
    try {
        co_await _webView.controller()->runJavaScript(autoplayScript());
    } catch (const PlatformException &) {
    }
}

// Also runs while the page closes: nothing of the page is touched after the wait.
QCoro::Task<> FlashcardsWebViewPage::_muteAndPauseWebMedia()
{
    try {
        co_await _webView.controller()->runJavaScript(muteScript());
    } catch (const PlatformException &) {
    }
}

} // namespace brimble
