#include "QtWebView.h"

#include "base/Logging.h"
#include "base/ResourceText.h"
#include "platform/PlatformErrors.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlWebChannel>
#include <QQuickWebEngineProfile>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestInfo>

#include <coroutine>

namespace brimble {

namespace {

const auto kBridgeObjectName = QStringLiteral("brimbleBridge");
const auto kChannelScriptName = QStringLiteral("brimble-channels");
const auto kBridgeScriptName = QStringLiteral("brimble-channel-bridge");

// The scripts are files of their own (webview/scripts), compiled in.
QString webViewScript(const char *name)
{
    return resourceScript(QStringLiteral(":/brimble/webview/") + QLatin1String(name));
}

QString jsString(const QString &text)
{
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

// Every frame gets one global per channel; a message goes to the top frame, where
// the bridge (in its own world) hands it to the app. Qt only accepts channel
// messages from the main frame, hence the relay.
QString channelGlobalsScript(const QStringList &names)
{
    QJsonArray list;
    for (const QString &name : names)
        list.append(name);
    return webViewScript("channel-globals.js")
        .arg(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

QString bridgeScript()
{
    // The client library of Qt WebChannel, then the bridge that uses it.
    return resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + u'\n' +
           webViewScript("channel-bridge.js").arg(kBridgeObjectName) + u'\n';
}

QWebEngineScript makeScript(const QString &name, const QString &source, quint32 world, bool subFrames)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(subFrames);
    return script;
}

} // namespace

// One pending script run. The result may never come (the view went away); then the
// run fails as a platform error.
struct ScriptCall {
    bool done = false;
    QVariant result; // invalid: the script did not run
    std::coroutine_handle<> waiter;

    void complete(QVariant value)
    {
        if (done)
            return;
        done = true;
        result = std::move(value);
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

namespace {

struct ScriptCallAwaiter {
    std::shared_ptr<ScriptCall> call;
    bool await_ready() const noexcept { return call->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
    QVariant await_resume() const { return call->result; }
};

// The levels of WebEngineView.JavaScriptConsoleMessageLevel.
enum ConsoleLevel { ConsoleInfo = 0, ConsoleWarning = 1, ConsoleError = 2 };
// A page may log anything: one line stays readable.
constexpr qsizetype kMaxConsoleMessageLength = 2000;
constexpr qsizetype kMaxConsoleSourceLength = 500;

} // namespace

// The page bridge object: what the top frame's bridge script calls over the web
// channel. It lives with the controller's channel.
class ChannelBridge final : public QObject {
    Q_OBJECT
public:
    ChannelBridge(QtWebViewController *controller, QObject *parent) : QObject(parent), _controller(controller)
    {
    }
    Q_INVOKABLE void postMessage(const QString &channel, const QString &message)
    {
        if (_controller)
            _controller->deliverChannelMessage(channel, message);
    }
    // The page's bridge script: the page has been drawn once.
    Q_INVOKABLE void pagePainted()
    {
        if (_controller)
            _controller->reportPainted();
    }

private:
    QPointer<QtWebViewController> _controller;
};

// --- the shared profile ---

namespace {
struct PageProfile {
    QPointer<QQuickWebEngineProfile> profile;
    QPointer<FileAccessPolicy> policy;
};

PageProfile &existingPageProfile()
{
    static PageProfile shared;
    return shared;
}

PageProfile &sharedPageProfile()
{
    PageProfile &shared = existingPageProfile();
    if (!shared.profile) {
        // Lives for the run; created only when a page first needs a web view.
        shared.profile = new QQuickWebEngineProfile(QCoreApplication::instance());
        shared.profile->setStorageName(QStringLiteral("brimble-pages"));
        shared.profile->setOffTheRecord(false);
        shared.policy = new FileAccessPolicy(shared.profile);
        shared.profile->setUrlRequestInterceptor(shared.policy);
    }
    return shared;
}
} // namespace

QQuickWebEngineProfile *pageProfile()
{
    return sharedPageProfile().profile;
}

FileAccessPolicy *pageFileAccessPolicy()
{
    return sharedPageProfile().policy;
}

// --- FileAccessPolicy ---

void FileAccessPolicy::grant(const void *owner, const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        _roots.remove(owner);
    else
        _roots.insert(owner, canonical);
}

bool FileAccessPolicy::allows(const QUrl &url) const
{
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return true;
    // A file that does not exist has no real path and is refused like one outside.
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (path.isEmpty())
        return false;
    for (const QString &root : _roots) {
        // The root plus "/": a sibling "root-old" must not pass.
        const QString prefix = root.endsWith(u'/') ? root : root + u'/';
        if (path.startsWith(prefix))
            return true;
    }
    return false;
}

void FileAccessPolicy::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (!allows(info.requestUrl()))
        info.block(true);
}

// --- QtWebViewController ---

QtWebViewController::QtWebViewController(QObject *parent) : WebViewController(parent) {}

QtWebViewController::~QtWebViewController()
{
    if (FileAccessPolicy *policy = existingPageProfile().policy)
        policy->revoke(this);
    failPendingScripts();
}

void QtWebViewController::failPendingScripts()
{
    // The results of a view that goes away (or changes hands) never come: its pending
    // runs fail, on the next turn (not from inside the view's destruction).
    for (const auto &call : std::as_const(_pendingScripts))
        QTimer::singleShot(0, QCoreApplication::instance(), [call] { call->complete(QVariant()); });
    _pendingScripts.clear();
}

void QtWebViewController::reportPainted()
{
    if (!_parked)
        emit pagePainted();
}

void QtWebViewController::park()
{
    _parked = true;
    _delegate = {};
    _channels.clear();
    _channelNames.clear();
    if (FileAccessPolicy *policy = existingPageProfile().policy)
        policy->revoke(this);
    failPendingScripts();
    _undecidedStart.reset();
    _earlyDecision.reset();
    _refusedLoad.reset();
    _reportedStart.reset();
    // The channel and its bridge stay; the page's channel globals go.
    _userScripts.removeIf([](const QWebEngineScript &script) { return script.name() == kChannelScriptName; });
    emit userScriptsChanged();
}

void QtWebViewController::setViewUrl(const QUrl &url)
{
    if (url == _viewUrl)
        return;
    _viewUrl = url;
    emit viewUrlChanged();
}

void QtWebViewController::setJavaScriptMode(JavaScriptMode mode)
{
    const bool enabled = mode == JavaScriptMode::Unrestricted;
    if (enabled == _javaScriptEnabled)
        return;
    _javaScriptEnabled = enabled;
    emit javaScriptEnabledChanged();
}

void QtWebViewController::setBackgroundColor(const QColor &color)
{
    if (color == _backgroundColor)
        return;
    _backgroundColor = color;
    emit backgroundColorChanged();
}

void QtWebViewController::addJavaScriptChannel(const QString &name,
                                               std::function<void(const QString &)> onMessage)
{
    if (!_channels.contains(name))
        _channelNames << name;
    _channels.insert(name, std::move(onMessage));
    installChannelScripts();
}

void QtWebViewController::installChannelScripts()
{
    if (!_channel) {
        _channel = new QQmlWebChannel(this);
        _channel->registerObject(kBridgeObjectName, new ChannelBridge(this, _channel));
        _userScripts.append(makeScript(kBridgeScriptName, bridgeScript(), kBridgeWorld, false));
        emit channelChanged();
    }
    _userScripts.removeIf([](const QWebEngineScript &script) { return script.name() == kChannelScriptName; });
    _userScripts.append(makeScript(kChannelScriptName, channelGlobalsScript(_channelNames),
                                   QWebEngineScript::MainWorld, true));
    emit userScriptsChanged();
}

void QtWebViewController::logConsoleMessage(int level, const QString &message, int line,
                                            const QString &source)
{
    const QString where = QStringLiteral("(%1:%2)").arg(source.left(kMaxConsoleSourceLength)).arg(line);
    const QString text = message.left(kMaxConsoleMessageLength);
    switch (level) {
    case ConsoleError:
        qCWarning(lcWeb).noquote() << "Page console error:" << text << where;
        break;
    case ConsoleWarning:
        qCWarning(lcWeb).noquote() << "Page console warning:" << text << where;
        break;
    default:
        qCInfo(lcWeb).noquote() << "Page console:" << text << where;
        break;
    }
}

void QtWebViewController::deliverChannelMessage(const QString &channel, const QString &message)
{
    const auto handler = _channels.value(channel);
    if (handler)
        handler(message);
}

void QtWebViewController::setNavigationDelegate(NavigationDelegate delegate)
{
    _delegate = std::move(delegate);
}

void QtWebViewController::reportStarted(const QUrl &url)
{
    _reportedStart = url;
    if (_delegate.onPageStarted)
        _delegate.onPageStarted(url.toString(QUrl::FullyEncoded));
}

void QtWebViewController::decideNavigation(const QUrl &url, bool allowed)
{
    if (_undecidedStart && *_undecidedStart == url) {
        _undecidedStart.reset();
        if (allowed)
            reportStarted(url);
        else
            _refusedLoad = url;
        return;
    }
    _earlyDecision = std::make_pair(url, allowed);
}

void QtWebViewController::handleLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (_parked)
        return;
    const QUrl url = info.url();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        _refusedLoad.reset();
        if (_earlyDecision && _earlyDecision->first == url) {
            const bool allowed = _earlyDecision->second;
            _earlyDecision.reset();
            if (allowed)
                reportStarted(url);
            else
                _refusedLoad = url;
        } else {
            _earlyDecision.reset();
            _undecidedStart = url;
        }
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus: {
        // A navigation refused while a page was loading starts no load of its own, but
        // the engine may end that page's load under the refused address.
        const bool refused = (_refusedLoad && *_refusedLoad == url) ||
                             (_earlyDecision && !_earlyDecision->second && _earlyDecision->first == url);
        std::optional<QUrl> finished;
        if (refused) {
            finished = _reportedStart; // the page that was loading, if any
        } else if (info.status() != QWebEngineLoadingInfo::LoadStoppedStatus) {
            const bool allowedEarly =
                _earlyDecision && _earlyDecision->second && _earlyDecision->first == url;
            if ((_undecidedStart && *_undecidedStart == url) || (allowedEarly && _reportedStart != url))
                reportStarted(url); // every reported end has its start
            finished = url;
        }
        _undecidedStart.reset();
        _earlyDecision.reset();
        _refusedLoad.reset();
        _reportedStart.reset();
        if (finished && _delegate.onPageFinished)
            _delegate.onPageFinished(finished->toString(QUrl::FullyEncoded));
        break;
    }
    default:
        break;
    }
}

bool QtWebViewController::canShow(const QUrl &url) const
{
    // Only views confined to a granted folder have addresses they can never show.
    FileAccessPolicy *policy = pageFileAccessPolicy();
    if (!policy || !policy->grants(this))
        return true;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"about" || scheme == u"data" || scheme == u"blob" || scheme == u"javascript")
        return true;
    if (scheme == u"file")
        return policy->allows(url);
    // The pages of a confined view may not reach the network.
    return false;
}

void QtWebViewController::handleNavigationRequest(QWebEngineNavigationRequest *request)
{
    // A page that goes where it can never be shown would leave the child on an error
    // page without a way back; it stays where it is instead.
    const QUrl url = request->url();
    const bool mainFrame = request->isMainFrame();
    if (_parked) {
        request->reject(); // a page left behind goes nowhere until the next page loads
        return;
    }
    if (mainFrame && !canShow(url)) {
        qCInfo(lcWeb).noquote() << "Navigation refused:" << url.toString(QUrl::RemoveQuery);
        request->reject();
        decideNavigation(url, false);
        return;
    }
    bool allowed = true;
    if (_delegate.onNavigationRequest) {
        const NavigationRequest asked{url.toString(QUrl::FullyEncoded), mainFrame};
        allowed = _delegate.onNavigationRequest(asked) == NavigationDecision::Navigate;
    }
    if (allowed)
        request->accept();
    else
        request->reject();
    if (mainFrame)
        decideNavigation(url, allowed);
}

QCoro::Task<> QtWebViewController::loadFile(QString path, QString readAccessPath)
{
    _parked = false;
    pageFileAccessPolicy()->grant(this, readAccessPath);
    emit loadRequested(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    co_return;
}

QCoro::Task<> QtWebViewController::loadRequest(QUrl url)
{
    _parked = false;
    emit loadRequested(url);
    co_return;
}

QCoro::Task<> QtWebViewController::loadHtmlString(QString html, QUrl baseUrl, QString readAccessPath)
{
    _parked = false;
    pageFileAccessPolicy()->grant(this, readAccessPath);
    emit htmlLoadRequested(html, baseUrl);
    co_return;
}

QCoro::Task<std::optional<QUrl>> QtWebViewController::currentUrl()
{
    if (_viewUrl.isEmpty())
        co_return std::nullopt;
    co_return std::optional<QUrl>(_viewUrl);
}

void QtWebViewController::completeScript(int id, const QJSValue &result)
{
    const auto call = _pendingScripts.take(id);
    if (call)
        call->complete(result.isUndefined() ? QVariant() : result.toVariant());
}

QCoro::Task<QVariant> QtWebViewController::runWrapped(QString wrapped)
{
    auto call = std::make_shared<ScriptCall>();
    const int id = ++_lastScriptId;
    _pendingScripts.insert(id, call);
    emit scriptRunRequested(wrapped, id);

    // Only the call is touched after the wait: the controller may be gone by then.
    // The awaiter is a named local: g++ 12 destroys a temporary awaiter built inside the
    // co_await expression twice, which would drop the call's count once too often.
    ScriptCallAwaiter awaiter{call};
    const QVariant result = co_await awaiter;
    const QVariantList answer = result.toList();
    if (answer.isEmpty())
        throw PlatformException(QStringLiteral("JavaScriptError"), QStringLiteral("The script did not run"));
    if (answer.value(0).toString() != QLatin1String("ok"))
        throw PlatformException(QStringLiteral("JavaScriptError"), answer.value(1).toString());
    co_return answer.value(1);
}

QCoro::Task<> QtWebViewController::runJavaScript(QString script)
{
    // The script runs as the body of a function, so that an error it raises can be
    // reported; a syntax error leaves the run without a result, reported the same way.
    co_await runWrapped(
        QStringLiteral("(function () {\n"
                       "  try {\n"
                       "    (function () {\n%1\n    })();\n"
                       "  } catch (error) {\n"
                       "    return ['error', String(error && error.stack ? error.stack : error)];\n"
                       "  }\n"
                       "  return ['ok'];\n"
                       "})()")
            .arg(script));
}

QCoro::Task<QVariant> QtWebViewController::runJavaScriptReturningResult(QString script)
{
    // Evaluated as a program (its completion value is the result).
    co_return co_await runWrapped(
        QStringLiteral("(function () {\n"
                       "  try {\n"
                       "    return ['ok', (0, eval)(%1)];\n"
                       "  } catch (error) {\n"
                       "    return ['error', String(error && error.stack ? error.stack : error)];\n"
                       "  }\n"
                       "})()")
            .arg(jsString(script)));
}

} // namespace brimble

#include "QtWebView.moc"
