/*
 * Runs the splash as two coroutines that meet in _replaceWithHome: one waits out the minimum time,
 * the other ensures the shared pack and reports its progress. Whichever finishes second opens
 * home, except that a check with no answer by the minimum time is not waited for. The flags
 * _checkAnswered, _checkDone and _minimumElapsed carry the state between them, and _leaving makes
 * the change to home happen once. A coroutine can outlive the page, so each checks a QPointer
 * after waiting before it touches members.
 */
#include "BrimbleSplashPage.h"

#include "asset_pack_manager/AssetPackManager.h"
#include "base/Async.h"
#include "base/Clock.h"
#include "base/DebugLog.h"
#include "platform/Navigator.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"

#include <QDir>
#include <QFileInfo>

namespace brimble {

const QString BrimbleSplashPage::kPreparingMessage = QStringLiteral("ခဏလေးနော်… သင်ခန်းစာလေးတွေ ပြင်ဆင်နေပါတယ်");
const QString BrimbleSplashPage::kOfflineMessage = QStringLiteral("အင်တာနက်မရှိလည်း ရပြီးသားသင်ခန်းစာတွေ သုံးလို့ရပါတယ်");

namespace {

// One look at the disk: the shared pack's folder in the content directory.
std::optional<QString> installedSharedRoot()
{
    // Only the folder's presence is tested, not the pack's contents or version.
    const QString root = AssetPackManager::instance().contentDirectoryPath();
    if (!QFileInfo(root + u'/' + QLatin1String(AssetPackManager::kSharedPackId)).isDir())
        return std::nullopt;
    return root;
}

} // namespace

BrimbleSplashPage::BrimbleSplashPage(QObject *parent)
    : BrimbleSplashPage(sharedEnsurePack(), kMinimumDuration, installedSharedRoot, parent)
{
}

BrimbleSplashPage::BrimbleSplashPage(EnsurePackFunction ensurePack, std::chrono::milliseconds minimumDuration,
                                     InstalledRootFunction installedRoot, QObject *parent)
    : QObject(parent), _ensurePack(std::move(ensurePack)), _installedRoot(std::move(installedRoot)),
      _minimumDuration(minimumDuration), _created(Clock::current().now()),
      _splashPlayer(PlatformServices::instance().createAudioPlayer()), _statusMessage(kPreparingMessage)
{
}

BrimbleSplashPage::~BrimbleSplashPage()
{
    // The player moves into the detached task, so its disposal can finish after the page is gone.
    if (_splashPlayer)
        spawn(disposePlayer(std::move(_splashPlayer)));
}

void BrimbleSplashPage::start()
{
    // A second call would start the music and the pack check twice.
    if (_started)
        return;
    _started = true;
    spawn(_playSplashMusic());
    spawn(_showHomeAfterDelay());
}

QCoro::Task<> BrimbleSplashPage::_playSplashMusic()
{
    QPointer<BrimbleSplashPage> self(this);
    // The page owns the player, so this raw pointer is used again after the first wait only if
    // self is still set.
    AudioPlayer *player = _splashPlayer.get();
    try {
        co_await player->setReleaseMode(ReleaseMode::Loop);
        if (!self)
            co_return;
        co_await player->playAsset(QStringLiteral("main.mp3"), 1.0);
    } catch (const PlatformException &e) {
        debugLog(QStringLiteral("Splash music could not start: ") + QString::fromUtf8(e.what()));
    } catch (const MissingPluginException &e) {
        debugLog(QStringLiteral("Splash music is unavailable: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> BrimbleSplashPage::_stopSplashMusic()
{
    try {
        co_await _splashPlayer->stop();
    } catch (const PlatformException &e) {
        debugLog(QStringLiteral("Splash music could not stop cleanly: ") + QString::fromUtf8(e.what()));
    } catch (const MissingPluginException &e) {
        debugLog(QStringLiteral("Splash music stop is unavailable: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> BrimbleSplashPage::_showHomeAfterDelay()
{
    QPointer<BrimbleSplashPage> self(this);
    // The check runs beside the delay, so its time counts towards the minimum.
    spawn(_checkSharedPack());
    // The rest of the two seconds; nothing more when the check took longer.
    const auto remaining = _minimumDuration - (Clock::current().now() - _created);
    // With 2000 ms as the minimum and 300 ms gone since construction, 1700 ms are waited.
    if (remaining.count() > 0)
        co_await delay(remaining);
    if (!self)
        co_return;
    // Set before the branches, so that a check finishing later opens home itself.
    _minimumElapsed = true;
    if (_checkDone) {
        _replaceWithHome();
    } else if (!_checkAnswered) {
        // Nothing has come back from the content server: waiting out the network's
        // limit would leave a child on the splash for many seconds.
        _contentRootPath = _installedRoot ? _installedRoot() : std::nullopt;
        if (!_contentRootPath) {
            _statusMessage = kOfflineMessage;
            emit stateChanged();
        }
        debugLog(QStringLiteral("Splash asset check failed: no answer from the content server within %1 ms; "
                                "home opens with the packs on this machine and the check goes on")
                     .arg(_minimumDuration.count()));
        _replaceWithHome();
    }
    // Otherwise the pack is on its way: the check opens home when it is done.
}

QCoro::Task<> BrimbleSplashPage::_checkSharedPack()
{
    QPointer<BrimbleSplashPage> self(this);
    std::optional<QString> root;
    try {
        AssetPackProgress onProgress = [self](QString, double fraction, QString message) {
            // Progress can arrive after the page is gone or has handed over to home; it is then
            // dropped.
            if (!self || self->_leaving)
                return;
            // The first report is enough to make _showHomeAfterDelay wait for the check's end.
            self->_checkAnswered = true;
            self->_progress = fraction;
            self->_statusMessage = message;
            emit self->stateChanged();
        };
        // Named first: temporaries inside a co_await expression are not safe with every compiler.
        QCoro::Task<QString> check =
            _ensurePack(QString::fromLatin1(AssetPackManager::kSharedPackId), std::move(onProgress));
        // For an entry /c/pack/index.html the two absolutePath steps below give /c/pack and then
        // /c.
        const QString entry = co_await std::move(check);
        // The shared pack's entry lies directly in its folder, so two levels up is the
        // content directory.
        root = QFileInfo(QFileInfo(entry).absolutePath()).absolutePath();
    } catch (...) {
        // A failure of whatever type ends here with root still empty; the check then counts as
        // done and home opens without a content root.
        if (self && !self->_leaving) {
            self->_statusMessage = kOfflineMessage;
            emit self->stateChanged();
            debugLog(QStringLiteral("Splash asset check failed: ") + describeError(std::current_exception()));
        }
    }
    if (!self || _leaving)
        co_return;
    // Stored before _replaceWithHome, which reads it.
    _contentRootPath = root;
    _checkAnswered = true;
    _checkDone = true;
    if (_minimumElapsed)
        _replaceWithHome();
}

void BrimbleSplashPage::_replaceWithHome()
{
    if (_leaving)
        return;
    _leaving = true;
    // Not awaited, so a slow or failing stop does not hold up home.
    spawn(_stopSplashMusic());
    PageRoute home;
    home.page = screens::kHomePage;
    // Without a root home gets an invalid QVariant, which QML sees as undefined.
    home.properties.insert(QStringLiteral("contentRootPath"),
                           _contentRootPath ? QVariant(*_contentRootPath) : QVariant());
    home.forwardDuration = kFadeDuration;
    home.reverseDuration = kFadeReverseDuration;
    PlatformServices::instance().get<Navigator>().replace(std::move(home));
}

} // namespace brimble
