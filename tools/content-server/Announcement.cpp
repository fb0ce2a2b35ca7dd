/*
 * Puts the server on the local network under a name, from command-line option to published record.
 * startAnnouncing joins the name and port with the serial that servedManifestSerial reads from the
 * pack folder. A folder watcher sends later changes through that same reader, so the first record
 * and its updates follow the same rules.
 */
#include "Announcement.h"

#include "discovery/AvahiAnnouncer.h"
#include "discovery/DiscoveryRecords.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <cstdio>
#include <memory>

namespace brimble::content_server {

namespace {
// A manifest lists a few dozen packs; anything far larger is not read for its serial.
constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;
} // namespace

QStringList announceArguments(const QStringList &arguments)
{
    QStringList result;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Index 0 is the program path and is copied untouched. "--announce Lab" uses up two
        // arguments and yields three, while "--announce --other" keeps both as they are, because
        // the second starts with a dash.
        if (i > 0 && argument.startsWith(QLatin1String("--announce="))) {
            // An empty name (as a unit file's unset variable gives) is the default name.
            const QString name = argument.mid(int(qstrlen("--announce=")));
            result << QStringLiteral("--announce");
            if (!name.isEmpty())
                result << QStringLiteral("--announce-name") << name;
        } else if (i > 0 && argument == QLatin1String("--announce") && i + 1 < arguments.size() &&
                   !arguments.at(i + 1).startsWith(u'-')) {
            result << argument << QStringLiteral("--announce-name") << arguments.at(i + 1);
            ++i;
        } else {
            result << argument;
        }
    }
    return result;
}

QString defaultAnnounceName()
{
    QString name = QStringLiteral("Brimble lessons on %1").arg(QSysInfo::machineHostName());
    // The limit counts UTF-8 bytes, so the length is measured again after each cut. The fixed
    // words take 19 bytes, leaving 44 for an ASCII host name.
    while (name.toUtf8().size() > kMaxAnnouncedNameBytes)
        name.chop(1);
    return name;
}

std::optional<qint64> servedManifestSerial(const QString &packRoot)
{
    const QString manifestPath = packRoot + QStringLiteral("/manifest.json");
    if (!QFileInfo::exists(manifestPath + QStringLiteral(".sig")))
        return std::nullopt;
    QFile manifest(manifestPath);
    if (!manifest.open(QIODevice::ReadOnly) || manifest.size() > kMaxManifestBytes)
        return std::nullopt;
    // Malformed JSON or a root that is not an object yields an empty object, so the value is
    // undefined and fails the number test below.
    const QJsonValue serial =
        QJsonDocument::fromJson(manifest.read(kMaxManifestBytes)).object().value(u"serial");
    if (!serial.isDouble())
        return std::nullopt;
    const double value = serial.toDouble();
    // The range is tested before the cast because converting a double that qint64 cannot hold is
    // undefined. Within this range doubles hold whole numbers exactly; 12.5 casts to 12, differs
    // and is rejected.
    if (value < 0 || value > 9.0e15 || value != double(qint64(value)))
        return std::nullopt;
    return qint64(value);
}

void startAnnouncing(QObject *owner, const QString &name, quint16 port, const QString &packRoot)
{
    auto *announcer = new AvahiAnnouncer(owner);
    // Shared ownership keeps the flag alive in the handler after this function returns.
    auto saidUnavailable = std::make_shared<bool>(false);
    QObject::connect(announcer, &AvahiAnnouncer::established, owner, [](const QString &announced) {
        std::fprintf(stderr, "brimble-content-server: announced on the local network as \"%s\"\n",
                     qPrintable(announced));
        std::fflush(stderr);
    });
    QObject::connect(
        announcer, &AvahiAnnouncer::unavailable, owner, [saidUnavailable](const QString &reason) {
            if (std::exchange(*saidUnavailable, true))
                return;
            std::fprintf(stderr,
                         "brimble-content-server: not announced on the local network (%s); serving anyway\n",
                         qPrintable(reason));
            std::fflush(stderr);
        });
    // Comes after both connections so that a signal emitted during the call is heard.
    announcer->announce(name, port, announcementTxt(QStringLiteral("/"), servedManifestSerial(packRoot)));
    // A manifest and its signature are replaced by renames in the folder.
    auto *watcher = new QFileSystemWatcher({packRoot}, owner);
    QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, announcer, [announcer, packRoot] {
        announcer->setTxt(announcementTxt(QStringLiteral("/"), servedManifestSerial(packRoot)));
    });
}

} // namespace brimble::content_server
