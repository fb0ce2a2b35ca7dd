#include "AudioThread.h"

#include "QtAudioPlayer.h"
#include "base/Logging.h"

#include <QDeadlineTimer>
#include <QThread>

#include <exception>

#if defined(Q_OS_LINUX)
#include <cstring>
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

#if defined(Q_OS_LINUX)
// GLib's list node, as GStreamer's registry functions return it.
struct GListNode {
    void *data;
    GListNode *next;
    GListNode *prev;
};

// Qt Multimedia watches every kind of media device that GStreamer can list from its
// start (cameras, capture cards, Vulkan devices, microphones), which loads those
// plugins and the libraries behind them (tens of MiB). The app only plays sound: the
// device providers that offer no audio output are ranked out of this process's view of
// the registry, so they are never loaded. The registry on disk is not changed.
void keepAudioOutputDevicesOnly(void *library)
{
    using ListProviders = GListNode *(*)(int);
    using HasClasses = int (*)(void *, const char *);
    using SetRank = void (*)(void *, unsigned);
    using FreeList = void (*)(GListNode *);
    auto list = reinterpret_cast<ListProviders>(
        dlsym(library, "gst_device_provider_factory_list_get_device_providers"));
    auto hasClasses = reinterpret_cast<HasClasses>(dlsym(library, "gst_device_provider_factory_has_classes"));
    auto setRank = reinterpret_cast<SetRank>(dlsym(library, "gst_plugin_feature_set_rank"));
    auto freeList = reinterpret_cast<FreeList>(dlsym(library, "gst_plugin_feature_list_free"));
    if (!list || !hasClasses || !setRank || !freeList)
        return;
    GListNode *providers = list(1); // every provider that a device monitor would start
    for (GListNode *node = providers; node; node = node->next) {
        if (!hasClasses(node->data, "Audio/Sink"))
            setRank(node->data, 0);
    }
    freeList(providers);
}

// GLib's default log handler, and the one message of GStreamer's audio library that is
// dropped: mpg123's decoder asks for an empty buffer for an MP3's first frame when that
// frame holds only the encoder's header (GStreamer 1.22), which costs nothing but a
// CRITICAL line for every voice that plays.
using GLogHandler = void (*)(const char *, int, const char *, void *);
GLogHandler defaultGLogHandler = nullptr;
constexpr char kEmptyFrameAssertion[] =
    "gst_audio_decoder_allocate_output_buffer: assertion 'size > 0' failed";

void filterAudioLibraryLog(const char *domain, int level, const char *message, void *data)
{
    if (message && std::strcmp(message, kEmptyFrameAssertion) == 0)
        return;
    defaultGLogHandler(domain, level, message, data);
}

// Sends the audio library's CRITICAL messages through filterAudioLibraryLog.
void filterMpg123HeaderAssertion()
{
    using SetHandler = unsigned (*)(const char *, int, GLogHandler, void *);
    auto setHandler = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "g_log_set_handler"));
    defaultGLogHandler = reinterpret_cast<GLogHandler>(dlsym(RTLD_DEFAULT, "g_log_default_handler"));
    if (setHandler && defaultGLogHandler) {
        constexpr int kCritical = 1 << 3; // G_LOG_LEVEL_CRITICAL
        setHandler("GStreamer-Audio", kCritical, &filterAudioLibraryLog, nullptr);
    }
}

// The music and voices are MP3. GStreamer ranks FFmpeg's MP3 decoder and mpg123's alike
// and then takes FFmpeg's, whose plugin loads FFmpeg's libraries and registers every
// codec they know (about 25 MiB); mpg123's is put first.
void preferMpg123(void *library)
{
    using Registry = void *(*)();
    using Lookup = void *(*)(void *, const char *);
    using GetRank = unsigned (*)(void *);
    using SetRank = void (*)(void *, unsigned);
    using Unref = void (*)(void *);
    auto registry = reinterpret_cast<Registry>(dlsym(library, "gst_registry_get"));
    auto lookup = reinterpret_cast<Lookup>(dlsym(library, "gst_registry_lookup_feature"));
    auto getRank = reinterpret_cast<GetRank>(dlsym(library, "gst_plugin_feature_get_rank"));
    auto setRank = reinterpret_cast<SetRank>(dlsym(library, "gst_plugin_feature_set_rank"));
    auto unref = reinterpret_cast<Unref>(dlsym(library, "gst_object_unref"));
    if (!registry || !lookup || !getRank || !setRank || !unref)
        return;
    if (void *decoder = lookup(registry(), "mpg123audiodec")) {
        setRank(decoder, getRank(decoder) + 1);
        unref(decoder);
    }
}
#endif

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
    // The library stays loaded for the run, as Qt's media plugin uses it.
    using InitCheck = int (*)(int *, char ***, void **);
    auto init = reinterpret_cast<InitCheck>(dlsym(library, "gst_init_check"));
    if (init && init(nullptr, nullptr, nullptr)) {
        keepAudioOutputDevicesOnly(library);
        preferMpg123(library);
        filterMpg123HeaderAssertion();
    }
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
