/*
 * Runs the life of one content page around its web view. create() installs the bridges and
 * navigation callbacks and then loads the entry file; page starts and finishes drive the button
 * state, the narration and the injected scripts; closing stops what plays. The button tap is a
 * coroutine that can outlast the page, so it checks isShown() again after waiting for the current
 * URL. The normalized path of the latest page decides the button's label and what the back action
 * does.
 */
#include "FlashcardsWebViewPage.h"

#include "PagePaths.h"
#include "platform/PlatformServices.h"
#include "shell/Fullscreen.h"

#include <QDir>
#include <QFileInfo>

namespace brimble {

namespace {
// Expects a path from _normalizedPagePath(), since the endings are lower case and compared
// exactly: "/pack/songs/songs_mm.html" matches, while "/pack/writing/write_eng.html" does not and
// hides the button.
bool isMenuPath(const QString &path)
{
    static const char *const endings[] = {
        "/index.html",          "flashcards/index.html", "quiz_game/index.html", "songs/index.html",
        "songs/songs_eng.html", "songs/songs_mm.html",   "stories/index.html",   "stories/story_list.html"};
    for (const char *ending : endings) {
        if (path.endsWith(QLatin1String(ending)))
            return true;
    }
    return false;
}
} // namespace

FlashcardsWebViewPage::FlashcardsWebViewPage(QObject *parent) : FlashcardsWebViewPage(Timings{}, parent) {}

FlashcardsWebViewPage::FlashcardsWebViewPage(Timings timings, QObject *parent)
    : QObject(parent), _timings(timings),
      _narration(new PageNarration(PlatformServices::instance().createAudioPlayer(),
                                   _timings.pageVoiceReplayDelay, this)),
      _bridges(new PageBridges(this))
{
}

FlashcardsWebViewPage::~FlashcardsWebViewPage()
{
    // The child objects still exist in this body, which _silence() needs; after an earlier close()
    // the call does nothing.
    close();
}

void FlashcardsWebViewPage::close()
{
    _webView.close([this] { _silence(); });
}

void FlashcardsWebViewPage::setEntryPath(const QString &path)
{
    if (path == _entryPath)
        return;
    // Read once, when create() starts the load, so it must be set before that.
    _entryPath = path;
    emit entryPathChanged();
}

void FlashcardsWebViewPage::setWebView(QObject *view)
{
    if (_webView.setView(view))
        emit webViewChanged();
}

QString FlashcardsWebViewPage::homeBackButtonLabel() const
{
    if (_isSongSubMenuPath(_currentPagePath))
        return QString::fromLatin1(kBackToSongMenuLabel);
    if (_isStoryListPage)
        return QString::fromLatin1(kBackToStoryMenuLabel);
    return QString::fromLatin1(kBackToHomeLabel);
}

void FlashcardsWebViewPage::create()
{
    // False on a repeated call, so the bridges and callbacks are installed once.
    if (!_webView.create(this, [this](AppLifecycleState state) { _onLifecycleStateChanged(state); }))
        return;
    WebViewController *controller = _webView.controller();
    controller->setBackgroundColor(QColor(kPageBackground));
    _bridges->attach(*controller);
    controller->setNavigationDelegate({
        .onNavigationRequest =
            [this](const NavigationRequest &request) { return _handleNavigationRequest(request); },
        .onPageStarted = [this](const QString &url) { _onPageStarted(url); },
        .onPageFinished = [this](const QString &url) { _onPageFinished(url); },
    });
    // Comes last, so that the first page's start and finish already reach the callbacks.
    spawn(_loadInitialAsset());
}

QCoro::Task<> FlashcardsWebViewPage::_loadInitialAsset()
{
    // The parent of the pack's folder: for "<pack>/index.html" the content directory,
    // so that pages can also read the shared pack.
    const QString packFolder = QFileInfo(_entryPath).absolutePath();
    // For "/content/animals/index.html" the folder is "/content/animals", and cleanPath() reduces
    // "/content/animals/.." to "/content".
    const QString readAccess = QDir::cleanPath(packFolder + QStringLiteral("/.."));
    co_await _webView.controller()->loadFile(_entryPath, readAccess);
}

NavigationDecision FlashcardsWebViewPage::_handleNavigationRequest(const NavigationRequest &)
{
    return NavigationDecision::Navigate;
}

void FlashcardsWebViewPage::_onPageStarted(const QString &url)
{
    _updateHomeBackButtonVisibility(url);
    spawn(_narration->stop());
}

void FlashcardsWebViewPage::_onPageFinished(const QString &url)
{
    _updateHomeBackButtonVisibility(url);
    spawn(_applyLearningTabletLayout(url));
    spawn(_narration->pageFinished(url));
    spawn(_autoplayVideos());
}

void FlashcardsWebViewPage::_updateHomeBackButtonVisibility(const QString &url)
{
    const QString path = _normalizedPagePath(url);
    const bool storyList = path.endsWith(QLatin1String("/stories/story_list.html"));
    // The raw URL is tested for "about:blank" because its normalized path is just "blank".
    const bool show = isMenuPath(path) || url == QLatin1String("about:blank");
    if (_webView.isClosed())
        return;
    // The path counts too, as the label depends on it even when the button stays visible.
    if (show == _showHomeBackButton && path == _currentPagePath && storyList == _isStoryListPage)
        return;
    _showHomeBackButton = show;
    _currentPagePath = path;
    _isStoryListPage = storyList;
    emit homeBackButtonChanged();
}

QCoro::Task<> FlashcardsWebViewPage::_handleHomeBackButtonTap()
{
    QPointer<FlashcardsWebViewPage> self(this);
    if (!isShown(self))
        co_return;
    if (_isSongSubMenuPath(_currentPagePath)) {
        const std::optional<QUrl> current = co_await _webView.controller()->currentUrl();
        if (!isShown(self))
            co_return;
        // Resolving "index.html" against ".../songs/songs_eng.html" gives ".../songs/index.html".
        // Without a URL the tap falls through to the home navigation.
        if (current) {
            co_await _webView.controller()->loadRequest(
                current->resolved(QUrl(QStringLiteral("index.html"))));
            co_return;
        }
    }
    if (!_isStoryListPage) {
        if (isShown(self))
            _navigateToHome();
        co_return;
    }
    const std::optional<QUrl> current = co_await _webView.controller()->currentUrl();
    // Unlike in the song branch, a missing URL ends the tap here without navigating.
    if (!isShown(self) || !current)
        co_return;
    co_await _webView.controller()->loadRequest(current->resolved(QUrl(QStringLiteral("index.html"))));
}

bool FlashcardsWebViewPage::handleSystemBack()
{
    if (_isStoryListPage || _isSongSubMenuPath(_currentPagePath)) {
        spawn(_handleHomeBackButtonTap());
        return true;
    }
    return false;
}

void FlashcardsWebViewPage::_onLifecycleStateChanged(AppLifecycleState state)
{
    if (_webView.isClosed())
        return;
    if (state == AppLifecycleState::Resumed) {
        _restoreFullscreenSoon();
        _narration->resume();
        spawn(_autoplayVideos());
        return;
    }
    // Every state other than Resumed counts as leaving the front.
    _narration->pause();
    spawn(_muteAndPauseWebMedia());
}

void FlashcardsWebViewPage::_silence()
{
    // Bridges and narration close before the script is sent, so neither can start anything new
    // while the page's media are being muted.
    _bridges->close();
    _narration->close();
    spawn(_muteAndPauseWebMedia());
}

} // namespace brimble
