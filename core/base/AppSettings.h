#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace brimble {

// Settings of the app and the command-line tools that a user or a machine's
// administrator may choose. Each setting is taken from the first of these that has it:
//
//   1. its environment variable;
//   2. the user's file, $XDG_CONFIG_HOME/brimble-education/settings.conf;
//   3. the machine's files, brimble-education/settings.conf in each folder of
//      $XDG_CONFIG_DIRS (by default /etc/xdg/brimble-education/settings.conf), the
//      first folder first;
//   4. the build's default.
//
// A settings file holds "key = value" lines; blank lines and lines starting with '#'
// are ignored. A file that cannot be read, is too large, or has a line that is not a
// setting is reported on stderr and its readable settings still count; of the lines
// that are not settings, the first few are named and the rest counted in one line.
struct Setting {
    const char *key;         // in the files
    const char *environment; // the environment variable
};

// The content server's base address, a string whatever its form.
inline constexpr Setting kContentServerSetting{"content_server", "BRIMBLE_CONTENT_SERVER"};
// Start in true full screen (classrooms, kiosks): true or false.
inline constexpr Setting kFullscreenSetting{"fullscreen", "BRIMBLE_FULLSCREEN"};
// Accept plain http from the content server's own host, for a school's server on its
// own network: true or false. Loopback addresses never need it.
inline constexpr Setting kAllowPlainHttpSetting{"allow_plain_http", "BRIMBLE_ALLOW_PLAIN_HTTP"};
// The publishers' Ed25519 public keys (base64, separated by commas). When set, a pack
// manifest is used only when one of them signed it; see ManifestSignature.h.
inline constexpr Setting kPublisherKeysSetting{"publisher_keys", "BRIMBLE_PUBLISHER_KEYS"};
// The public keys (Ed25519, base64, separated by commas) of the school servers whose
// notices this machine shows when it listens to a server other than content_server
// (one found on the local network); see notices/NoticeTrust.h.
inline constexpr Setting kNoticeKeysSetting{"notice_keys", "BRIMBLE_NOTICE_KEYS"};
// Look for content servers announced on the local network (a school's server): true
// (the default) or false.
inline constexpr Setting kDiscoverServersSetting{"discover_servers", "BRIMBLE_DISCOVER_SERVERS"};
// Use a server found on the local network even when its manifest is not signed by a
// publisher key: true or false (the default). Signed manifests never need it.
inline constexpr Setting kTrustLocalServersSetting{"trust_local_servers", "BRIMBLE_TRUST_LOCAL_SERVERS"};

// The bound of the cache of checked videos and pictures, in MiB (default 2048).
inline constexpr Setting kMediaCacheSizeSetting{"media_cache_size", "BRIMBLE_MEDIA_CACHE_SIZE"};
// The machine's class in the school ("2B", any short text), sent with its push token
// registration so that a teacher can send a notice to one class; see
// notices/PushNotificationService.h.
inline constexpr Setting kClassSetting{"class", "BRIMBLE_CLASS"};
// The name this machine gives the school's server with its registration; by default the
// computer's name as the desktop shows it (the host name).
inline constexpr Setting kDeviceNameSetting{"device_name", "BRIMBLE_DEVICE_NAME"};

// Every setting, in the order brimble-packs settings lists them. The files accept these
// keys and no others.
inline constexpr Setting kSettings[] = {
    kContentServerSetting, kAllowPlainHttpSetting, kDiscoverServersSetting, kTrustLocalServersSetting,
    kFullscreenSetting,    kPublisherKeysSetting,  kNoticeKeysSetting,      kMediaCacheSizeSetting,
    kClassSetting,         kDeviceNameSetting};

inline constexpr const char *kSettingsFileName = "brimble-education/settings.conf";
// A settings file is a few lines; anything larger is not one.
inline constexpr qint64 kMaxSettingsFileBytes = 64 * 1024;
// The lines of one file that are not settings named one by one; the rest are counted.
inline constexpr int kMaxReportedSettingsLines = 10;

struct SettingValue {
    QString value;
    QString source; // "command line", "environment NAME", the file's path, or "default"
};

// The setting's value and where it came from; nullopt when nothing sets it.
std::optional<SettingValue> lookupSetting(const Setting &setting);
// A value given on a program's command line (brimble-packs --server) that stands in for
// the setting's environment variable for the rest of this process, without changing the
// environment. An empty value removes it.
void setCommandLineSetting(const Setting &setting, const QString &value);
// The publisher keys in effect: the setting, or else the build's default (empty when
// the build names none).
QString publisherKeysText();
// The setting's text, or the default.
QString settingText(const Setting &setting, const QString &defaultValue);
// A yes/no setting: true/yes/on/1 or false/no/off/0 (any case). Another value is
// reported on stderr and the default holds.
bool settingFlag(const Setting &setting, bool defaultValue);

// The settings files that exist, the user's first. The files are read once per run;
// reloadSettingsFiles() reads them again (after the XDG folders change).
QStringList settingsFiles();
void reloadSettingsFiles();

} // namespace brimble
