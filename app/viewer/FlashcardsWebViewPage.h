#pragma once

#include "PageBridges.h"
#include "PageNarration.h"
#include "PageWebView.h"
#include "base/Async.h"
#include "platform/SystemUi.h"
#include "platform/WebViewController.h"

#include <QColor>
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
inline constexpr auto kBackToHomeLabel = "Back to home";
inline constexpr auto kBackToSongMenuLabel = "Back to song menu";
inline constexpr auto kBackToStoryMenuLabel = "Back to story menu";
// Behind the page until its web view has drawn it (Theme.pageBackground) and the web
// view's own background: the sky of the pages' scenes, so that no white shows.
inline constexpr QRgb kPageBackground = 0xff8fd6ff;

// The content page: one installed pack's HTML activity in a web view, with the
// home/back button over it, the page bridges (PageBridges), the narration
// (PageNarration) and the page scripts. The page's QML view creates it with the entry
// path and its web view's controller; the object lives exactly as long as the page is
// shown.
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
    // The controller of the page's web view (PageWebEngineView.controller).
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
    bool isAppActive() const { return _narration->isAppActive(); }
    int pageVoiceGeneration() const { return _narration->generation(); }
    const std::optional<QString> &currentPageVoiceAsset() const { return _narration->currentAsset(); }
    WebViewController *controller() const { return _webView.controller(); }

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

    // Page scripts
    QCoro::Task<> _applyLearningTabletLayout(QString url);
    QCoro::Task<> _autoplayVideos();
    QCoro::Task<> _muteAndPauseWebMedia();

    Timings _timings;
    QString _entryPath;
    PageWebView _webView;

    PageNarration *_narration;
    PageBridges *_bridges;
    bool _showHomeBackButton = true;
    QString _currentPagePath;
    bool _isStoryListPage = false;
};

} // namespace brimble
