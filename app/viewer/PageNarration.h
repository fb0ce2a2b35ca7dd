#pragma once

#include "platform/AudioPlayer.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

// The recorded voice of menu pages: played when a page has loaded and repeated a
// while after each end, as long as the page is shown and the app is in front. The
// content page tells it which page is shown and when the app goes and comes back.
class PageNarration : public QObject {
    Q_OBJECT
public:
    PageNarration(std::unique_ptr<AudioPlayer> player, std::chrono::milliseconds replayDelay,
                  QObject *parent = nullptr);
    ~PageNarration() override;

    // A page has finished loading: its clip starts (the clip that plays goes on when
    // the page has the same one).
    QCoro::Task<> pageFinished(QString url);
    // A new page is starting: the clip stops, its replay included.
    QCoro::Task<> stop();
    // The app went to the background (pauses the clip) or came back (plays it again).
    void pause();
    void resume();
    // The page closes: nothing plays any more and the player is released.
    void close();

    bool isAppActive() const { return _isAppActive; }
    int generation() const { return _generation; }
    const std::optional<QString> &currentAsset() const { return _currentAsset; }

private:
    bool isShown() const { return !_closed; }
    QCoro::Task<> playIfCurrent(int generation);
    QCoro::Task<> replayAfterDelay(int generation);
    void unsubscribe();

    std::unique_ptr<AudioPlayer> _player;
    std::chrono::milliseconds _replayDelay;
    std::optional<QMetaObject::Connection> _completeSubscription;
    bool _closed = false;
    bool _isAppActive = true;
    // Counts clip changes: a pending replay plays only while it is current.
    int _generation = 0;
    std::optional<QString> _currentAsset;
};

} // namespace brimble
