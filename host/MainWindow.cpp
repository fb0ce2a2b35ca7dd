#include "MainWindow.h"

#include "appchannel/AppChannelHost.h"
#include "audio/QtAudioPlayer.h"
#include "base/AppSettings.h"
#include "discovery/AvahiServerDiscovery.h"
#include "notices/NoticePlugins.h"
#include "platform/MemoryRelease.h"
#include "platform/PlatformServices.h"
#include "preferences/FilePreferencesStore.h"
#include "systemui/DesktopSystemUi.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brimble {

QSizeF minimumContentSize(const QSizeF &available)
{
    const double widthLimit = std::min(0.7 * available.width(), 1280.0);
    const double widthFromHeight = std::min(0.7 * available.height(), 720.0) * 16.0 / 9.0;
    const double width = std::min(widthLimit, widthFromHeight);
    return {width, width * 9.0 / 16.0};
}

void setUpMainWindow(QQuickView &window, const WindowOptions &options)
{
    QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QSizeF minimum = minimumContentSize(screen->availableGeometry().size());
        window.setMinimumSize(QSize(int(std::ceil(minimum.width())), int(std::ceil(minimum.height()))));
        window.resize(window.minimumSize().expandedTo(window.size()));
    }
    QPointer<QQuickView> guard(&window);
    const bool fullscreen = options.fullscreen;
    QTimer::singleShot(0, &window, [guard, fullscreen] {
        if (!guard)
            return;
        if (fullscreen) {
            // Cover the whole screen also where no window manager handles the request.
            if (QScreen *screen = guard->screen())
                guard->setGeometry(screen->geometry());
            guard->showFullScreen();
        } else if (!(guard->windowStates() & Qt::WindowMaximized)) {
            guard->showMaximized();
        }
    });
}

#if defined(__GLIBC__)
namespace {
// glibc keeps the heap pages that the process frees (a screen's items, pictures and
// compiled QML) for later; malloc_trim gives the free ones back.
class GlibcMemoryRelease final : public MemoryRelease {
public:
    void releaseFreedMemory() override { malloc_trim(0); }
};
} // namespace
#endif

void RegisterGeneratedPlugins()
{
    PlatformServices &services = PlatformServices::instance();
    // The audio player.
    services.setAudioPlayerFactory([] { return std::make_unique<QtAudioPlayer>(); });
    // Device information, push messaging and local notifications. There is no file
    // selection dialog plugin: nothing in the app asks for one.
    registerNoticePlugins();
    // The key-value preferences.
    services.set<PreferencesStore>(std::make_shared<FilePreferencesStore>());
    // The system UI and the app lifecycle.
    services.set<SystemUi>(std::make_shared<DesktopSystemUi>());
    // The app's own channel: speaking words, saving pictures, closing.
    installAppChannelHandler();
    // Content servers announced on the local network, unless the setting turns it off.
    if (settingFlag(kDiscoverServersSetting, true))
        services.set<ServerDiscovery>(std::make_shared<AvahiServerDiscovery>());
#if defined(__GLIBC__)
    // Freed memory back to the system once a screen has gone.
    services.set<MemoryRelease>(std::make_shared<GlibcMemoryRelease>());
#endif
}

} // namespace brimble
