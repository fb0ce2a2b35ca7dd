/*
 * Collects the computer's name, its model and the user's name on Linux. machineInfo() drives it
 * all: it reads small text files below the root directory and hands their text to the static
 * functions, which work on their arguments alone. The account lookup comes last because it can
 * block, so it runs in the background with a time limit. A source that gives nothing yields empty
 * text, and the computer and user names then fall back to the host name and the session's login
 * name.
 */
#include "LinuxDeviceInfoSource.h"

#include "base/Background.h"
#include "base/Logging.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace brimble {

namespace {
// A longer file is cut off here without an error, so one odd file cannot fill memory.
constexpr qint64 kMaxFileSize = 64 * 1024;

// Values that firmware makers leave in the tables when they did not fill them in.
bool isPlaceholder(const QString &value)
{
    // Entries must be in lower case, as the value is lowered before the comparison. The whole
    // value has to match: "OEM" is dropped, "OEM Board" is kept.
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
    // Null while outside quotes, else the quote character that opened the current part. Parts that
    // touch are joined: Ann\'s" PC" gives Ann's PC.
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
            quote = QChar();
        } else if (quote == u'"' && c == u'\\' && i + 1 < value.size()) {
            result += value[++i];
        } else {
            result += c;
        }
    }
    // A quote that is never closed runs to the end of the value and is no error.
    return result;
}
// The account of the user running the process, from the account database.
LinuxDeviceInfoSource::Account currentAccount()
{
    LinuxDeviceInfoSource::Account account;
    // sysconf gives -1 when the system names no limit, hence the fixed size below.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16 * 1024;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry {};
    struct passwd *found = nullptr;
    // A return of 0 with a null result means the user has no entry, so both are checked. In either
    // case the account stays empty, which machineInfo() takes as no answer.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // The strings in the entry point into the local buffer, so they are copied before it goes.
        account.login = QString::fromLocal8Bit(found->pw_name ? found->pw_name : "");
        account.gecos = QString::fromLocal8Bit(found->pw_gecos ? found->pw_gecos : "");
    }
    return account;
}

// The login name as the environment has it, when the account database does not answer.
QString loginFromEnvironment()
{
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("LOGNAME") : user;
}
} // namespace

LinuxDeviceInfoSource::LinuxDeviceInfoSource(QString rootDirectory, HostNameReader hostName,
                                             AccountReader account)
    : _root(std::move(rootDirectory)), _hostName(std::move(hostName)), _account(std::move(account))
{
    // Calling an empty std::function throws, so a reader left out gets its default here.
    if (!_hostName)
        _hostName = [] { return QSysInfo::machineHostName(); };
    if (!_account)
        _account = currentAccount;
}

QString LinuxDeviceInfoSource::userNameFrom(const Account &account)
{
    // With login "ann", the field "& Smith,Room 4" is cut to "& Smith" and becomes "Ann Smith".
    QString fullName = account.gecos.section(u',', 0, 0);
    if (fullName.contains(u'&')) {
        QString login = account.login;
        if (!login.isEmpty())
            login[0] = login[0].toUpper();
        fullName.replace(u'&', login);
    }
    fullName = fullName.simplified();
    return fullName.isEmpty() ? account.login.trimmed() : fullName;
}

QString LinuxDeviceInfoSource::readFile(const QString &relativePath) const
{
    // Paths must be relative: QDir::filePath returns an absolute one unchanged, which would bypass
    // the root.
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
    // A last assignment with no value also counts and clears an earlier name.
    return pretty;
}

QString LinuxDeviceInfoSource::modelFrom(const QString &vendor, const QString &product,
                                         const QString &version)
{
    // "Acme", "Acme Book 5" and "Book 5" give "Acme Book 5": the product replaces the vendor it
    // starts with, and the version is already contained.
    QString model;
    for (const QString &part : {vendor, product, version}) {
        // Also strips the newline that ends each firmware file.
        const QString value = part.simplified();
        if (value.isEmpty() || isPlaceholder(value))
            continue;
        // Makers often repeat their name in the product name.
        if (model.contains(value, Qt::CaseInsensitive))
            continue;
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
    if (info.computerName.trimmed().isEmpty())
        info.computerName = _hostName();
    info.modelIdentifier = modelFrom(readFile(QStringLiteral("sys/class/dmi/id/sys_vendor")),
                                     readFile(QStringLiteral("sys/class/dmi/id/product_name")),
                                     readFile(QStringLiteral("sys/class/dmi/id/product_version")));
    // The account database may be a directory server on the network: asked off the GUI
    // thread, and within a bound.
    auto account = std::make_shared<Account>();
    // The work shares ownership of the account and copies the reader, so it needs neither this
    // coroutine nor this object to stay alive.
    try {
        // A named value: g++ 12 destroys a temporary in a co_await expression twice.
        std::function<void()> work = [account, read = _account] { *account = read(); };
        co_await runInBackground(work, kAccountLookupLimit);
        // No entry for the user (a container's uid, say): the login name the session has.
        info.userName = account->login.isEmpty() && account->gecos.isEmpty() ? loginFromEnvironment()
                                                                             : userNameFrom(*account);
    } catch (const std::exception &e) {
        qCWarning(lcNotices).noquote()
            << "The user's name could not be read from the account database:" << e.what();
        // The shared account is not read on this path, as work that outlived the wait could still
        // be writing to it.
        info.userName = loginFromEnvironment();
    }
    co_return info;
}

} // namespace brimble
