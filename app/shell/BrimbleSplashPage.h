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
// screen with the content root. When the content server has not answered at all by
// then (an address that never answers), it does not wait out the network's time limit:
// home opens at once with the shared pack already on this machine, if any, and the
// check goes on in the background.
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
    // The content root of the shared pack as installed now, without asking the network;
    // none when it is not installed.
    using InstalledRootFunction = std::function<std::optional<QString>()>;

    // Tests give their own pack check, installed root and a shorter minimum time.
    BrimbleSplashPage(EnsurePackFunction ensurePack, std::chrono::milliseconds minimumDuration,
                      InstalledRootFunction installedRoot = {}, QObject *parent = nullptr);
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
    QCoro::Task<> _checkSharedPack();
    QCoro::Task<> _stopSplashMusic();
    void _replaceWithHome();

    EnsurePackFunction _ensurePack;
    InstalledRootFunction _installedRoot;
    std::chrono::milliseconds _minimumDuration;
    // The minimum time counts from the creation of the splash, not from its first frame.
    std::chrono::milliseconds _created;
    bool _started = false;
    bool _checkAnswered = false; // the pack system reported progress or finished
    bool _checkDone = false;
    bool _minimumElapsed = false;
    bool _leaving = false; // home has been asked for

    std::unique_ptr<AudioPlayer> _splashPlayer;
    double _progress = 0.0;
    QString _statusMessage;
    std::optional<QString> _contentRootPath;
};

} // namespace brimble
