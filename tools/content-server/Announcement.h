#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace brimble::content_server {

// The command line with "--announce NAME" and "--announce=NAME" written as "--announce
// --announce-name NAME", which QCommandLineParser reads. The server takes no positional
// arguments, so a word after --announce that is not an option can only be its name.
// "--announce=" with nothing after it is "--announce".
QStringList announceArguments(const QStringList &arguments);

// A DNS-SD instance name is one DNS label.
inline constexpr int kMaxAnnouncedNameBytes = 63;

// "Brimble lessons on HOSTNAME", shortened to kMaxAnnouncedNameBytes.
QString defaultAnnounceName();

// The top-level "serial" of the signed manifest in `packRoot` (manifest.json with its
// signature manifest.json.sig beside it); nullopt when it is unsigned, unreadable or has
// no whole-number serial.
std::optional<qint64> servedManifestSerial(const QString &packRoot);

// Announces the server on the local network until `owner` is destroyed, with the serial
// of the manifest in `packRoot` (announced anew when a new manifest is published there);
// says on stderr under which name, or once why it cannot (the server serves anyway).
void startAnnouncing(QObject *owner, const QString &name, quint16 port, const QString &packRoot);

} // namespace brimble::content_server
