#include "AudioThread.h"

#include "QtAudioPlayer.h"
#include "base/Logging.h"

#include <QDeadlineTimer>
#include <QThread>

#include <exception>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace brimble {

namespace {

#if defined(Q_OS_LINUX)
constexpr int kWarmUpNice = 10;
#endif

struct AudioThread {
    QThread *thread = nullptr;
    QObject *context = nullptr; // lives on thread
};

AudioThread &audioThread()
{
    static AudioThread state;
    return state;
}

// Initialises GStreamer, the media back end of Qt Multimedia on Linux, which builds or
// checks its plugin registry. Qt's own initialisation later finds it done. GStreamer is
// looked up at run time: the app does not link it, Qt's media plugin does.
void initializeMediaBackEnd()
{
#if defined(Q_OS_LINUX)
    void *library = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    if (!library)
        library = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        return;
    using InitCheck = int (*)(int *, char ***, void **);
    if (auto init = reinterpret_cast<InitCheck>(dlsym(library, "gst_init_check")))
        init(nullptr, nullptr, nullptr);
        // The library stays loaded for the run, as Qt's media plugin uses it.
#endif
}

// The audio thread's first work: starting the media framework and loading the audio
// library, on a helper thread of the lowest priority, so that it takes only what the GUI
// and render threads leave (the splash animates meanwhile). On Linux the priority is the
// thread's nice value, which GStreamer's registry scanner process inherits. Players'
// work waits behind it on the audio thread.
void warmUp()
{
    QThread *helper = QThread::create([] {
#if defined(Q_OS_LINUX)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWarmUpNice);
#endif
        initializeMediaBackEnd();
        try {
            loadQtMediaBackEnd();
        } catch (const std::exception &e) {
            qCWarning(lcAudio).noquote() << "No sound:" << e.what();
        }
    });
    helper->start(QThread::LowestPriority);
    helper->wait();
    delete helper;
}
} // namespace

void startAudioThread()
{
    AudioThread &state = audioThread();
    if (state.thread)
        return;
    state.thread = new QThread();
    state.thread->setObjectName(QStringLiteral("brimble-audio"));
    state.context = new QObject();
    state.context->moveToThread(state.thread);
    // A thread left behind by stopAudioThread cleans up after itself once it ends.
    QObject::connect(state.thread, &QThread::finished, state.context, &QObject::deleteLater);
    QObject::connect(state.thread, &QThread::finished, state.thread, &QObject::deleteLater);
    state.thread->start();
    QMetaObject::invokeMethod(state.context, &warmUp, Qt::QueuedConnection);
}

QObject *audioThreadContext()
{
    startAudioThread();
    return audioThread().context;
}

bool stopAudioThread(std::chrono::milliseconds limit)
{
    AudioThread &state = audioThread();
    if (!state.thread)
        return true;
    QThread *thread = std::exchange(state.thread, nullptr);
    QObject *context = std::exchange(state.context, nullptr);
    // Queued behind the work already posted, which thus still runs (players releasing
    // their media objects on their own thread).
    QMetaObject::invokeMethod(
        context, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    if (!thread->wait(QDeadlineTimer(limit))) {
        qCWarning(lcAudio) << "The audio service does not answer; leaving it behind";
        return false;
    }
    delete thread; // the context went with the thread's end
    return true;
}

} // namespace brimble
