// The recorded voice of menu pages: played when the page has loaded and repeated a
// while after each end, as long as the page is shown and the app is in front.
#include "FlashcardsWebViewPage.h"

#include "PagePaths.h"

namespace brimble {

QCoro::Task<> FlashcardsWebViewPage::_updatePageVoice(QString url)
{
    QPointer<FlashcardsWebViewPage> self(this);
    const std::optional<QString> clip = _pageVoiceAssetForUrl(url);
    if (clip && clip == _currentPageVoiceAsset)
        co_return; // the clip of this page goes on, its replay cycle included
    co_await _stopPageVoice();
    if (!isShown(self))
        co_return;
    _currentPageVoiceAsset = clip;
    if (!clip || !_isAppActive)
        co_return;
    co_await _pageVoicePlayer->setAudioContext();
    if (!isShown(self))
        co_return;
    co_await _pageVoicePlayer->setReleaseMode(ReleaseMode::Stop);
    if (!isShown(self))
        co_return;
    const int generation = ++_pageVoiceGeneration;
    if (_pageVoiceCompleteSubscription)
        disconnect(*_pageVoiceCompleteSubscription);
    _pageVoiceCompleteSubscription =
        connect(_pageVoicePlayer.get(), &AudioPlayer::completed, this,
                [this, generation] { spawn(_replayPageVoiceAfterDelay(generation)); });
    co_await _playPageVoiceIfCurrent(generation);
}

QCoro::Task<> FlashcardsWebViewPage::_stopPageVoice()
{
    QPointer<FlashcardsWebViewPage> self(this);
    ++_pageVoiceGeneration;
    _currentPageVoiceAsset.reset();
    if (_pageVoiceCompleteSubscription) {
        disconnect(*_pageVoiceCompleteSubscription);
        _pageVoiceCompleteSubscription.reset();
    }
    if (!isShown(self))
        co_return;
    co_await _pageVoicePlayer->stop();
}

QCoro::Task<> FlashcardsWebViewPage::_playPageVoiceIfCurrent(int generation)
{
    if (_webView.isClosed() || !_currentPageVoiceAsset || generation != _pageVoiceGeneration || !_isAppActive)
        co_return;
    co_await _pageVoicePlayer->playAsset(*_currentPageVoiceAsset, 1.0);
}

QCoro::Task<> FlashcardsWebViewPage::_replayPageVoiceAfterDelay(int generation)
{
    QPointer<FlashcardsWebViewPage> self(this);
    co_await delay(_timings.pageVoiceReplayDelay);
    if (!isShown(self))
        co_return;
    co_await _playPageVoiceIfCurrent(generation);
}

} // namespace brimble
