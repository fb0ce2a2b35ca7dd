#include "VideoPlayerPage.h"

#include "PageScripts.h"
#include "base/AppConfig.h"
#include "base/Logging.h"
#include "platform/PlatformErrors.h"
#include "shell/Fullscreen.h"

#include <QFileInfo>
#include <QUrl>

namespace brimble {

VideoPlayerPage::VideoPlayerPage(QObject *parent) : QObject(parent) {}

VideoPlayerPage::~VideoPlayerPage()
{
    close();
}

void VideoPlayerPage::close()
{
    _webView.close([this] { spawn(_muteAndPausePlayer()); });
}

void VideoPlayerPage::setVideoUrl(const QString &url)
{
    if (url == _videoUrl)
        return;
    _videoUrl = url;
    emit urlsChanged();
}

void VideoPlayerPage::setThumbnailUrl(const QString &url)
{
    if (url == _thumbnailUrl)
        return;
    _thumbnailUrl = url;
    emit urlsChanged();
}

void VideoPlayerPage::setWebView(QObject *view)
{
    if (_webView.setView(view))
        emit webViewChanged();
}

void VideoPlayerPage::create()
{
    if (!_webView.create(this, [this](AppLifecycleState state) { _onLifecycleStateChanged(state); }))
        return;
    _webView.controller()->setBackgroundColor(Qt::black);

    // A folder copied without its media plays nothing; the adult who set it up is told why.
    const QString media = _playerReadAccessPath();
    if (!media.isEmpty() && !QFileInfo(media).isDir())
        qCWarning(lcWeb).noquote() << "Videos cannot play: the content server folder has no media folder"
                                   << media;
    // Requests for the video and its poster carry the server's root as their referrer.
    spawn(_webView.controller()->loadHtmlString(_playerHtml(_videoUrl, _thumbnailUrl), _playerBaseUrl(),
                                                media));
}

QUrl VideoPlayerPage::_playerBaseUrl()
{
    // A folder that serves as the content server is its own root.
    const QString folder = contentServerFolder();
    if (!folder.isEmpty())
        return QUrl::fromLocalFile(folder + u'/');
    // The server's origin (scheme, host and port) and "/": any path of the configured
    // address is left out, so that root-relative video addresses resolve at the root.
    const QUrl server(contentServerBase());
    QUrl base;
    base.setScheme(server.scheme());
    base.setHost(server.host());
    base.setPort(server.port());
    base.setPath(QStringLiteral("/"));
    return base;
}

QString VideoPlayerPage::_playerReadAccessPath()
{
    // The videos and pictures of a folder server, and nothing else of the folder.
    const QString folder = contentServerFolder();
    if (folder.isEmpty())
        return {};
    return folder + QLatin1String(kContentServerMediaPath);
}

void VideoPlayerPage::handleBackButtonTap()
{
    _navigateToHome();
}

void VideoPlayerPage::_onLifecycleStateChanged(AppLifecycleState state)
{
    if (state == AppLifecycleState::Resumed) {
        _restoreFullscreenSoon();
        return;
    }
    // Coming back leaves the video paused and muted; the native controls resume it.
    spawn(_muteAndPausePlayer());
}

// Also runs while the page closes: nothing of the page is touched after the wait.
QCoro::Task<> VideoPlayerPage::_muteAndPausePlayer()
{
    try {
        co_await _webView.controller()->runJavaScript(playerMuteScript());
    } catch (const PlatformException &) {
    }
}

} // namespace brimble
