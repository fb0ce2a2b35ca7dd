#include "NoticeFakes.h"

#include "platform/PlatformErrors.h"

namespace brimble::test {

// The name is appended before `failOn` is checked. With "getToken" in `failOn`, `calls` ends with
// "getToken" and the exception follows.
void FakeMessagingClient::record(const QString &call)
{
    calls << call;
    if (failOn.contains(call))
        throw PlatformException(QStringLiteral("messaging"), call + QStringLiteral(" failed"));
}

QCoro::Task<> FakeMessagingClient::initialize()
{
    record(QStringLiteral("initialize"));
    co_return;
}

void FakeMessagingClient::onBackgroundMessage(BackgroundMessageHandler handler)
{
    // This method is no coroutine, so a scripted failure is thrown straight at the caller; in the
    // Task methods it surfaces when the task is awaited.
    record(QStringLiteral("onBackgroundMessage"));
    backgroundHandler = handler;
}

QCoro::Task<AuthorizationStatus> FakeMessagingClient::requestPermission(NotificationPermissionOptions options)
{
    record(QStringLiteral("requestPermission"));
    permissionOptions = options;
    co_return AuthorizationStatus::Authorized;
}

QCoro::Task<>
FakeMessagingClient::setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options)
{
    record(QStringLiteral("setForegroundNotificationPresentationOptions"));
    presentationOptions = options;
    co_return;
}

QCoro::Task<std::optional<RemoteMessage>> FakeMessagingClient::getInitialMessage()
{
    record(QStringLiteral("getInitialMessage"));
    co_return initialMessage;
}

QCoro::Task<std::optional<QString>> FakeMessagingClient::getToken()
{
    record(QStringLiteral("getToken"));
    co_return token;
}

QCoro::Task<> FakeLocalNotifications::initialize(LocalNotificationSettings given)
{
    calls << QStringLiteral("initialize");
    if (failOn.contains(QStringLiteral("initialize")))
        throw PlatformException(QStringLiteral("notifications"), QStringLiteral("initialize failed"));
    settings = given;
    co_return;
}

QCoro::Task<> FakeLocalNotifications::show(qint32 id, std::optional<QString> title,
                                           std::optional<QString> body, QString payload)
{
    calls << QStringLiteral("show");
    if (failOn.contains(QStringLiteral("show")))
        throw PlatformException(QStringLiteral("notifications"), QStringLiteral("show failed"));
    shown.push_back({id, title, body, payload});
    co_return;
}

QCoro::Task<MachineInfo> FakeDeviceInfoSource::machineInfo()
{
    if (fail)
        throw PlatformException(QStringLiteral("device_info"), QStringLiteral("no answer"));
    co_return info;
}

NoticeLogCapture::NoticeLogCapture()
{
    // The list is shared by all captures, so a new one starts by emptying it.
    lines().clear();
    _previous = qInstallMessageHandler(&NoticeLogCapture::handle);
}

NoticeLogCapture::~NoticeLogCapture()
{
    qInstallMessageHandler(_previous);
}

QStringList &NoticeLogCapture::lines()
{
    static QStringList captured;
    return captured;
}

int NoticeLogCapture::count(const QString &part)
{
    int found = 0;
    for (const QString &line : lines())
        found += line.contains(part) ? 1 : 0;
    return found;
}

void NoticeLogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category may be null, hence the first test. A captured line is not passed on to the
    // previous handler.
    if (context.category && QByteArrayView(context.category) == "brimble.notices")
        lines().append(message);
    else if (_previous)
        _previous(type, context, message);
}

} // namespace brimble::test
