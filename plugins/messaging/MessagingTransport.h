#pragma once

#include "platform/MessagingClient.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace brimble {

// A failure of push messaging itself: no configuration, a bad one, an unknown
// transport, a client used before it is initialised. Its text never holds secrets.
class MessagingError : public std::runtime_error {
public:
    explicit MessagingError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// This machine's messaging configuration. `settings` is the whole configuration
// object, credentials included: hand it to the transport and never print it.
struct MessagingConfig {
    QString sourcePath; // where it was read from
    QString transport;  // which transport speaks to the messaging service
    QJsonObject settings;

    // Reads the file named by BRIMBLE_MESSAGING_CONFIG, else
    // $XDG_CONFIG_HOME/brimble-education/messaging.json; throws MessagingError when
    // there is none or it cannot be used.
    static MessagingConfig load();
    static MessagingConfig loadFile(const QString &path);
    static QString defaultPath();
};

// How a message reached the app.
enum class MessageDelivery {
    Foreground, // while the app is running in front
    Background, // while the app has no window in front (handled without UI)
    Opened,     // the user opened the message's notification
};

// The wire to one messaging service. A transport is created from the configuration,
// started once, and reports what the service sends through its signals.
class MessagingTransport : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Connects to the service; throws MessagingError (or a transport error) on failure.
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<std::optional<QString>> token() = 0;
    virtual QCoro::Task<std::optional<RemoteMessage>> initialMessage() = 0;

signals:
    void messageArrived(const brimble::RemoteMessage &message, brimble::MessageDelivery delivery);
    void tokenChanged(const QString &token);
};

// The transports this build knows, by the name used in the configuration's
// "transport" member. "none" switches push messaging off.
class MessagingTransports {
public:
    using Factory = std::function<std::unique_ptr<MessagingTransport>(const MessagingConfig &config)>;

    static MessagingTransports &instance();
    void add(QString name, Factory factory);
    void remove(const QString &name);
    // Throws MessagingError for "none" and for names nobody added.
    std::unique_ptr<MessagingTransport> create(const MessagingConfig &config) const;

    static constexpr auto kNone = "none";

private:
    std::map<QString, Factory> _factories;
};

} // namespace brimble
