#include "MediaWarmUp.h"

#include "base/Wakeup.h"

#include <QCoroSignal>
#include <QPointer>
#include <QThread>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#endif

namespace brimble {

namespace {
QPointer<QThread> &warmUpThread()
{
    static QPointer<QThread> thread;
    return thread;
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
} // namespace

void warmUpMediaFramework()
{
    if (warmUpThread())
        return;
    QThread *thread = QThread::create(initializeMediaBackEnd);
    thread->setObjectName(QStringLiteral("brimble-media-warm-up"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    warmUpThread() = thread;
    thread->start();
}

QCoro::Task<> mediaFrameworkReady()
{
    QThread *thread = warmUpThread();
    if (!thread)
        co_return;
    Wakeup ready;
    QObject::connect(thread, &QThread::finished, &ready, &Wakeup::fire);
    QObject::connect(thread, &QObject::destroyed, &ready, &Wakeup::fire);
    if (thread->isFinished())
        co_return;
    co_await qCoro(&ready, &Wakeup::fired);
}

} // namespace brimble
