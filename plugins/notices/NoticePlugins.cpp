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
    services.set<MessagingClient>(std::make_shared<DesktopMessagingClient>());
    services.set<LocalNotifications>(std::make_shared<FreedesktopNotifications>());
}

} // namespace brimble
