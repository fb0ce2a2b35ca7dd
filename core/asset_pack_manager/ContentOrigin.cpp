/*
 * Derives a base address from the manifest's address, resolves page addresses below it, and
 * converts the result to and from a small JSON record. ofManifest ends the base in "/", which
 * resolve relies on, since relative resolution replaces whatever follows the last slash.
 * fromRecord checks the base and kind again, because a record is plain text read back.
 */
#include "ContentOrigin.h"

#include "ManifestSource.h"
#include "base/AppConfig.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace brimble {

namespace {

// A record is a few short texts; anything larger is not one.
constexpr qsizetype kMaxRecordLength = 4096;

// These words are stored in records, so changing one makes fromRecord refuse records written
// before.
QString kindText(ContentOrigin::Kind kind)
{
    switch (kind) {
    case ContentOrigin::Kind::Configured:
        return QStringLiteral("configured");
    case ContentOrigin::Kind::Found:
        return QStringLiteral("found");
    case ContentOrigin::Kind::Folder:
        return QStringLiteral("folder");
    }
    return {};
}

} // namespace

// Built from parts, so a user name, password or query in the base stays out of the texts
// ofManifest makes from it.
QUrl ContentOrigin::root() const
{
    if (base.isLocalFile())
        return base;
    QUrl url;
    url.setScheme(base.scheme());
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(QStringLiteral("/"));
    return url;
}

QString ContentOrigin::resolve(const QString &address) const
{
    const QUrl url(address, QUrl::TolerantMode);
    if (address.isEmpty() || !url.isValid() || !url.scheme().isEmpty() || base.isEmpty())
        return address;
    // Below the base address whatever the page wrote: a leading "/" does not lead to the
    // root of a server whose base has a path, nor out of a folder.
    QString relative = address;
    // With a base path of /school/, "/resource/a.png" becomes /school/resource/a.png; with its
    // slash kept it would become /resource/a.png. All leading slashes go, because "//x/y" would
    // name a host x.
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);
    const QUrl resolved = base.resolved(QUrl(relative, QUrl::TolerantMode));
    return base.isLocalFile() ? resolved.toString(QUrl::FullyEncoded) : resolved.toString();
}

QString ContentOrigin::kindName() const
{
    return kindText(kind);
}

ContentOrigin ContentOrigin::ofManifest(const QUrl &manifestUrl, const QString &foundName)
{
    ContentOrigin origin;
    const QString suffix = QString::fromLatin1(ManifestSource::kManifestPath);
    if (manifestUrl.isLocalFile()) {
        const QString path = manifestUrl.toLocalFile();
        QString folder = path.endsWith(suffix) ? path.chopped(suffix.size()) : QFileInfo(path).absolutePath();
        if (!folder.endsWith(u'/'))
            folder += u'/';
        origin.base = QUrl::fromLocalFile(folder);
        origin.kind = Kind::Folder;
        // Drops the closing slash from the text, except for the root folder, whose whole path is
        // "/".
        origin.displayName = QStringLiteral("the folder %1").arg(folder.chopped(folder.size() > 1 ? 1 : 0));
        return origin;
    }
    QUrl base = manifestUrl;
    base.setQuery(QString());
    base.setFragment(QString());
    QString path = base.path();
    // Either way the slash is added back below: /x/manifest.json, if it lacks the fixed path, is
    // cut to /x and becomes /x/.
    path = path.endsWith(suffix) ? path.chopped(suffix.size()) : path.left(path.lastIndexOf(u'/'));
    base.setPath(path + u'/');
    origin.base = base;
    if (foundName.isEmpty()) {
        origin.kind = Kind::Configured;
        origin.displayName = QStringLiteral("the content server %1").arg(addressForDisplay(origin.root()));
    } else {
        origin.kind = Kind::Found;
        origin.displayName =
            QStringLiteral("the school server \"%1\" (%2)").arg(foundName, addressForDisplay(origin.root()));
    }
    return origin;
}

std::optional<ContentOrigin> ContentOrigin::fromRecord(const QString &record)
{
    if (record.isEmpty() || record.size() > kMaxRecordLength)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(record.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    ContentOrigin origin;
    origin.base = QUrl(object.value(QLatin1String("base")).toString(), QUrl::StrictMode);
    const QString kind = object.value(QLatin1String("kind")).toString();
    origin.displayName = object.value(QLatin1String("name")).toString();
    const QString scheme = origin.base.scheme().toLower();
    // A missing or non-string member reads as an empty string, so these tests also refuse a record
    // without a base or name.
    if (!origin.base.isValid() || !origin.base.path().endsWith(u'/') ||
        (scheme != u"http" && scheme != u"https" && scheme != u"file") || origin.displayName.isEmpty())
        return std::nullopt;
    for (Kind candidate : {Kind::Configured, Kind::Found, Kind::Folder}) {
        if (kind == kindText(candidate))
            origin.kind = candidate;
    }
    // An unknown word matches no candidate and leaves the default Configured, so the word is
    // compared once more: "disk" differs from "configured" and is refused. The kind Folder and a
    // file address must also come together.
    if (kind != kindText(origin.kind) || (origin.kind == Kind::Folder) != origin.base.isLocalFile())
        return std::nullopt;
    return origin;
}

// The base is written fully encoded, which the strict parsing in fromRecord accepts. An origin
// whose base held a user name or password reads back unequal to this one.
QString ContentOrigin::toRecord() const
{
    QJsonObject object;
    // Never a password: the settings keep the configured server's address.
    object.insert(QLatin1String("base"), base.adjusted(QUrl::RemoveUserInfo).toString(QUrl::FullyEncoded));
    object.insert(QLatin1String("kind"), kindText(kind));
    object.insert(QLatin1String("name"), displayName);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace brimble
