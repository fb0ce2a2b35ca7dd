/*
 * Finds and checks this machine's messaging configuration and builds the transport it names. load
 * picks the file, loadFile turns it into a MessagingConfig, and create looks its transport name up
 * among the factories. A factory must therefore be added before create is called for its name.
 * Problems detected on the way are thrown as MessagingError.
 */
#include "MessagingTransport.h"

#include "base/AppConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace brimble {

namespace {
constexpr qint64 kMaxConfigSize = 256 * 1024;

// A transport name as it may appear in an error: anything else in that member could
// be a pasted key.
QString printableTransportName(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]{1,40}$"));
    return plain.match(name).hasMatch() ? QStringLiteral("\"%1\"").arg(name)
                                        : QStringLiteral("(unreadable name)");
}
} // namespace

QString MessagingConfig::defaultPath()
{
    return appConfigDirectory() + QStringLiteral("/messaging.json");
}

MessagingConfig MessagingConfig::load()
{
    // A blank variable counts as unset. A file named here is final: if it cannot be opened,
    // loadFile throws and the default path is not tried.
    const QString named = qEnvironmentVariable("BRIMBLE_MESSAGING_CONFIG").trimmed();
    if (!named.isEmpty())
        return loadFile(named);
    const QString path = defaultPath();
    if (!QFileInfo::exists(path))
        throw MessagingError(QStringLiteral("no push messaging project is configured on this machine "
                                            "(no %1, and BRIMBLE_MESSAGING_CONFIG is not set)")
                                 .arg(path));
    return loadFile(path);
}

MessagingConfig MessagingConfig::loadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw MessagingError(
            QStringLiteral("cannot read the messaging configuration %1: %2").arg(path, file.errorString()));
    // Checked before readAll, so that a file reported as larger is not read into memory; exactly
    // 262144 bytes still pass.
    if (file.size() > kMaxConfigSize)
        throw MessagingError(QStringLiteral("the messaging configuration %1 is too large").arg(path));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // The parser's message and offset only; never the text, which holds credentials.
    if (error.error != QJsonParseError::NoError)
        throw MessagingError(
            QStringLiteral("the messaging configuration %1 is not valid JSON (%2 at offset %3)")
                .arg(path, error.errorString())
                .arg(error.offset));
    if (!document.isObject())
        throw MessagingError(QStringLiteral("the messaging configuration %1 is not a JSON object").arg(path));
    const QJsonObject settings = document.object();
    const QJsonValue transport = settings.value(QStringLiteral("transport"));
    if (!transport.isString() || transport.toString().trimmed().isEmpty())
        throw MessagingError(
            QStringLiteral("the messaging configuration %1 names no \"transport\"").arg(path));
    // create compares the name exactly, case included, so it is trimmed here: " none " becomes
    // "none". `settings` keeps the member as written.
    return MessagingConfig{path, transport.toString().trimmed(), settings};
}

// Built at the first call and shared by the whole process. The map has no lock, so add and remove
// must not run alongside other calls.
MessagingTransports &MessagingTransports::instance()
{
    static MessagingTransports transports;
    return transports;
}

void MessagingTransports::add(QString name, Factory factory)
{
    // Adding a name again replaces its earlier factory.
    _factories[std::move(name)] = std::move(factory);
}

void MessagingTransports::remove(const QString &name)
{
    _factories.erase(name);
}

std::unique_ptr<MessagingTransport> MessagingTransports::create(const MessagingConfig &config) const
{
    // Tested before the lookup, so a factory added under "none" is never reached.
    if (config.transport == QLatin1String(kNone))
        throw MessagingError(QStringLiteral("push messaging is switched off in %1 (transport \"none\")")
                                 .arg(config.sourcePath));
    const auto it = _factories.find(config.transport);
    if (it == _factories.end())
        throw MessagingError(QStringLiteral("the messaging configuration %1 names the unknown transport %2")
                                 .arg(config.sourcePath, printableTransportName(config.transport)));
    // The factory receives the credentials too, and whatever it throws passes through unchanged.
    // The caller owns the result and has to start it.
    std::unique_ptr<MessagingTransport> transport = it->second(config);
    if (!transport)
        throw MessagingError(QStringLiteral("the messaging transport %1 could not be created")
                                 .arg(printableTransportName(config.transport)));
    return transport;
}

} // namespace brimble
