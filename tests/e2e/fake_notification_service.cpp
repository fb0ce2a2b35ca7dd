// Stands in for the desktop's notification service on the session bus: every Notify
// call is appended to the file given as the argument, one line each (summary, a tab,
// the body), and answered with a fresh id (1, 2, ...). Writing an id to FILE.click
// clicks that notification (ActionInvoked "default"). Prints "ready" once it owns
// the name.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationService(QString path) : _path(std::move(path))
    {
        // Polls for the click file; a failed open is the normal case and means that no click is
        // waiting.
        connect(&_clicks, &QTimer::timeout, this, [this] {
            QFile click(_path + QStringLiteral(".click"));
            if (!click.open(QIODevice::ReadOnly))
                return;
            // A trailing newline is trimmed. Text that is not a number gives 0, while fresh ids
            // start at 1.
            const uint id = click.readAll().trimmed().toUInt();
            // Removed before the signal goes out, so that one write makes one click and not
            // another every 100 ms.
            click.remove();
            emit ActionInvoked(id, QStringLiteral("default"));
        });
        _clicks.start(100);
    }

public slots:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(appName);
        Q_UNUSED(appIcon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        Q_UNUSED(timeout);
        QFile file(_path);
        if (file.open(QIODevice::Append))
            file.write((summary + u'\t' + body + u'\n').toUtf8());
        return replacesId != 0 ? replacesId : ++_lastId;
    }
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("Brimble tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("stand-in notifications");
    }
    // As the common desktops do: bodies are read as markup.
    QStringList GetCapabilities()
    {
        return {QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("body-hyperlinks"),
                QStringLiteral("actions")};
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &actionKey);

private:
    QString _path;
    uint _lastId = 0;
    QTimer _clicks;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_notification_service FILE\n");
        return 2;
    }
    NotificationService service(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name, so that whoever sees the name owned also finds the
    // object behind it.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "fake_notification_service: cannot own the name: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush the word could stay here while the event
    // loop runs.
    std::fflush(stdout);
    return app.exec();
}

#include "fake_notification_service.moc"
