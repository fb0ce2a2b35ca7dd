/*
 * Announces one service with its TXT data through the Avahi daemon on the system bus, and does so
 * again after name collisions and daemon restarts. announce() stores the data and starts
 * publish(), which connects, creates an entry group, subscribes to its state and hands over to
 * addAndCommit(). The outcome arrives later in onStateChanged(), which reports it or starts a
 * rename. The object may be destroyed while a coroutine is suspended, so members are touched after
 * a wait only once a QPointer to it has been checked.
 */
#include "AvahiAnnouncer.h"

#include "AvahiBus.h"
#include "DiscoveryRecords.h"
#include "base/Async.h"

#include <QCoroDBus>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QPointer>

namespace brimble {

namespace {
// Each call to the daemon, and connecting to the bus, is bounded by this.
constexpr std::chrono::milliseconds kCallLimit{5000};
// Renames after collisions before giving up (a network that takes every name).
constexpr int kMaxRenames = 20;
} // namespace

AvahiAnnouncer::AvahiAnnouncer(QObject *parent) : QObject(parent)
{
    // The TXT list travels as a QVariant, and Qt D-Bus can only marshal the list type once it is
    // registered.
    qDBusRegisterMetaType<QList<QByteArray>>();
}

AvahiAnnouncer::~AvahiAnnouncer()
{
    // Sent without waiting for an answer, so destruction does not block on the daemon.
    if (_bus && !_groupPath.isEmpty())
        _bus->asyncCall(avahi::methodCall(_groupPath, avahi::kEntryGroupInterface, "Free"), 1000);
}

void AvahiAnnouncer::announce(const QString &name, quint16 port, const QList<QByteArray> &txt)
{
    _name = name;
    _port = port;
    _txt = txt;
    spawn(publish());
}

void AvahiAnnouncer::setTxt(const QList<QByteArray> &txt)
{
    if (txt == _txt)
        return;
    _txt = txt;
    if (!_established)
        return; // the next AddService carries it
    // UpdateServiceTxt(i interface, i protocol, u flags, s name, s type, s domain, aay txt)
    QDBusMessage update = avahi::methodCall(_groupPath, avahi::kEntryGroupInterface, "UpdateServiceTxt");
    update << avahi::kIfaceUnspec << avahi::kProtoUnspec << 0u << _name
           << QString::fromLatin1(kContentServiceType) << QString() << QVariant::fromValue(_txt);
    _bus->asyncCall(update, int(kCallLimit.count()));
}

// A call that fails or times out also yields a message, one of error type, so callers check type()
// before they use the arguments.
QCoro::Task<QDBusMessage> AvahiAnnouncer::call(QDBusMessage message)
{
    const QDBusPendingCall pending = _bus->asyncCall(message, int(kCallLimit.count()));
    const QDBusMessage reply = co_await pending;
    co_return reply;
}

QCoro::Task<> AvahiAnnouncer::publish()
{
    QPointer<AvahiAnnouncer> self(this);
    QString why;
    const std::optional<QDBusConnection> bus = co_await avahi::connectSystemBus(kCallLimit, &why);
    if (!self)
        co_return;
    if (!bus) {
        emit unavailable(why);
        co_return;
    }
    _bus = bus;
    watchForRestarts();
    // A new group starts unestablished and with the full number of renames, also after a daemon
    // restart. Until it is established, setTxt() only stores the list.
    _established = false;
    _renames = 0;
    const QDBusMessage create =
        avahi::methodCall(QLatin1String(avahi::kServerPath), avahi::kServerInterface, "EntryGroupNew");
    const QDBusMessage group = co_await call(create);
    if (!self)
        co_return;
    if (group.type() != QDBusMessage::ReplyMessage || group.arguments().isEmpty()) {
        emit unavailable(avahi::describeFailure(group));
        co_return;
    }
    _groupPath = qvariant_cast<QDBusObjectPath>(group.arguments().first()).path();
    // Subscribed before the commit, so that the state change it causes finds the slot connected.
    _bus->connect(QLatin1String(avahi::kService), _groupPath, QLatin1String(avahi::kEntryGroupInterface),
                  QStringLiteral("StateChanged"), this, SLOT(onStateChanged(int, QString)));
    co_await addAndCommit();
}

// Adds the service to the entry group under _name and commits it; on a name collision,
// takes Avahi's alternative name and tries again.
QCoro::Task<bool> AvahiAnnouncer::addAndCommit()
{
    QPointer<AvahiAnnouncer> self(this);
    // The count is kept in the object, so collisions seen here and those reported after a commit
    // share one limit: with 20 renames allowed, at most 21 names are tried for each publish().
    while (_renames <= kMaxRenames) {
        QDBusMessage add = avahi::methodCall(_groupPath, avahi::kEntryGroupInterface, "AddService");
        // The argument types must match the D-Bus signature: a bare quint16 would become an int in
        // the QVariant, while fromValue keeps it 16 bits wide. The empty strings leave domain and
        // host to Avahi.
        add << avahi::kIfaceUnspec << avahi::kProtoUnspec << 0u << _name
            << QString::fromLatin1(kContentServiceType) << QString() << QString()
            << QVariant::fromValue(_port) << QVariant::fromValue(_txt);
        const QDBusMessage added = co_await call(add);
        if (!self)
            co_return false;
        // The daemon knows of this collision at once; one found by probing the network comes later
        // through onStateChanged().
        if (added.errorName() == QLatin1String("org.freedesktop.Avahi.CollisionError")) {
            const bool renamed = co_await takeAlternativeName();
            if (!self)
                co_return false;
            if (!renamed)
                break;
            continue;
        }
        if (added.type() != QDBusMessage::ReplyMessage) {
            emit unavailable(avahi::describeFailure(added));
            co_return false;
        }
        const QDBusMessage commit = avahi::methodCall(_groupPath, avahi::kEntryGroupInterface, "Commit");
        const QDBusMessage committed = co_await call(commit);
        if (!self)
            co_return false;
        if (committed.type() != QDBusMessage::ReplyMessage) {
            emit unavailable(avahi::describeFailure(committed));
            co_return false;
        }
        // True means that the daemon accepted the commit, not that the name is established yet.
        co_return true;
    }
    emit unavailable(QStringLiteral("no free name for \"%1\" on the local network").arg(_name));
    co_return false;
}

// Asks Avahi for the next name after _name ("NAME #2", ...) and takes it.
QCoro::Task<bool> AvahiAnnouncer::takeAlternativeName()
{
    QPointer<AvahiAnnouncer> self(this);
    QDBusMessage alternative = avahi::methodCall(QLatin1String(avahi::kServerPath), avahi::kServerInterface,
                                                 "GetAlternativeServiceName");
    alternative << _name;
    const QDBusMessage renamed = co_await call(alternative);
    if (!self || renamed.type() != QDBusMessage::ReplyMessage || renamed.arguments().isEmpty())
        co_return false;
    // The new name replaces the old one, so a further collision counts on from it ("Mug #2", then
    // "Mug #3"), and later TXT updates address the service by it.
    _name = renamed.arguments().first().toString();
    ++_renames;
    co_return true;
}

// Another machine took the name after the group was committed: empty the group, take
// the alternative name and announce again.
QCoro::Task<> AvahiAnnouncer::renameAfterCollision()
{
    QPointer<AvahiAnnouncer> self(this);
    // Without this the group would still hold the service under the lost name when addAndCommit()
    // adds it again.
    const QDBusMessage reset = avahi::methodCall(_groupPath, avahi::kEntryGroupInterface, "Reset");
    const QDBusMessage answer = co_await call(reset);
    if (!self || answer.type() != QDBusMessage::ReplyMessage)
        co_return;
    const bool renamed = co_await takeAlternativeName();
    if (self && renamed)
        co_await addAndCommit();
}

void AvahiAnnouncer::onStateChanged(int state, const QString &error)
{
    if (state == avahi::kGroupEstablished) {
        _established = true;
        // The name sent here may differ from the one given to announce(), after renames.
        emit established(_name);
    } else if (state == avahi::kGroupCollision) {
        _established = false;
        spawn(renameAfterCollision());
    } else if (state == avahi::kGroupFailure) {
        _established = false;
        emit unavailable(QStringLiteral("avahi-daemon: %1").arg(error.left(200)));
    }
}

// A daemon that starts again (an upgrade, a restart) has forgotten the service.
void AvahiAnnouncer::watchForRestarts()
{
    // publish() comes here again after every restart; a second watcher would start two
    // publications for the next one.
    if (_watcher)
        return;
    _watcher = new QDBusServiceWatcher(QLatin1String(avahi::kService), *_bus,
                                       QDBusServiceWatcher::WatchForRegistration, this);
    connect(_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // The path belonged to the daemon that went away; while it is empty, the destructor sends
        // no Free for it.
        _groupPath.clear();
        spawn(publish());
    });
}

} // namespace brimble
