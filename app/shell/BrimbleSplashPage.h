#pragma once

#include "asset_pack_manager/EnsurePack.h"
#include "platform/AudioPlayer.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brimble {

// The splash screen: plays its music, makes sure of the shared pack while it shows
// the pack system's progress, and after at least two seconds fades into the home
// screen with the content root.
class BrimbleSplashPage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY stateChanged)

public:
    static constexpr std::chrono::milliseconds kMinimumDuration{2000};
    static constexpr std::chrono::milliseconds kFadeDuration{550};
    static constexpr std::chrono::milliseconds kFadeReverseDuration{300};
    static const QString kPreparingMessage;
    static const QString kOfflineMessage;

    explicit BrimbleSplashPage(QObject *parent = nullptr);
    // Tests give their own pack check and a shorter minimum time.
    BrimbleSplashPage(EnsurePackFunction ensurePack, std::chrono::milliseconds minimumDuration,
                      QObject *parent = nullptr);
    ~BrimbleSplashPage() override;

    double progress() const { return _progress; }
    QString statusMessage() const { return _statusMessage; }
    std::optional<QString> contentRootPath() const { return _contentRootPath; }

    // Starts the music and the pack check (the view calls it once it is on screen).
    Q_INVOKABLE void start();

    void classBegin() override {}
    void componentComplete() override {}

signals:
    void stateChanged();

private:
    QCoro::Task<> _playSplashMusic();
    QCoro::Task<> _showHomeAfterDelay();
    QCoro::Task<> _stopSplashMusic();

    EnsurePackFunction _ensurePack;
    std::chrono::milliseconds _minimumDuration;
    // The minimum time counts from the creation of the splash, not from its first frame.
    std::chrono::milliseconds _created;
    bool _started = false;

    std::unique_ptr<AudioPlayer> _splashPlayer;
    double _progress = 0.0;
    QString _statusMessage;
    std::optional<QString> _contentRootPath;
};

} // namespace brimble
