#pragma once

#include "PageWebView.h"
#include "base/Async.h"
#include "platform/AudioPlayer.h"
#include "platform/SystemUi.h"
#include "platform/WebViewController.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

inline constexpr std::chrono::milliseconds kPageVoiceReplayDelay{5000};
inline constexpr std::chrono::milliseconds kPageMessageDuration{2000};

inline constexpr auto kSpeakWordChannel = "SpeakWordChannel";
inline constexpr auto kVideoPlayerChannel = "VideoPlayerChannel";
inline constexpr auto kSaveImageChannel = "SaveImageChannel";

inline constexpr auto kBackToHomeLabel = "Back to home";
inline constexpr auto kBackToSongMenuLabel = "Back to song menu";
inline constexpr auto kBackToStoryMenuLabel = "Back to story menu";

inline constexpr auto kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr auto kImageDataInvalidMessage = "Image data is invalid.";
inline constexpr auto kImageSavedMessage = "Saved to Gallery.";
inline constexpr auto kImageNotSavedMessage = "Could not save image.";

// The content page: one installed pack's HTML activity in a web view, with the
// home/back button over it, the page bridges, the narration and the page scripts.
// The page's QML view creates it with the entry path and its web view; the object
// lives exactly as long as the page is shown.
class FlashcardsWebViewPage : public QObject {
    Q_OBJECT
    // The view file "FlashcardsWebViewPage.qml" carries the page's own name.
    QML_NAMED_ELEMENT(FlashcardsWebViewPageState)
    Q_PROPERTY(QString entryPath READ entryPath WRITE setEntryPath NOTIFY entryPathChanged)
    Q_PROPERTY(QObject *webView READ webView WRITE setWebView NOTIFY webViewChanged)
    Q_PROPERTY(bool showHomeBackButton READ showHomeBackButton NOTIFY homeBackButtonChanged)
    Q_PROPERTY(QString homeBackButtonLabel READ homeBackButtonLabel NOTIFY homeBackButtonChanged)

public:
    struct Timings {
        std::chrono::milliseconds pageVoiceReplayDelay = kPageVoiceReplayDelay;
    };

    explicit FlashcardsWebViewPage(QObject *parent = nullptr);
    explicit FlashcardsWebViewPage(Timings timings, QObject *parent = nullptr);
    ~FlashcardsWebViewPage() override;

    QString entryPath() const { return _entryPath; }
    void setEntryPath(const QString &path);
    QObject *webView() const { return _webView.view(); }
    void setWebView(QObject *view);

    bool showHomeBackButton() const { return _showHomeBackButton; }
    QString homeBackButtonLabel() const;

    // Creates the page; its view calls this once, when it has set the properties and
    // its web view is complete.
    Q_INVOKABLE void create();

    // Closes the page while its web view is still alive (the route stack calls this
    // when it removes the page), so that the page's media are silenced before the
    // view goes. Destroying a page that was not closed closes it too.
    Q_INVOKABLE void close();

    Q_INVOKABLE void handleHomeBackButtonTap() { spawn(_handleHomeBackButtonTap()); }
    // The platform's back action: true when the page handled it (a sub-menu goes back
    // to its menu), false when the page should be closed.
    Q_INVOKABLE bool handleSystemBack();

    // State, read by the view and by tests.
    const QString &currentPagePath() const { return _currentPagePath; }
    bool isStoryListPage() const { return _isStoryListPage; }
    bool isAppActive() const { return _isAppActive; }
    int pageVoiceGeneration() const { return _pageVoiceGeneration; }
    const std::optional<QString> &currentPageVoiceAsset() const { return _currentPageVoiceAsset; }
    WebViewController *controller() const { return _controller.get(); }

signals:
    void entryPathChanged();
    void webViewChanged();
    void homeBackButtonChanged();

private:
    static bool isShown(const QPointer<FlashcardsWebViewPage> &page)
    {
        return page && !page->_webView.isClosed();
    }

    // Content page
    // Stops what the page plays, when it closes.
    void _silence();
    QCoro::Task<> _loadInitialAsset();
    NavigationDecision _handleNavigationRequest(const NavigationRequest &request);
    void _onPageStarted(const QString &url);
    void _onPageFinished(const QString &url);
    void _updateHomeBackButtonVisibility(const QString &url);
    QCoro::Task<> _handleHomeBackButtonTap();
    void _onLifecycleStateChanged(AppLifecycleState state);

    // Page bridges
    QCoro::Task<> _speakWord(QString text);
    QCoro::Task<> _openVideoPlayer(QString text);
    QCoro::Task<> _openVideoPlayerPayload(QString text);
    QCoro::Task<> _saveColoringImage(QString text);
    void _showMessage(const QString &text);

    // Narration
    QCoro::Task<> _updatePageVoice(QString url);
    QCoro::Task<> _stopPageVoice();
    QCoro::Task<> _playPageVoiceIfCurrent(int generation);
    QCoro::Task<> _replayPageVoiceAfterDelay(int generation);

    // Page scripts
    QCoro::Task<> _applyLearningTabletLayout(QString url);
    QCoro::Task<> _autoplayVideos();
    QCoro::Task<> _muteAndPauseWebMedia();

    Timings _timings;
    QString _entryPath;
    PageWebView _webView;

    std::unique_ptr<WebViewController> _controller;
    std::unique_ptr<AudioPlayer> _pageVoicePlayer;
    std::optional<QMetaObject::Connection> _pageVoiceCompleteSubscription;
    bool _showHomeBackButton = true;
    bool _isAppActive = true;
    int _pageVoiceGeneration = 0;
    std::optional<QString> _currentPageVoiceAsset;
    QString _currentPagePath;
    bool _isStoryListPage = false;
};

} // namespace brimble
