#include "Fullscreen.h"

#include "base/Async.h"
#include "platform/Navigator.h"
#include "platform/PlatformServices.h"
#include "platform/SystemUi.h"

#include <QTimer>

namespace brimble {

QCoro::Task<> _enterFullscreen()
{
    SystemUi *ui = PlatformServices::instance().find<SystemUi>();
    if (!ui)
        co_return;
    co_await ui->setImmersiveSticky();
    co_await ui->setTransparentOverlayStyle();
}

void _restoreFullscreenSoon()
{
    spawn(_enterFullscreen());
    for (const auto delay : kFullscreenRetryDelays)
        QTimer::singleShot(delay, [] { spawn(_enterFullscreen()); });
}

void _navigateToHome()
{
    if (Navigator *navigator = PlatformServices::instance().find<Navigator>())
        navigator->popUntilFirst();
}

} // namespace brimble
