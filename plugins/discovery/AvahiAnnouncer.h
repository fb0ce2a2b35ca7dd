#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QDBusServiceWatcher;

namespace brimble {

// Announces one content server ("_brimble-content._tcp") on the local network through
// the Avahi daemon on the system bus. When the name is taken, Avahi's alternative name
// ("NAME #2", ...) is used. When the daemon starts again, the service is announced
// again. Nothing blocks: announce() returns at once and the outcome comes as a signal.
class AvahiAnnouncer : public QObject {
    Q_OBJECT
public:
    explicit AvahiAnnouncer(QObject *parent = nullptr);
    ~AvahiAnnouncer() override;

    // Starts announcing NAME on PORT with the TXT record `txt` (see announcementTxt()).
    void announce(const QString &name, quint16 port, const QList<QByteArray> &txt);
    // Replaces the TXT record (a new serial): at once when announced, else with the next
    // announcement.
    void setTxt(const QList<QByteArray> &txt);
    // The name in use once established; empty before.
    QString announcedName() const { return _established ? _name : QString(); }

signals:
    // The service is announced under `name` (perhaps an alternative to the one asked).
    void established(const QString &name);
    // Announcing is not possible now: no system bus, no daemon, or it refused.
    void unavailable(const QString &reason);

private slots:
    void onStateChanged(int state, const QString &error);

private:
    QCoro::Task<> publish();
    QCoro::Task<bool> addAndCommit();
    QCoro::Task<bool> takeAlternativeName();
    QCoro::Task<> renameAfterCollision();
    QCoro::Task<QDBusMessage> call(QDBusMessage message);
    void watchForRestarts();

    std::optional<QDBusConnection> _bus;
    QDBusServiceWatcher *_watcher = nullptr;
    QString _name;
    quint16 _port = 0;
    QList<QByteArray> _txt;
    QString _groupPath;
    bool _established = false;
    int _renames = 0;
};

} // namespace brimble
