#pragma once

#include "PageWebView.h"
#include "asset_pack_manager/MediaFiles.h"
#include "base/Async.h"
#include "platform/SystemUi.h"
#include "platform/WebViewController.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace brimble {

inline constexpr auto kBackToSongsLabel = "Back to songs";

// The full-screen video page: a generated player document in a web view, with the
// back button over it. The page's QML view creates it with the two URLs and its web
// view; the object lives exactly as long as the page is shown.
class VideoPlayerPage : public QObject {
    Q_OBJECT
    // The view file "VideoPlayerPage.qml" carries the page's own name.
    QML_NAMED_ELEMENT(VideoPlayerPageState)
    Q_PROPERTY(QString videoUrl READ videoUrl WRITE setVideoUrl NOTIFY urlsChanged)
    Q_PROPERTY(QString thumbnailUrl READ thumbnailUrl WRITE setThumbnailUrl NOTIFY urlsChanged)
    Q_PROPERTY(QObject *webView READ webView WRITE setWebView NOTIFY webViewChanged)
    Q_PROPERTY(QString backButtonLabel READ backButtonLabel CONSTANT)

public:
    explicit VideoPlayerPage(QObject *parent = nullptr);
    ~VideoPlayerPage() override;

    QString videoUrl() const { return _videoUrl; }
    void setVideoUrl(const QString &url);
    QString thumbnailUrl() const { return _thumbnailUrl; }
    void setThumbnailUrl(const QString &url);
    QObject *webView() const { return _webView.view(); }
    void setWebView(QObject *view);
    QString backButtonLabel() const { return QString::fromLatin1(kBackToSongsLabel); }

    // Creates the page; its view calls this once, when it has set the properties and
    // its web view is complete.
    Q_INVOKABLE void create();

    Q_INVOKABLE void handleBackButtonTap();
    // Closes the page while its web view is still alive (the route stack calls this
    // when it removes the page); destroying a page that was not closed closes it too.
    Q_INVOKABLE void close();

    WebViewController *controller() const { return _webView.controller(); }

    // The base address of a streamed player document: the root of the server the
    // manifest in use came from.
    static QUrl _playerBaseUrl();
    // The folder on disk a streamed player document may read: a folder server's media
    // folder, or none (empty) for a network server.
    static QString _playerReadAccessPath();

    // Where the video is played from: a checked copy in the media cache, or (without a
    // media index) streamed from the server. Empty until known.
    QString playingFrom() const { return _playingFrom; }

signals:
    void urlsChanged();
    void webViewChanged();

signals:
    // Tests and the log follow where the video comes from.
    void playingFromChanged();

private:
    void _onLifecycleStateChanged(AppLifecycleState state);
    QCoro::Task<> _muteAndPausePlayer();
    // Today's document: the video streamed from the server.
    void _loadStreamed();
    // Checks the video against the media index and plays its checked copy, fetching it
    // first when it is not in the cache.
    QCoro::Task<> _prepare();
    QCoro::Task<> _fetchVideo();
    QCoro::Task<> _fetchThumbnail(MediaFile file);
    void _onFileChannelMessage(const QString &message);
    // Runs a script of the player document once it has loaded; failures are the page's
    // own (it may have gone) and are dropped.
    void _runPlayerScript(const QString &script);
    QCoro::Task<> _runScript(QString script);
    void _setPlayingFrom(const QString &path);

    QString _videoUrl;
    QString _thumbnailUrl;
    PageWebView _webView;
    std::optional<MediaFile> _videoFile;
    bool _fetching = false;
    bool _documentLoaded = false;
    QStringList _pendingScripts;
    int _reportedPercent = -1;
    QString _playingFrom;
    QString _pinned; // the cached copy held while it plays
};

} // namespace brimble
