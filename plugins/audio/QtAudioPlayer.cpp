#include "QtAudioPlayer.h"

#include "AudioThread.h"

#include "base/AppConfig.h"
#include "base/Wakeup.h"
#include "platform/PlatformErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPointer>
#include <QUrl>

#include <stdexcept>

namespace brimble {

namespace {
// A play's answer from the audio thread. Touched on the GUI thread only; the waiter may
// have given up and gone when it arrives.
struct PlayAnswer {
    bool done = false;
    QString error;
    QPointer<Wakeup> waiter;
};

// Runs on the GUI thread once the GUI thread's event loop gets to it.
void postToGuiThread(std::function<void()> call)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

PlatformException playerError(const QString &message)
{
    return PlatformException(QStringLiteral("AudioPlayerError"), message);
}

using BackEndEntry = AudioBackEnd *(*)();

BackEndEntry backEndEntry()
{
    struct Loaded {
        BackEndEntry entry = nullptr;
        QString error;
    };
    static const Loaded loaded = [] {
        QLibrary library(QDir(appPrivateLibraryDirectory()).filePath(QStringLiteral("BrimbleAudio")));
        // The library stays loaded for the rest of the run.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        Loaded result;
        result.entry = reinterpret_cast<BackEndEntry>(library.resolve(BRIMBLE_AUDIO_BACK_END_ENTRY));
        if (!result.entry)
            result.error = library.errorString();
        return result;
    }();
    if (!loaded.entry)
        throw std::runtime_error("the audio library could not be loaded: " + loaded.error.toStdString());
    return loaded.entry;
}
} // namespace

void loadQtMediaBackEnd()
{
    backEndEntry();
}

std::unique_ptr<AudioBackEnd> createQtMediaBackEnd()
{
    return std::unique_ptr<AudioBackEnd>(backEndEntry()());
}

// The player's side on the audio thread.
struct QtAudioPlayer::Core {
    AudioBackEndFactory factory;
    std::unique_ptr<AudioBackEnd> backEnd; // created on first play, dropped by release
    bool looping = false;
    double volume = 1.0;
    // The player on the GUI thread, looked at there only.
    std::shared_ptr<QPointer<QtAudioPlayer>> owner;
};

QtAudioPlayer::QtAudioPlayer(AudioBackEndFactory factory, std::chrono::milliseconds answerLimit,
                             QObject *parent)
    : AudioPlayer(parent), _core(std::make_shared<Core>()), _answerLimit(answerLimit)
{
    _core->factory = std::move(factory);
    _core->owner = std::make_shared<QPointer<QtAudioPlayer>>(this);
}

QtAudioPlayer::~QtAudioPlayer()
{
    _release();
}

void QtAudioPlayer::_post(std::function<void(Core &)> work)
{
    // The work holds the core, so the back end always goes on the audio thread.
    QMetaObject::invokeMethod(
        audioThreadContext(), [core = _core, work = std::move(work)] { work(*core); }, Qt::QueuedConnection);
}

void QtAudioPlayer::_release()
{
    ++_requests;
    _post([](Core &core) { core.backEnd.reset(); });
}

void QtAudioPlayer::_endOfMedia(quint64 request)
{
    // Only the end of the latest play, with nothing asked of the player since.
    if (request == _requests && _mode == ReleaseMode::Stop)
        emit completed();
}

QCoro::Task<> QtAudioPlayer::setAudioContext()
{
    co_return; // desktops have no audio context
}

QCoro::Task<> QtAudioPlayer::setReleaseMode(ReleaseMode mode)
{
    _mode = mode;
    const bool loop = mode == ReleaseMode::Loop;
    _post([loop](Core &core) {
        core.looping = loop;
        if (core.backEnd)
            core.backEnd->setLooping(loop);
    });
    co_return;
}

QCoro::Task<> QtAudioPlayer::setVolume(double volume)
{
    _post([volume](Core &core) {
        core.volume = volume;
        if (core.backEnd)
            core.backEnd->setVolume(volume);
    });
    co_return;
}

QCoro::Task<> QtAudioPlayer::playAsset(QString fileName, double volume)
{
    co_await _play(appAssetPath(QStringLiteral("assets/") + fileName), volume);
}

QCoro::Task<> QtAudioPlayer::playFile(QString path, double volume)
{
    co_await _play(std::move(path), volume);
}

QCoro::Task<> QtAudioPlayer::_play(QString path, double volume)
{
    if (!QFileInfo(path).isFile())
        throw playerError(QStringLiteral("No such sound: %1").arg(path));
    const quint64 request = ++_requests;
    const auto answer = std::make_shared<PlayAnswer>();
    Wakeup wakeup;
    answer->waiter = &wakeup;
    _post([answer, path, volume, request](Core &core) {
        QString error;
        try {
            if (!core.backEnd) {
                core.backEnd = core.factory();
                core.backEnd->setLooping(core.looping);
            }
            core.volume = volume;
            core.backEnd->setVolume(volume);
            core.backEnd->endOfMedia = [owner = core.owner, request] {
                postToGuiThread([owner, request] {
                    if (QtAudioPlayer *player = owner->data())
                        player->_endOfMedia(request);
                });
            };
            core.backEnd->play(path);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
            if (error.isEmpty())
                error = QStringLiteral("the sound could not start");
        }
        postToGuiThread([answer, error] {
            answer->done = true;
            answer->error = error;
            if (answer->waiter)
                answer->waiter->fire();
        });
    });

    // The GUI thread waits without blocking, and not for ever: a sound server that hangs
    // costs the sound, not the screen that asked for it.
    const std::chrono::milliseconds answerLimit = _answerLimit; // the player may go while this waits
    const std::function<bool()> answered = [&answer] { return answer->done; };
    const bool done = co_await waitForWakeups(wakeup, answered, answerLimit);
    answer->waiter = nullptr;
    if (!done)
        throw playerError(QStringLiteral("The audio service did not answer within %1 s")
                              .arg(double(answerLimit.count()) / 1000.0));
    if (!answer->error.isEmpty())
        throw playerError(answer->error);
}

QCoro::Task<> QtAudioPlayer::pause()
{
    ++_requests;
    _post([](Core &core) {
        if (core.backEnd)
            core.backEnd->pause();
    });
    co_return;
}

QCoro::Task<> QtAudioPlayer::stop()
{
    ++_requests;
    _post([](Core &core) {
        if (core.backEnd)
            core.backEnd->stop();
    });
    co_return;
}

QCoro::Task<> QtAudioPlayer::release()
{
    _release();
    co_return;
}

QCoro::Task<> QtAudioPlayer::dispose()
{
    _release();
    co_return;
}

} // namespace brimble
