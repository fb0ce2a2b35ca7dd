/*
 * Builds a MachineInfo from small text files below a root directory. machineInfo() parses the
 * machine-info text for a display name and asks the host name reader when only blanks come back;
 * three firmware strings are then merged into one model name. A file that cannot be opened reads
 * as an empty string, so a missing value drops out and is no error.
 */
#include "LinuxDeviceInfoSource.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

namespace brimble {

namespace {
// Upper bound for one read: a longer file is cut off there, not rejected.
constexpr qint64 kMaxFileSize = 64 * 1024;

// Values that firmware makers leave in the tables when they did not fill them in.
bool isPlaceholder(const QString &value)
{
    // Entries must be in lower case, because the value is lowered before the lookup. Only a whole
    // match counts: "OEM" is dropped, "OEM Board" stays.
    static const QStringList placeholders{
        QStringLiteral("to be filled by o.e.m."),
        QStringLiteral("to be filled by oem"),
        QStringLiteral("system product name"),
        QStringLiteral("system manufacturer"),
        QStringLiteral("system version"),
        QStringLiteral("default string"),
        QStringLiteral("not applicable"),
        QStringLiteral("not specified"),
        QStringLiteral("none"),
        QStringLiteral("n/a"),
        QStringLiteral("0"),
        QStringLiteral("x.x"),
        QStringLiteral("oem"),
        QStringLiteral("o.e.m."),
    };
    return placeholders.contains(value.trimmed().toLower());
}

// Undoes shell quoting: "..." with backslash escapes, '...' taken literally.
QString unquote(QStringView value)
{
    QString result;
    QChar quote;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quote.isNull()) {
            if (c == u'"' || c == u'\'')
                quote = c;
            else if (c == u'\\' && i + 1 < value.size())
                result += value[++i];
            else if (c == u'#' && (i == 0 || value[i - 1].isSpace()))
                break;
            else
                result += c;
        } else if (c == quote) {
            // This ends the quoted stretch, not the value: "Living "'Room' gives Living Room.
            quote = QChar();
        } else if (quote == u'"' && c == u'\\' && i + 1 < value.size()) {
            result += value[++i];
        } else {
            result += c;
        }
    }
    return result;
}
} // namespace

LinuxDeviceInfoSource::LinuxDeviceInfoSource(QString rootDirectory, HostNameReader hostName)
    : _root(std::move(rootDirectory)), _hostName(std::move(hostName))
{
    // The default argument is an empty function, and calling that would throw.
    if (!_hostName)
        _hostName = [] { return QSysInfo::machineHostName(); };
}

QString LinuxDeviceInfoSource::readFile(const QString &relativePath) const
{
    QFile file(QDir(_root).filePath(relativePath));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(kMaxFileSize));
}

QString LinuxDeviceInfoSource::prettyHostNameFrom(const QString &machineInfoText)
{
    QString pretty;
    const QStringList lines = machineInfoText.split(u'\n');
    for (const QString &line : lines) {
        const QStringView trimmed = QStringView(line).trimmed();
        if (!trimmed.startsWith(u"PRETTY_HOSTNAME="))
            continue;
        // The last assignment wins, as in the shell.
        pretty = unquote(trimmed.mid(int(std::char_traits<char>::length("PRETTY_HOSTNAME="))));
    }
    return pretty;
}

QString LinuxDeviceInfoSource::modelFrom(const QString &vendor, const QString &product,
                                         const QString &version)
{
    QString model;
    for (const QString &part : {vendor, product, version}) {
        // This also removes the line break that ends a sysfs file, which would otherwise get into
        // the model.
        const QString value = part.simplified();
        if (value.isEmpty() || isPlaceholder(value))
            continue;
        // Makers often repeat their name in the product name.
        if (model.contains(value, Qt::CaseInsensitive))
            continue;
        // Vendor "Acme" and product "Acme Book 5" give "Acme Book 5", not "Acme Acme Book 5"; a
        // version "5" is then skipped above, as the model already contains it.
        if (!model.isEmpty() && value.startsWith(model, Qt::CaseInsensitive)) {
            model = value;
            continue;
        }
        if (!model.isEmpty())
            model += u' ';
        model += value;
    }
    return model;
}

QCoro::Task<MachineInfo> LinuxDeviceInfoSource::machineInfo()
{
    MachineInfo info;
    info.computerName = prettyHostNameFrom(readFile(QStringLiteral("etc/machine-info")));
    // Only the test trims; outer blanks in a quoted name are kept.
    if (info.computerName.trimmed().isEmpty())
        info.computerName = _hostName();
    info.modelIdentifier = modelFrom(readFile(QStringLiteral("sys/class/dmi/id/sys_vendor")),
                                     readFile(QStringLiteral("sys/class/dmi/id/product_name")),
                                     readFile(QStringLiteral("sys/class/dmi/id/product_version")));
    co_return info;
}

} // namespace brimble
