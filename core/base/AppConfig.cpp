/*
 * Turns settings and build-time defaults into the addresses and folders the program uses, and
 * decides which addresses may be contacted. contentServerBase looks the setting up again on every
 * call and hands the other content server functions one normalised text, a web address or a
 * folder. The address rules build on it: isAllowedPackAddress widens isAllowedServerAddress, whose
 * last case compares hosts with that base. The folder functions build paths as text and create
 * nothing on disk.
 */
#include "AppConfig.h"
#include "AppSettings.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>

#if !defined(BRIMBLE_CONTENT_SERVER_DEFAULT) || !defined(BRIMBLE_BIN_TO_DATADIR) ||                          \
    !defined(BRIMBLE_BIN_TO_PRIVATE_LIBDIR)
#error "the build defines the content server default and the installed layout"
#endif

namespace brimble {

QString contentServerBase()
{
    QString base =
        settingText(kContentServerSetting, QStringLiteral(BRIMBLE_CONTENT_SERVER_DEFAULT)).trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

QString contentServerFolder()
{
    // The same two forms as in contentServerUrl.
    const QString base = contentServerBase();
    if (base.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        QString folder = QUrl(base).toLocalFile();
        while (folder.endsWith(u'/'))
            folder.chop(1);
        return folder;
    }
    if (QDir::isAbsolutePath(base))
        return base;
    return {};
}

QUrl contentServerUrl(const QString &path)
{
    const QString base = contentServerBase();
    // A folder (a mirror on a USB stick or a shared drive) serves as the content server:
    // "file:///media/usb/brimble" or a plain absolute path.
    if (base.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
        return QUrl::fromLocalFile(QUrl(base).toLocalFile() + path);
    // An empty base is what "/" was cut to, so the path then starts at the root folder.
    if (QDir::isAbsolutePath(base) || base.isEmpty())
        return QUrl::fromLocalFile(base + path);
    return QUrl(base + path);
}

bool isAllowedServerAddress(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme != u"http")
        return false;
    const QString host = url.host();
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    if (!address.isNull() && address.isLoopback())
        return true;
    // A school's own server on its network, when the machine's settings say so.
    if (host.isEmpty() || !settingFlag(kAllowPlainHttpSetting, false))
        return false;
    // A folder as base has an empty host, which is why an empty host was turned away above: two
    // empty texts would match. The port plays no part.
    return host.compare(QUrl(contentServerBase()).host(), Qt::CaseInsensitive) == 0;
}

QString allowedServersText()
{
    // Keep these conditions in step with the last case of isAllowedServerAddress.
    const QString host = QUrl(contentServerBase()).host();
    if (settingFlag(kAllowPlainHttpSetting, false) && !host.isEmpty())
        return QStringLiteral("only https, http on this machine, or http from the content server's own "
                              "host %1 (allow_plain_http), is allowed")
            .arg(host);
    return QStringLiteral("only https, or http on this machine, is allowed (allow_plain_http is off)");
}

QString addressForDisplay(const QUrl &url)
{
    return addressForDisplay(url.toString());
}

QString addressForDisplay(const QString &address)
{
    // Masked as written (a folder path has no user information and stays as it is), so
    // that an address QUrl would refuse is masked too.
    static const QRegularExpression password(
        QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://[^/?#@:]*:)[^/?#]*@"));
    QString shown = address;
    return shown.replace(password, QStringLiteral("\\1***@"));
}

bool isAllowedPackAddress(const QUrl &url)
{
    if (isAllowedServerAddress(url))
        return true;
    return url.isValid() && url.scheme().compare(u"http", Qt::CaseInsensitive) == 0 &&
           !url.host().isEmpty() && !publisherKeysText().isEmpty();
}

QString appSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/brimble-education");
}

QString appConfigDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/brimble-education");
}

} // namespace brimble

#include <QCoreApplication>
#include <QDir>

namespace brimble {

QString appAssetsRoot()
{
    const QString overridden = qEnvironmentVariable("BRIMBLE_ASSETS_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    // Needs a QCoreApplication to exist. cleanPath folds ".." as text, without resolving links:
    // "/usr/bin/../share" becomes "/usr/share".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                           QStringLiteral(BRIMBLE_BIN_TO_DATADIR));
}

QString appPrivateLibraryDirectory()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                           QStringLiteral(BRIMBLE_BIN_TO_PRIVATE_LIBDIR));
}

QString appAssetPath(const QString &relativePath)
{
    return appAssetsRoot() + u'/' + relativePath;
}

} // namespace brimble
