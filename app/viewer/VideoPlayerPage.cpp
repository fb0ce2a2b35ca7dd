#include "VideoPlayerPage.h"

#include "PageScripts.h"
#include "VideoMedia.h"
#include "asset_pack_manager/MediaLibrary.h"
#include "base/AppConfig.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "platform/PlatformErrors.h"
#include "shell/Fullscreen.h"

#include <QDir>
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
    _setPlayingFrom(QString());
}

void VideoPlayerPage::_setPlayingFrom(const QString &path)
{
    if (path == _playingFrom)
        return;
    // A cached copy being played is not evicted meanwhile.
    if (MediaLibrary *media = videoMediaLibrary()) {
        if (!_pinned.isEmpty())
            media->setPlaying(_pinned, false);
        _pinned = path.startsWith(media->cacheDirectory() + u'/') ? path : QString();
        if (!_pinned.isEmpty())
            media->setPlaying(_pinned, true);
    }
    _playingFrom = path;
    emit playingFromChanged();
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
    if (!videoMediaLibrary()) {
        _loadStreamed();
        return;
    }
    _webView.controller()->addJavaScriptChannel(
        QString::fromLatin1(kVideoFileChannel),
        [this](const QString &message) { _onFileChannelMessage(message); });
    spawn(_prepare());
}

void VideoPlayerPage::_loadStreamed()
{
    // A folder copied without its media plays nothing; the adult who set it up is told why.
    const QString media = _playerReadAccessPath();
    if (!media.isEmpty() && !QFileInfo(media).isDir())
        qCWarning(lcWeb).noquote() << "Videos cannot play: the content server folder has no media folder"
                                   << media;
    _setPlayingFrom(_videoUrl);
    // Requests for the video and its poster carry the server's root as their referrer.
    spawn(_webView.controller()->loadHtmlString(_playerHtml(_videoUrl, _thumbnailUrl), _playerBaseUrl(),
                                                media));
}

QCoro::Task<> VideoPlayerPage::_prepare()
{
    QPointer<VideoPlayerPage> self(this);
    MediaLibrary *media = videoMediaLibrary();
    MediaIndexState index;
    try {
        index = co_await media->index();
    } catch (const std::exception &e) {
        // No manifest at all: nothing says what the video must be.
        index.status = MediaIndexState::Status::Refused;
        index.problem = QString::fromUtf8(e.what());
    }
    if (!self || _webView.isClosed())
        co_return;
    if (index.status == MediaIndexState::Status::None) {
        _loadStreamed();
        co_return;
    }
    _videoFile = media->fileOf(index, _videoUrl);
    const std::optional<MediaFile> thumbnail =
        _thumbnailUrl.isEmpty() ? std::nullopt : media->fileOf(index, _thumbnailUrl);
    if (!_thumbnailUrl.isEmpty() && !thumbnail && index.status == MediaIndexState::Status::Checked)
        qCInfo(lcWeb).noquote() << QStringLiteral("The picture %1 is not in the media index: not shown")
                                       .arg(addressForDisplay(QUrl(_thumbnailUrl)));
    // Not inside a conditional expression: g++ 12 mixes up the results of co_await there.
    QString video;
    if (_videoFile)
        video = co_await media->cachedCopy(*_videoFile);
    if (!self || _webView.isClosed())
        co_return;
    QString poster;
    if (thumbnail)
        poster = co_await media->cachedCopy(*thumbnail);
    if (!self || _webView.isClosed())
        co_return;
    // The document lies in the cache folder and may read only that folder: the checked
    // copies, nothing of the network.
    const QString folder = media->cacheDirectory();
    QDir().mkpath(folder);
    const QString posterUrl = poster.isEmpty() ? QString() : QUrl::fromLocalFile(poster).toString();
    if (!video.isEmpty()) {
        _setPlayingFrom(video);
        spawn(_webView.controller()->loadHtmlString(
            _playerHtml(QUrl::fromLocalFile(video).toString(), posterUrl), QUrl::fromLocalFile(folder + u'/'),
            folder));
    } else {
        spawn(_webView.controller()->loadHtmlString(
            _playerHtml(QString(), posterUrl, kVideoLoadingTimeout, true), QUrl::fromLocalFile(folder + u'/'),
            folder));
    }
    if (thumbnail && poster.isEmpty())
        spawn(_fetchThumbnail(*thumbnail));
    if (video.isEmpty())
        co_await _fetchVideo();
}

QCoro::Task<> VideoPlayerPage::_fetchVideo()
{
    if (_fetching)
        co_return;
    _fetching = true;
    _reportedPercent = -1;
    QPointer<VideoPlayerPage> self(this);
    MediaLibrary *media = videoMediaLibrary();
    QString path;
    std::exception_ptr failure;
    try {
        if (!_videoFile) {
            // Not in the index the page was opened with: the index may have come since.
            const MediaIndexState index = co_await media->index();
            if (!self)
                co_return;
            _videoFile = media->fileOf(index, _videoUrl);
            if (!_videoFile)
                throw MediaUnavailableError(index.status == MediaIndexState::Status::Refused
                                                ? index.problem
                                                : QStringLiteral("%1 is not in the media index")
                                                      .arg(addressForDisplay(QUrl(_videoUrl))));
        }
        MediaProgress progress = [self](qint64 received, qint64 total) {
            if (!self || total <= 0)
                return;
            const int percent = int(std::min<qint64>(100, received * 100 / total));
            if (percent == self->_reportedPercent)
                return;
            self->_reportedPercent = percent;
            self->_runPlayerScript(QStringLiteral("brimbleFileProgress(%1)").arg(double(percent) / 100.0));
        };
        path = co_await media->ensure(*_videoFile, std::move(progress));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _fetching = false;
    if (_webView.isClosed())
        co_return;
    if (failure) {
        qCWarning(lcWeb).noquote() << QStringLiteral("The video %1 cannot be played: %2")
                                          .arg(addressForDisplay(QUrl(_videoUrl)), describeError(failure));
        bool tooLong = false;
        try {
            std::rethrow_exception(failure);
        } catch (const HttpTimeout &) {
            tooLong = true;
        } catch (const HttpError &) {
            tooLong = true; // no connection: the network is what to check
        } catch (...) {
        }
        _runPlayerScript(QStringLiteral("brimbleFileFailed(%1)").arg(tooLong ? "true" : "false"));
        co_return;
    }
    _setPlayingFrom(path);
    _runPlayerScript(
        QStringLiteral("brimbleFileReady(%1)").arg(jsStringLiteral(QUrl::fromLocalFile(path).toString())));
}

QCoro::Task<> VideoPlayerPage::_fetchThumbnail(MediaFile file)
{
    QPointer<VideoPlayerPage> self(this);
    QString path;
    try {
        path = co_await videoMediaLibrary()->ensure(file, nullptr);
    } catch (const std::exception &e) {
        qCInfo(lcWeb).noquote()
            << QStringLiteral("The picture %1 is not shown: %2").arg(file.path, QString::fromUtf8(e.what()));
        co_return;
    }
    if (self && !_webView.isClosed())
        _runPlayerScript(
            QStringLiteral("brimblePoster(%1)").arg(jsStringLiteral(QUrl::fromLocalFile(path).toString())));
}

void VideoPlayerPage::_onFileChannelMessage(const QString &message)
{
    if (message == u"loaded") {
        _documentLoaded = true;
        const QStringList scripts = std::exchange(_pendingScripts, {});
        for (const QString &script : scripts)
            spawn(_runScript(script));
    } else if (message == u"retry") {
        spawn(_fetchVideo());
    }
}

void VideoPlayerPage::_runPlayerScript(const QString &script)
{
    if (!_documentLoaded) {
        // Progress reports replace each other; the rest keep their order.
        if (script.startsWith(u"brimbleFileProgress") && !_pendingScripts.isEmpty() &&
            _pendingScripts.last().startsWith(u"brimbleFileProgress"))
            _pendingScripts.removeLast();
        _pendingScripts.append(script);
        return;
    }
    spawn(_runScript(script));
}

QCoro::Task<> VideoPlayerPage::_runScript(QString script)
{
    try {
        co_await _webView.controller()->runJavaScript(script);
    } catch (const PlatformException &) {
    }
}

QUrl VideoPlayerPage::_playerBaseUrl()
{
    // The server's origin (scheme, host and port) and "/": any path of the base address
    // is left out, so that root-relative video addresses resolve at the root. A folder
    // that serves as the content server is its own root.
    return currentContentOrigin().root();
}

QString VideoPlayerPage::_playerReadAccessPath()
{
    // The videos and pictures of a folder server, and nothing else of the folder.
    const ContentOrigin origin = currentContentOrigin();
    if (!origin.isFolder())
        return {};
    return QDir::cleanPath(origin.base.toLocalFile()) + QLatin1String(kContentServerMediaPath);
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
