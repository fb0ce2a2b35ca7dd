/*
 * Asks the platform's SystemUi service to hide the system bars, at once and again from timers, and
 * returns to the first page through the Navigator service; a service that is not found makes the
 * call do nothing.
 */
#include "Fullscreen.h"

#include "base/Async.h"
#include "base/Clock.h"
#include "platform/Navigator.h"
#include "platform/PlatformServices.h"
#include "platform/SystemUi.h"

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
    // All retries are queued here and run even when an earlier attempt succeeded.
    for (const auto delay : kFullscreenRetryDelays)
        Clock::current().schedule(delay, nullptr, [] { spawn(_enterFullscreen()); });
}

void _navigateToHome()
{
    if (Navigator *navigator = PlatformServices::instance().find<Navigator>())
        navigator->popUntilFirst();
}

} // namespace brimble
