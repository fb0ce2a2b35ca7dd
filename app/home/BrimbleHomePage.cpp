/*
 * Runs the home screen: a tapped card gives a section path, the pack named by that path is made
 * ready, the music pauses, the section's page is pushed, and the music starts afresh once the page
 * is gone. The methods QML calls spawn coroutines and return at once, so these overlap with each
 * other and with lifecycle changes. _openingSection lets one opening run at a time, from the tap
 * until the page has closed. The page can be destroyed during an await, so a coroutine that uses
 * its members afterwards checks a QPointer first.
 */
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

// First message of the download state; it stays until a progress report replaces it.
const QString BrimbleHomePage::kCheckingMessage = QStringLiteral("သင်ခန်းစာရှိပြီးသားလား စစ်ပေးနေပါတယ်…");
// Shown for failures that carry no message of their own (a dropped connection, a
// time limit, a disk that cannot be written).
const QString BrimbleHomePage::kOpenFailedMessage =
    QStringLiteral("သင်ခန်းစာကို ဖွင့်လို့မရသေးပါ။ အင်တာနက်ကို စစ်ပြီး ပြန်ကြိုးစားပေးပါ။");

namespace {
constexpr double kExitScrimOpacity = 0.55;

QCoro::Task<> showUpdateNotice(QObject *screen)
{
    co_await AppUpdateController::showUpdateNoticeIfNeeded(screen);
}
} // namespace

BrimbleHomePage::BrimbleHomePage(QObject *parent)
    : BrimbleHomePage(std::nullopt, sharedEnsurePack(), showUpdateNotice, Timings{}, parent)
{
}

// Uses the content root to find the track, so _contentRootPath has to be set before the body runs.
// With no root the track is none, and the greeting plays alone.
BrimbleHomePage::BrimbleHomePage(std::optional<QString> contentRootPath, EnsurePackFunction ensurePack,
                                 StartupNotice notice, Timings timings, QObject *parent)
    : QObject(parent), _contentRootPath(std::move(contentRootPath)), _ensurePack(std::move(ensurePack)),
      _startupNotice(std::move(notice)), _timings(timings), _music(timings.greetingPause)
{
    _music.setTrackFile(_sharedAssetPath(QStringLiteral("bgmusic.mp3")));
    connect(&_music, &HomeMusic::mutedChanged, this, &BrimbleHomePage::mutedChanged);
}

BrimbleHomePage::~BrimbleHomePage() = default;

// QML calls this through componentComplete(), after the initial property values are set, so a
// contentRootPath given in QML is already known when the music starts.
void BrimbleHomePage::start()
{
    // A second run would connect the lifecycle signal twice, and each change would then be handled
    // twice.
    if (_started)
        return;
    _started = true;
    if (SystemUi *ui = PlatformServices::instance().find<SystemUi>())
        connect(ui, &SystemUi::lifecycleStateChanged, this, &BrimbleHomePage::_handleLifecycle);
    spawn(_playBackgroundMusic());
    spawn(_checkStartupNotices());
}

// An undefined, null or empty value means no content root. The new track path is only stored:
// music that is already playing keeps its track until the next start.
void BrimbleHomePage::setContentRootPathValue(const QVariant &value)
{
    std::optional<QString> path;
    if (value.isValid() && !value.isNull() && !value.toString().isEmpty())
        path = value.toString();
    if (path == _contentRootPath)
        return;
    _contentRootPath = path;
    _music.setTrackFile(_sharedAssetPath(QStringLiteral("bgmusic.mp3")));
    emit contentRootPathChanged();
}

// A root of /data/packs and the name bg.gif give /data/packs/shared_assets/bg.gif. Whether the
// file exists is left to the callers.
std::optional<QString> BrimbleHomePage::_sharedAssetPath(const QString &fileName) const
{
    if (!_contentRootPath)
        return std::nullopt;
    return *_contentRootPath + QStringLiteral("/shared_assets/") + fileName;
}

// Empty when there is no root or no such file. The disk is checked at each read, but a QML binding
// reads again only on contentRootPathChanged.
QUrl BrimbleHomePage::backgroundUrl() const
{
    const auto path = _sharedAssetPath(QStringLiteral("bg.gif"));
    if (!path || !QFileInfo(*path).isFile())
        return {};
    return QUrl::fromLocalFile(*path);
}

void BrimbleHomePage::openCard(int row)
{
    if (row == HomeMenuModel::flashcardsRow)
        spawn(_openFlashcards());
    else if (const HomeMenuModel::Card *card = HomeMenuModel::card(row))
        spawn(_openWebAsset(card->sectionPath));
}

QCoro::Task<> BrimbleHomePage::_openFlashcards()
{
    // The pointer needs no test here: flashcardsRow is 0, which is inside the menu.
    co_await _openWebAsset(HomeMenuModel::card(HomeMenuModel::flashcardsRow)->sectionPath);
}

void BrimbleHomePage::closeApp()
{
    spawn(_closeApp());
}

void BrimbleHomePage::toggleMusic()
{
    spawn(_toggleMusic());
}

// Emits only on a real change, so the error path and the scope guard can both reset the flag
// without a second signal.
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
    // An empty function means no notice; calling it would throw std::bad_function_call.
    if (_startupNotice) {
        QCoro::Task<> notice = _startupNotice(this);
        co_await std::move(notice);
    }
    if (self)
        _restoreFullscreenSoon();
}

QCoro::Task<> BrimbleHomePage::_openWebAsset(QString sectionPath)
{
    // No await lies between this test and setting the flag below, so a second tap on the same
    // thread cannot slip in between.
    if (_openingSection)
        co_return;
    Navigator &navigator = PlatformServices::instance().get<Navigator>();
    setOpeningSection(true);
    QPointer<BrimbleHomePage> self(this);
    // Whatever ends the opening early, an error included (a music pause that fails),
    // the menu answers taps again.
    auto busyReset = qScopeGuard([self] {
        // The guard also runs when the coroutine ends after the page was destroyed, hence the
        // test.
        if (self)
            self->setOpeningSection(false);
    });

    // The pack id is the part before the first slash: flashcards/index.html gives flashcards.
    QCoro::Task<std::optional<QString>> ensure =
        _ensurePackWithDialog(sectionPath.section(u'/', 0, 0), navigator);
    const std::optional<QString> entry = co_await std::move(ensure);
    // No entry means the failure has already been shown, so nothing more is reported here.
    if (!self || !entry)
        co_return;

    QCoro::Task<> section = _openSection(*entry, navigator);
    co_await std::move(section);
    if (!self)
        co_return;

    busyReset.dismiss(); // a later tap may already be opening another section when the music below is back
    setOpeningSection(false);
    _restoreFullscreenSoon();
    // Reached after a failed push too, because _openSection() reports that failure itself and
    // returns normally. Without this call the music would go on believing that a page is open.
    co_await _music.pageClosed(); // afresh, unless muted
}

// Races the pack check against a timer. With the default timings, a pack ready after 100 ms
// returns at once with no dialog; one ready after 400 ms has had a dialog since 250 ms, which
// shows the ready message for 2600 ms more before the entry is returned.
QCoro::Task<std::optional<QString>> BrimbleHomePage::_ensurePackWithDialog(QString packId,
                                                                           Navigator &navigator)
{
    QPointer<BrimbleHomePage> self(this);
    PackDownloadState initial{0.0, kCheckingMessage, false};
    auto holder = std::make_shared<PackDownloadStateHolder>(std::move(initial));
    // The shared_ptr owns the holder. Without this the QML engine could take ownership of a
    // parentless object and delete it as well.
    QQmlEngine::setObjectOwnership(holder.get(), QQmlEngine::CppOwnership);

    // The dialog appears only when the check takes longer than a quarter second.
    std::shared_ptr<DialogHandle> dialog;
    // Declared after the dialog variable and so destroyed before it: the lambda, which holds that
    // variable by reference, cannot run once it is gone.
    ClockTimer dialogTimer;
    connect(&dialogTimer, &ClockTimer::timeout, this, [&dialog, &navigator, holder] {
        DialogRoute route;
        route.component = screens::kAssetDownloadDialog;
        route.properties.insert(QStringLiteral("downloadState"),
                                QVariant::fromValue<QObject *>(holder.get()));
        // Neither a tap outside nor the back key closes the dialog; the code below does, on
        // success and on failure.
        route.barrierDismissible = false;
        route.ignoresBack = true;
        try {
            // If this throws, the pointer stays null and the later steps behave as if the dialog
            // had never been due.
            dialog = navigator.showDialog(std::move(route));
        } catch (...) {
            // The download goes on without its dialog.
            reportUnhandledError(std::current_exception());
        }
    });
    dialogTimer.start(_timings.dialogDelay);

    // Weak, so that a progress callback kept elsewhere does not keep the holder alive; a report
    // that comes after the holder is gone is dropped.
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
        // Stopped before anything else is shown, so the dialog cannot open after the failure.
        dialogTimer.stop();
        if (dialog && self)
            dialog->close();
        holder.reset();
        if (!self)
            co_return std::nullopt;
        // Frees the menu before the error bar appears; the caller's guard repeats this without
        // effect.
        setOpeningSection(false);
        MessageBar bar{message, MessageBar::Style::Error, _timings.errorBar};
        navigator.showMessageBar(std::move(bar));
        co_return std::nullopt;
    }

    dialogTimer.stop();
    if (dialog && self) {
        holder->set(PackDownloadState{1.0, QString::fromUtf8(packtext::kReady), true});
        co_await delay(_timings.readyPause);
        // The page may have gone during the pause, so it is tested again.
        if (self)
            dialog->close();
    }
    co_return entry;
}

QCoro::Task<> BrimbleHomePage::_openSection(QString entry, Navigator &navigator)
{
    QPointer<BrimbleHomePage> self(this);
    // Awaited before the push, so the page opens over silent music. If pausing fails, the
    // exception skips the push and the caller's guard frees the menu.
    co_await _pauseBackgroundMusic();
    if (!self)
        co_return;

    PageRoute section;
    section.page = screens::kFlashcardsWebViewPage;
    // The page's background answers the tap at once; the web view shows itself when
    // its page has been drawn.
    section.forwardDuration = std::chrono::milliseconds{0};
    section.properties.insert(QStringLiteral("entryPath"), entry);
    std::exception_ptr pushFailure;
    try {
        QCoro::Task<> shown = navigator.push(std::move(section));
        // Resumes when the page has been closed, not when it has appeared.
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
        // Reported rather than rethrown, so the caller still frees the menu and restarts the
        // music.
        reportUnhandledError(pushFailure);
    }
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
    // Only a valid answer that converts to true leaves the app; a dialog closed without an answer
    // counts as staying.
    if (!self || !(answer.isValid() && answer.toBool()))
        co_return;

    // The music is stopped before the app is asked to close, and its state is then Released.
    co_await _stopAndReleaseBackgroundMusic();
    // Just these two exception types lead to the system exit below; another one leaves the
    // coroutine.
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

// Only Resumed counts as active; every other state stops the music.
void BrimbleHomePage::_handleLifecycle(AppLifecycleState state)
{
    // Leaving the foreground stops and releases the music, also under an open page;
    // coming back starts it afresh unless muted or a page is open.
    const bool active = state == AppLifecycleState::Resumed;
    if (active)
        _restoreFullscreenSoon();
    _music.setAppActive(active);
}

} // namespace brimble
