/*
 * Creates the desktop's device information, messaging and notification services, links
 * notification clicks to the messaging client and registers all three under their platform
 * interfaces. The link is made before the two are registered, and Qt ends it when either object is
 * destroyed.
 */
#include "NoticePlugins.h"

#include "device_info/LinuxDeviceInfoSource.h"
#include "messaging/DesktopMessagingClient.h"
#include "notifications/FreedesktopNotifications.h"
#include "platform/PlatformServices.h"

namespace brimble {

void registerNoticePlugins()
{
    PlatformServices &services = PlatformServices::instance();
    services.set<DeviceInfoSource>(std::make_shared<LinuxDeviceInfoSource>());
    auto messaging = std::make_shared<DesktopMessagingClient>();
    auto notifications = std::make_shared<FreedesktopNotifications>();
    // A click on a notice's notification reports the notice as opened.
    QObject::connect(notifications.get(), &FreedesktopNotifications::activated, messaging.get(),
                     &DesktopMessagingClient::notificationActivated);
    services.set<MessagingClient>(messaging);
    services.set<LocalNotifications>(notifications);
}

} // namespace brimble
