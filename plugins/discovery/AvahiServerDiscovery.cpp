#include "AvahiServerDiscovery.h"

#include "AvahiBus.h"
#include "DiscoveryRecords.h"

#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>

namespace brimble {

namespace {

// Alternative sightings (interface, protocol) kept per service, to resolve through
// when the first fails.
constexpr qsizetype kMaxSightings = 8;

struct Sighting {
    int interface = avahi::kIfaceUnspec;
    int protocol = avahi::kProtoUnspec;
};

// One browse: the service browser, its signals, and a resolution per service found.
class BrowseRun : public QObject {
    Q_OBJECT
public:
    BrowseRun(QDBusConnection bus, QDeadlineTimer deadline) : _bus(std::move(bus)), _deadline(deadline) {}
    ~BrowseRun() override { freeBrowser(); }

    void start();
    bool isFinished() const { return _finished; }
    BrowseOutcome outcome() const;

signals:
    void finished();

private slots:
    void onItemNew(const QDBusMessage &message);
    void onAllForNow(const QDBusMessage &message);
    void onFailure(const QDBusMessage &message);

private:
    struct Found {
        QString name;
        QString domain;
        QList<Sighting> untried;
        std::optional<DiscoveredServer> server;
        bool resolving = false;
    };

    void call(const QDBusMessage &message, std::function<void(const QDBusMessage &)> done);
    void onBrowserCreated(const QDBusMessage &reply);
    void handleItemNew(const QList<QVariant> &arguments);
    void resolveNext(qsizetype index);
    void onResolved(qsizetype index, const QDBusMessage &reply);
    bool isOurs(const QDBusMessage &message);
    void finishIfComplete();
    void finish(const QString &problem = {});
    void freeBrowser();

    QDBusConnection _bus;
    QDeadlineTimer _deadline;
    QTimer _timer;
    QString _browserPath;
    QString _daemon;            // the daemon's unique name on the bus
    QList<QDBusMessage> _early; // signals that came before the browser's path was known
    std::vector<Found> _found;
    bool _allForNow = false;
    bool _finished = false;
    QString _problem;
};

QString textArgument(const QList<QVariant> &arguments, int index)
{
    return index < arguments.size() ? arguments.at(index).toString() : QString();
}

void BrowseRun::start()
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // Without a browser by now, the daemon has not answered at all.
        finish(_browserPath.isEmpty() ? QStringLiteral("avahi-daemon does not answer") : QString());
    });
    _timer.start(std::max<qint64>(0, _deadline.remainingTime()));
    // Avahi sends a new browser's first signals right after creating it, possibly before
    // its path reaches us: listen to every browser's signals first and keep ours. Any
    // sender, filtered below by the daemon's unique name: a well-known name here would
    // make Qt ask the bus for its owner with a blocking call.
    const QString service;
    const QString interface = QLatin1String(avahi::kServiceBrowserInterface);
    _bus.connect(service, QString(), interface, QStringLiteral("ItemNew"), this,
                 SLOT(onItemNew(QDBusMessage)));
    _bus.connect(service, QString(), interface, QStringLiteral("AllForNow"), this,
                 SLOT(onAllForNow(QDBusMessage)));
    _bus.connect(service, QString(), interface, QStringLiteral("Failure"), this,
                 SLOT(onFailure(QDBusMessage)));
    QDBusMessage create =
        avahi::methodCall(QLatin1String(avahi::kServerPath), avahi::kServerInterface, "ServiceBrowserNew");
    create << avahi::kIfaceUnspec << avahi::kProtoUnspec << QString::fromLatin1(kContentServiceType)
           << QString() << 0u;
    call(create, [this](const QDBusMessage &reply) { onBrowserCreated(reply); });
}

void BrowseRun::call(const QDBusMessage &message, std::function<void(const QDBusMessage &)> done)
{
    const int timeout = int(std::max<qint64>(1, _deadline.remainingTime()));
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message, timeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, done = std::move(done)](QDBusPendingCallWatcher *) {
                watcher->deleteLater();
                done(watcher->reply());
            });
}

void BrowseRun::onBrowserCreated(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        finish(avahi::describeFailure(reply));
        return;
    }
    _browserPath = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    _daemon = reply.service();
    if (_finished) {
        freeBrowser();
        return;
    }
    const QList<QDBusMessage> early = std::exchange(_early, {});
    for (const QDBusMessage &message : early) {
        if (message.member() == QLatin1String("ItemNew"))
            onItemNew(message);
        else if (message.member() == QLatin1String("AllForNow"))
            onAllForNow(message);
        else
            onFailure(message);
    }
}

void BrowseRun::onItemNew(const QDBusMessage &message)
{
    if (isOurs(message))
        handleItemNew(message.arguments());
}

// ItemNew(i interface, i protocol, s name, s type, s domain, u flags)
void BrowseRun::handleItemNew(const QList<QVariant> &arguments)
{
    if (arguments.size() < 5)
        return;
    const Sighting sighting{arguments.at(0).toInt(), arguments.at(1).toInt()};
    const QString name = textArgument(arguments, 2);
    const QString domain = textArgument(arguments, 4);
    for (qsizetype i = 0; i < qsizetype(_found.size()); ++i) {
        Found &found = _found[size_t(i)];
        if (found.name != name || found.domain != domain)
            continue;
        if (!found.server && found.untried.size() < kMaxSightings) {
            found.untried.append(sighting);
            if (!found.resolving)
                resolveNext(i);
        }
        return;
    }
    if (_found.size() >= size_t(kMaxDiscoveredServices))
        return;
    _found.push_back(Found{name, domain, {sighting}, std::nullopt, false});
    resolveNext(qsizetype(_found.size()) - 1);
}

void BrowseRun::resolveNext(qsizetype index)
{
    Found &found = _found[size_t(index)];
    if (found.untried.isEmpty()) {
        found.resolving = false;
        finishIfComplete();
        return;
    }
    const Sighting sighting = found.untried.takeFirst();
    found.resolving = true;
    QDBusMessage resolve =
        avahi::methodCall(QLatin1String(avahi::kServerPath), avahi::kServerInterface, "ResolveService");
    resolve << sighting.interface << sighting.protocol << found.name
            << QString::fromLatin1(kContentServiceType) << found.domain << avahi::kProtoInet << 0u;
    call(resolve, [this, index](const QDBusMessage &reply) { onResolved(index, reply); });
}

// ResolveService answers (i interface, i protocol, s name, s type, s domain, s host,
// i aprotocol, s address, q port, aay txt, u flags).
void BrowseRun::onResolved(qsizetype index, const QDBusMessage &reply)
{
    if (_finished)
        return;
    const QList<QVariant> arguments = reply.arguments();
    if (reply.type() == QDBusMessage::ReplyMessage && arguments.size() >= 10) {
        ResolvedService resolved;
        resolved.name = _found[size_t(index)].name;
        resolved.address = arguments.at(7).toString();
        resolved.port = arguments.at(8).toInt();
        resolved.txt = qdbus_cast<QList<QByteArray>>(arguments.at(9));
        _found[size_t(index)].server = discoveredServer(resolved);
        if (_found[size_t(index)].server) {
            _found[size_t(index)].resolving = false;
            finishIfComplete();
            return;
        }
    }
    resolveNext(index);
}

void BrowseRun::onAllForNow(const QDBusMessage &message)
{
    if (!isOurs(message))
        return;
    _allForNow = true;
    finishIfComplete();
}

void BrowseRun::onFailure(const QDBusMessage &message)
{
    if (isOurs(message))
        finish(QStringLiteral("avahi-daemon: %1").arg(textArgument(message.arguments(), 0).left(200)));
}

// Whether a browser's signal is for this browse now. Before the browser's path is known,
// its signals (and perhaps other browsers') are kept for then.
bool BrowseRun::isOurs(const QDBusMessage &message)
{
    if (_finished)
        return false;
    if (_browserPath.isEmpty()) {
        if (_early.size() < kMaxDiscoveredServices * kMaxSightings)
            _early.append(message);
        return false;
    }
    return message.path() == _browserPath && message.service() == _daemon;
}

void BrowseRun::finishIfComplete()
{
    if (!_allForNow)
        return;
    for (const Found &found : _found) {
        if (found.resolving)
            return;
    }
    finish();
}

void BrowseRun::finish(const QString &problem)
{
    if (_finished)
        return;
    _finished = true;
    _problem = problem;
    _timer.stop();
    freeBrowser();
    emit finished();
}

void BrowseRun::freeBrowser()
{
    if (_browserPath.isEmpty())
        return;
    // Fire and forget: the daemon drops a browser whose client has gone anyway.
    _bus.asyncCall(avahi::methodCall(_browserPath, avahi::kServiceBrowserInterface, "Free"), 2000);
    _browserPath.clear();
}

BrowseOutcome BrowseRun::outcome() const
{
    BrowseOutcome outcome;
    outcome.problem = _problem;
    for (const Found &found : _found) {
        if (found.server)
            outcome.servers.push_back(*found.server);
    }
    return outcome;
}

// The first problem of the process goes to the log; later ones would only repeat it.
void logOnce(const QString &problem)
{
    static std::atomic_bool logged{false};
    if (!problem.isEmpty() && !logged.exchange(true))
        qCInfo(lcDiscovery).noquote()
            << "Looking for content servers on the local network is not possible:" << problem;
}

} // namespace

QCoro::Task<BrowseOutcome> AvahiServerDiscovery::browseWithOutcome(std::chrono::milliseconds within)
{
    const QDeadlineTimer deadline(within);
    QString why;
    const std::optional<QDBusConnection> bus = co_await avahi::connectSystemBus(within, &why);
    if (!bus) {
        logOnce(why);
        co_return BrowseOutcome{{}, why};
    }
    BrowseRun run(*bus, deadline);
    run.start();
    if (!run.isFinished())
        co_await qCoro(&run, &BrowseRun::finished);
    BrowseOutcome outcome = run.outcome();
    logOnce(outcome.problem);
    co_return outcome;
}

QCoro::Task<std::vector<DiscoveredServer>> AvahiServerDiscovery::browse(std::chrono::milliseconds within)
{
    BrowseOutcome outcome = co_await browseWithOutcome(within);
    co_return std::move(outcome.servers);
}

} // namespace brimble

#include "AvahiServerDiscovery.moc"
