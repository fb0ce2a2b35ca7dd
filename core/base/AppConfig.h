#pragma once

#include <QString>
#include <QUrl>

namespace brimble {

// The application id: the name of the desktop file and of the icon in the icon theme.
inline constexpr auto kApplicationId = "org.brimble.Education";

// The content server's base address: the setting "content_server" (environment
// BRIMBLE_CONTENT_SERVER, then the settings files, see AppSettings.h), or else the
// build-time default. No trailing slash.
QString contentServerBase();

// The base address followed by a fixed endpoint path ("/resource/..."). When the base
// address is a local folder (a "file:" URL or an absolute path), a file URL below it.
QUrl contentServerUrl(const QString &path);

// The folder that serves as the content server (a mirror on a USB stick, a shared
// drive) when the base address is a "file:" URL or an absolute path; else empty.
// No trailing slash.
QString contentServerFolder();

// Where the content server keeps the videos and pictures that pages play, below its
// base address.
inline constexpr auto kContentServerMediaPath = "/resource/brimbleeduction/assets/media";

// Whether a server address may be used: https anywhere, plain http on the loopback
// interface (the sample server and tests) and, when the setting "allow_plain_http"
// is on, from the content server's own host (a school's server on its network).
bool isAllowedServerAddress(const QUrl &url);

// What isAllowedServerAddress accepts under the settings in effect, as the end of a
// refusal ("only https, or http on this machine, is allowed").
QString allowedServersText();

// An address as adults are shown it (messages, logs, settings): a password in it is
// masked. Every address in a message goes through one of these.
QString addressForDisplay(const QUrl &url);
// The same for an address as written in a setting; a folder path stays as it is.
QString addressForDisplay(const QString &address);

// Whether the pack system (manifests, their signatures and archives) may use an
// address: as isAllowedServerAddress, and plain http from any host when publisher keys
// are set, because then the signature and the digests, not the road, are trusted.
bool isAllowedPackAddress(const QUrl &url);

// The per-user application-support directory ($XDG_DATA_HOME/brimble-education)
// and the configuration directory ($XDG_CONFIG_HOME/brimble-education). Shared by
// the app and the command-line tools so that both see the same packs.
QString appSupportDirectory();
QString appConfigDirectory();

} // namespace brimble

namespace brimble {

// The absolute path of an app asset given by its path in the source tree, such as
// "assets/main.gif" or "server_assets/source/shared_assets/left.png". The assets are
// found relative to the program (../share/brimble-education, in the build tree as
// after installation); BRIMBLE_ASSETS_DIR overrides the folder.
QString appAssetPath(const QString &relativePath);
QString appAssetsRoot();

// The folder of the app's private libraries, relative to the program
// (../lib/<multiarch>/brimble-education when installed under /usr).
QString appPrivateLibraryDirectory();

} // namespace brimble
