#pragma once

namespace brimble {

// Puts the desktop's local notifications, device information and push messaging
// client into PlatformServices. Called once by the host at start-up.
void registerNoticePlugins();

} // namespace brimble
