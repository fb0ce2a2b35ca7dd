#pragma once

#include <QString>
#include <QUrl>

namespace brimble {

// The content server's base address: the build-time setting, unless the
// environment variable BRIMBLE_CONTENT_SERVER names another one. No trailing slash.
QString contentServerBase();

// The base address followed by a fixed endpoint path ("/resource/..."). When the base
// address is a local folder (a "file:" URL or an absolute path), a file URL below it.
QUrl contentServerUrl(const QString &path);

// Whether a server address may be used: https anywhere, plain http only on the
// loopback interface (the sample server and tests).
bool isAllowedServerAddress(const QUrl &url);

// The per-user application-support directory ($XDG_DATA_HOME/brimble-education)
// and the configuration directory ($XDG_CONFIG_HOME/brimble-education). Shared by
// the app and the command-line tools so that both see the same packs.
QString appSupportDirectory();
QString appConfigDirectory();

} // namespace brimble

namespace brimble {

// The absolute path of an app asset given by its path in the source tree, such as
// "assets/main.gif" or "server_assets/source/shared_assets/left.png". The assets are
// installed next to the program (share/brimble-education); BRIMBLE_ASSETS_DIR
// overrides the folder.
QString appAssetPath(const QString &relativePath);
QString appAssetsRoot();

} // namespace brimble
