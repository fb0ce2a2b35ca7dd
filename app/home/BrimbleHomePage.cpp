#include "BrimbleHomePage.h"

#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/PackDownloadState.h"
#include "base/Async.h"
#include "base/Clock.h"
#include "notices/AppUpdateController.h"
#include "platform/Navigator.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"
#include "shell/Fullscreen.h"

#include <QFileInfo>
#include <QQmlEngine>
#include <QScopeGuard>

namespace brimble {

using namespace std::chrono_literals;

const std::array<BrimbleHomePage::MenuCard, 8> BrimbleHomePage::kMenuCards = {{
    {QStringLiteral("Flashcards"), QStringLiteral("assets/card1.png"),
     QStringLiteral("flashcards/index.html")},
    {QStringLiteral("Learning Books"), QStringLiteral("assets/card2.png"),
     QStringLiteral("learning/index.html")},
    {QStringLiteral("Poster Learning"), QStringLiteral("assets/card3.png"),
     QStringLiteral("poster/index.html")},
    {QStringLiteral("Coloring Books"), QStringLiteral("assets/card4.png"),
     QStringLiteral("coloring/index.html")},
    {QStringLiteral("Kids Songs"), QStringLiteral("assets/card5.png"), QStringLiteral("songs/index.html")},
    {QStringLiteral("Kids Stories"), QStringLiteral("assets/card6.png"),
     QStringLiteral("stories/index.html")},
    {QStringLiteral("Card 7"), QStringLiteral("assets/card7.png"), QStringLiteral("writing/index.html")},
    {QStringLiteral("Card 8"), QStringLiteral("assets/card8.png"), QStringLiteral("quiz_game/index.html")},
}};

const QString BrimbleHomePage::kCheckingMessage = QStringLiteral("သင်ခန်းစာရှိပြီးသားလား စစ်ပေးနေပါတယ်…");
// Shown for failures that carry no message of their own (a dropped connection, a
// time limit, a disk that cannot be written).
const QString BrimbleHomePage::kOpenFailedMessage =
    QStringLiteral("သင်ခန်းစာကို ဖွင့်လို့မရသေးပါ။ အင်တာနက်ကို စစ်ပြီး ပြန်ကြိုးစားပေးပါ။");

namespace {
const QString kHelloAssets[2] = {QStringLiteral("hello_eng.mp3"), QStringLiteral("hello_mm.mp3")};
constexpr double kHelloVolume = 1.0;
constexpr double kBackgroundVolume = 0.5;
constexpr double kExitScrimOpacity = 0.55;

QCoro::Task<> showUpdateNotice(QObject *screen)
{
    co_await AppUpdateController::showUpdateNoticeIfNeeded(screen);
}

// Runs two player operations at the same time and waits for both.
QCoro::Task<> both(QCoro::Task<> first, QCoro::Task<> second)
{
    co_await std::move(first);
    co_await std::move(second);
}
} // namespace

BrimbleHomePage::BrimbleHomePage(QObject *parent)
    : BrimbleHomePage(std::nullopt, sharedEnsurePack(), showUpdateNotice, Timings{}, parent)
{
}

BrimbleHomePage::BrimbleHomePage(std::optional<QString> contentRootPath, EnsurePackFunction ensurePack,
                                 StartupNotice notice, Timings timings, QObject *parent)
    : QObject(parent), _contentRootPath(std::move(contentRootPath)), _ensurePack(std::move(ensurePack)),
      _startupNotice(std::move(notice)), _timings(timings),
      _helloPlayer(PlatformServices::instance().createAudioPlayer()),
      _backgroundPlayer(PlatformServices::instance().createAudioPlayer())
{
}

BrimbleHomePage::~BrimbleHomePage()
{
    cancelHelloListener();
    if (_helloPlayer)
        spawn(disposePlayer(std::move(_helloPlayer)));
    if (_backgroundPlayer)
        spawn(disposePlayer(std::move(_backgroundPlayer)));
}

void BrimbleHomePage::start()
{
    if (_started)
        return;
    _started = true;
    if (SystemUi *ui = PlatformServices::instance().find<SystemUi>())
        connect(ui, &SystemUi::lifecycleStateChanged, this, &BrimbleHomePage::_handleLifecycle);
    spawn(_playBackgroundMusic());
    spawn(_checkStartupNotices());
}

void BrimbleHomePage::setContentRootPathValue(const QVariant &value)
{
    std::optional<QString> path;
    if (value.isValid() && !value.isNull() && !value.toString().isEmpty())
        path = value.toString();
    if (path == _contentRootPath)
        return;
    _contentRootPath = path;
    emit contentRootPathChanged();
}

std::optional<QString> BrimbleHomePage::_sharedAssetPath(const QString &fileName) const
{
    if (!_contentRootPath)
        return std::nullopt;
    return *_contentRootPath + QStringLiteral("/shared_assets/") + fileName;
}

QUrl BrimbleHomePage::backgroundUrl() const
{
    const auto path = _sharedAssetPath(QStringLiteral("bg.gif"));
    if (!path || !QFileInfo(*path).isFile())
        return {};
    return QUrl::fromLocalFile(*path);
}

void BrimbleHomePage::setAreaSize(const QSizeF &size)
{
    if (size == _areaSize)
        return;
    _areaSize = size;
    _layout = HomeLayout::forSize(size);
    emit layoutChanged();
}

QVariantList BrimbleHomePage::menuCards() const
{
    QVariantList cards;
    for (const auto &card : kMenuCards)
        cards.append(
            QVariantMap{{QStringLiteral("label"), card.label}, {QStringLiteral("image"), card.image}});
    return cards;
}

void BrimbleHomePage::openCard(int index)
{
    if (index < 0 || index >= int(kMenuCards.size()))
        return;
    if (index == 0)
        spawn(_openFlashcards());
    else
        spawn(_openWebAsset(kMenuCards[size_t(index)].sectionPath));
}

void BrimbleHomePage::closeApp()
{
    spawn(_closeApp());
}

void BrimbleHomePage::toggleMusic()
{
    spawn(_toggleMusic());
}

void BrimbleHomePage::setOpeningSection(bool opening)
{
    if (_openingSection == opening)
        return;
    _openingSection = opening;
    emit openingSectionChanged();
}

QCoro::Task<> BrimbleHomePage::_checkStartupNotices()
{
    QPointer<BrimbleHomePage> self(this);
    if (_startupNotice) {
        QCoro::Task<> notice = _startupNotice(this);
        co_await std::move(notice);
    }
    if (self)
        _restoreFullscreenSoon();
}

QCoro::Task<> BrimbleHomePage::_openFlashcards()
{
    co_await _openWebAsset(QStringLiteral("flashcards/index.html"));
}

QCoro::Task<> BrimbleHomePage::_openWebAsset(QString sectionPath)
{
    if (_openingSection)
        co_return;
    Navigator &navigator = PlatformServices::instance().get<Navigator>();
    setOpeningSection(true);
    QPointer<BrimbleHomePage> self(this);
    // Whatever ends the opening early, an error included (a music pause that fails),
    // the menu answers taps again.
    auto busyReset = qScopeGuard([self] {
        if (self)
            self->setOpeningSection(false);
    });

    QCoro::Task<std::optional<QString>> ensure =
        _ensurePackWithDialog(sectionPath.section(u'/', 0, 0), navigator);
    const std::optional<QString> entry = co_await std::move(ensure);
    if (!self || !entry)
        co_return;

    QCoro::Task<> section = _openSection(*entry, navigator);
    co_await std::move(section);
    if (!self)
        co_return;

    busyReset.dismiss(); // a later tap may already be opening another section when the music below is back
    setOpeningSection(false);
    _restoreFullscreenSoon();
    if (!_muted)
        co_await _playBackgroundMusic();
}

QCoro::Task<std::optional<QString>> BrimbleHomePage::_ensurePackWithDialog(QString packId,
                                                                           Navigator &navigator)
{
    QPointer<BrimbleHomePage> self(this);
    PackDownloadState initial{0.0, kCheckingMessage, false};
    auto holder = std::make_shared<PackDownloadStateHolder>(std::move(initial));
    QQmlEngine::setObjectOwnership(holder.get(), QQmlEngine::CppOwnership);

    // The dialog appears only when the check takes longer than a quarter second.
    std::shared_ptr<DialogHandle> dialog;
    ClockTimer dialogTimer;
    connect(&dialogTimer, &ClockTimer::timeout, this, [&dialog, &navigator, holder] {
        DialogRoute route;
        route.component = screens::kAssetDownloadDialog;
        route.properties.insert(QStringLiteral("downloadState"),
                                QVariant::fromValue<QObject *>(holder.get()));
        route.barrierDismissible = false;
        route.ignoresBack = true;
        try {
            dialog = navigator.showDialog(std::move(route));
        } catch (...) {
            // The download goes on without its dialog.
            reportUnhandledError(std::current_exception());
        }
    });
    dialogTimer.start(_timings.dialogDelay);

    std::weak_ptr<PackDownloadStateHolder> weakHolder = holder;
    AssetPackProgress onProgress = [weakHolder](QString, double fraction, QString message) {
        if (auto target = weakHolder.lock())
            target->set(PackDownloadState{fraction, std::move(message), false});
    };

    QString entry;
    try {
        QCoro::Task<QString> ensure = _ensurePack(std::move(packId), std::move(onProgress));
        entry = co_await std::move(ensure);
    } catch (...) {
        const QString message = userMessageForPackFailure(std::current_exception(), kOpenFailedMessage);
        dialogTimer.stop();
        if (dialog && self)
            dialog->close();
        holder.reset();
        if (!self)
            co_return std::nullopt;
        setOpeningSection(false);
        MessageBar bar{message, MessageBar::Style::Error, _timings.errorBar};
        navigator.showMessageBar(std::move(bar));
        co_return std::nullopt;
    }

    dialogTimer.stop();
    if (dialog && self) {
        holder->set(PackDownloadState{1.0, QString::fromUtf8(packtext::kReady), true});
        co_await delay(_timings.readyPause);
        if (self)
            dialog->close();
    }
    co_return entry;
}

QCoro::Task<> BrimbleHomePage::_openSection(QString entry, Navigator &navigator)
{
    QPointer<BrimbleHomePage> self(this);
    co_await _pauseBackgroundMusic();
    if (!self)
        co_return;

    _sectionOpen = true;
    PageRoute section;
    section.page = screens::kFlashcardsWebViewPage;
    section.properties.insert(QStringLiteral("entryPath"), entry);
    std::exception_ptr pushFailure;
    try {
        QCoro::Task<> shown = navigator.push(std::move(section));
        co_await std::move(shown);
    } catch (...) {
        pushFailure = std::current_exception();
    }
    if (!self)
        co_return;
    if (pushFailure) {
        // The page could not be shown: the menu must not stay blocked.
        MessageBar bar{kOpenFailedMessage, MessageBar::Style::Error, _timings.errorBar};
        navigator.showMessageBar(std::move(bar));
        reportUnhandledError(pushFailure);
    }
    _sectionOpen = false;
}

QCoro::Task<> BrimbleHomePage::_closeApp()
{
    QPointer<BrimbleHomePage> self(this);
    DialogRoute route;
    route.component = screens::kExitConfirmationDialog;
    route.scrimOpacity = kExitScrimOpacity;
    route.barrierDismissible = true;
    std::shared_ptr<DialogHandle> dialog =
        PlatformServices::instance().get<Navigator>().showDialog(std::move(route));
    const QVariant answer = co_await dialog->result();
    if (!self || !(answer.isValid() && answer.toBool()))
        co_return;

    co_await _stopAndReleaseBackgroundMusic();
    try {
        QCoro::Task<QVariant> call =
            PlatformServices::instance().appChannel().invokeMethod(QStringLiteral("closeApp"));
        co_await std::move(call);
        co_return;
    } catch (const PlatformException &) {
    } catch (const MissingPluginException &) {
    }
    // No native receiver took the call: ask the system to leave the app.
    if (SystemUi *ui = PlatformServices::instance().find<SystemUi>())
        co_await ui->requestAppExit();
}

void BrimbleHomePage::cancelHelloListener()
{
    if (_helloCompleteListener) {
        disconnect(*_helloCompleteListener);
        _helloCompleteListener.reset();
    }
}

QCoro::Task<> BrimbleHomePage::_playBackgroundMusic()
{
    if (!_appActive || _muted || _musicStarted)
        co_return;
    QPointer<BrimbleHomePage> self(this);
    AudioPlayer *hello = _helloPlayer.get();
    AudioPlayer *background = _backgroundPlayer.get();

    co_await both(hello->setAudioContext(), background->setAudioContext());
    if (!self)
        co_return;
    const int generation = ++_musicGeneration;
    _helloIndex = 0;

    cancelHelloListener();
    _helloCompleteListener = connect(hello, &AudioPlayer::completed, this, [this, generation] {
        _helloIndex = (_helloIndex + 1) % 2;
        spawn(_replayHelloMusicAfterDelay(generation));
    });

    co_await hello->setReleaseMode(ReleaseMode::Stop);
    if (!self)
        co_return;
    co_await hello->setVolume(kHelloVolume);
    if (!self)
        co_return;
    co_await background->setReleaseMode(ReleaseMode::Loop);
    if (!self)
        co_return;
    co_await background->setVolume(kBackgroundVolume);
    if (!self)
        co_return;

    co_await _playHelloMusicIfCurrent(generation);
    if (!self)
        co_return;

    const auto track = _sharedAssetPath(QStringLiteral("bgmusic.mp3"));
    if (track && QFileInfo(*track).isFile()) {
        co_await background->playFile(*track, kBackgroundVolume);
        if (!self)
            co_return;
    }
    _musicStarted = true;
}

QCoro::Task<> BrimbleHomePage::_playHelloMusicIfCurrent(int generation)
{
    if (generation != _musicGeneration || !_appActive || _sectionOpen)
        co_return;
    const double volume = _muted ? 0.0 : kHelloVolume;
    co_await _helloPlayer->playAsset(kHelloAssets[_helloIndex], volume);
}

QCoro::Task<> BrimbleHomePage::_replayHelloMusicAfterDelay(int generation)
{
    QPointer<BrimbleHomePage> self(this);
    co_await delay(_timings.greetingPause);
    if (!self || !_musicStarted)
        co_return;
    co_await _playHelloMusicIfCurrent(generation);
}

QCoro::Task<> BrimbleHomePage::_toggleMusic()
{
    QPointer<BrimbleHomePage> self(this);
    _muted = !_muted;
    emit mutedChanged();
    if (_muted) {
        co_await both(_helloPlayer->setVolume(0.0), _backgroundPlayer->setVolume(0.0));
    } else if (!_musicStarted) {
        co_await _playBackgroundMusic();
    } else {
        co_await both(_helloPlayer->setVolume(kHelloVolume), _backgroundPlayer->setVolume(kBackgroundVolume));
    }
}

QCoro::Task<> BrimbleHomePage::_pauseBackgroundMusic()
{
    if (!_musicStarted)
        co_return;
    QPointer<BrimbleHomePage> self(this);
    ++_musicGeneration;
    cancelHelloListener();
    co_await both(_helloPlayer->pause(), _backgroundPlayer->pause());
    if (self)
        _musicStarted = false;
}

QCoro::Task<> BrimbleHomePage::_stopAndReleaseBackgroundMusic()
{
    QPointer<BrimbleHomePage> self(this);
    ++_musicGeneration;
    cancelHelloListener();
    AudioPlayer *hello = _helloPlayer.get();
    AudioPlayer *background = _backgroundPlayer.get();
    co_await both(hello->stop(), background->stop());
    if (!self)
        co_return;
    co_await both(hello->release(), background->release());
    if (self)
        _musicStarted = false;
}

void BrimbleHomePage::_handleLifecycle(AppLifecycleState state)
{
    if (state == AppLifecycleState::Resumed) {
        _appActive = true;
        _restoreFullscreenSoon();
        if (!_muted && !_sectionOpen)
            spawn(_playBackgroundMusic());
        return;
    }
    _appActive = false;
    spawn(_stopAndReleaseBackgroundMusic());
}

} // namespace brimble
