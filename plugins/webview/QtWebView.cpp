#include "QtWebView.h"

#include "base/Logging.h"
#include "base/ResourceText.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJSEngine>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QQmlEngine>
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

// The world that holds the channel transport; page scripts live in the main world and
// cannot reach it.
constexpr quint32 kBridgeWorld = QWebEngineScript::ApplicationWorld;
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

// One pending script run. The callback may never come (the view went away); then the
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

struct ScriptCallAwaiter {
    std::shared_ptr<ScriptCall> call;
    bool await_ready() const noexcept { return call->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
    QVariant await_resume() const { return call->result; }
};

} // namespace

// Receives the JavaScript callbacks of the script runs of one view, and lives with
// the view: the callbacks of a view that goes away never come, so its pending runs
// then fail.
class ScriptResults final : public QObject {
    Q_OBJECT
public:
    explicit ScriptResults(QObject *view) : QObject(view)
    {
        setObjectName(QStringLiteral("brimbleScriptResults"));
    }
    ~ScriptResults() override
    {
        // Not from inside the view's destruction: the waiters resume on the next turn.
        for (const auto &call : std::as_const(_pending))
            QTimer::singleShot(0, QCoreApplication::instance(), [call] { call->complete(QVariant()); });
    }
    static ScriptResults *of(QObject *view)
    {
        auto *results = view->findChild<ScriptResults *>(QStringLiteral("brimbleScriptResults"),
                                                         Qt::FindDirectChildrenOnly);
        return results ? results : new ScriptResults(view);
    }
    int add(std::shared_ptr<ScriptCall> call)
    {
        _pending.insert(++_lastId, std::move(call));
        return _lastId;
    }
    Q_INVOKABLE void complete(int id, const QJSValue &value)
    {
        const auto call = _pending.take(id);
        if (call)
            call->complete(value.isUndefined() ? QVariant() : value.toVariant());
    }

private:
    QHash<int, std::shared_ptr<ScriptCall>> _pending;
    int _lastId = 0;
};

// The object the top frame's bridge calls over the web channel.
// It lives with the view (which keeps using its web channel), not with the controller.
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

private:
    QPointer<QtWebViewController> _controller;
};

// Writes the console messages of a view's pages to the log, with their source and line.
class PageConsole final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The levels of WebEngineView.JavaScriptConsoleMessageLevel.
    enum Level { Info = 0, Warning = 1, Error = 2 };

    Q_INVOKABLE void log(int level, const QString &message, int line, const QString &source)
    {
        const QString where = QStringLiteral("(%1:%2)").arg(source.left(kMaxSourceLength)).arg(line);
        const QString text = message.left(kMaxMessageLength);
        switch (level) {
        case Error:
            qCWarning(lcWeb).noquote() << "Page console error:" << text << where;
            break;
        case Warning:
            qCWarning(lcWeb).noquote() << "Page console warning:" << text << where;
            break;
        default:
            qCInfo(lcWeb).noquote() << "Page console:" << text << where;
            break;
        }
    }

    // Follows the console of a WebEngineView. The signal's level is an enum of Qt's
    // private API; it is connected by index and received as the int it is.
    static void follow(QQuickItem *view)
    {
        const QMetaObject *meta = view->metaObject();
        int signal = -1;
        for (int i = 0; i < meta->methodCount() && signal < 0; ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal && method.name() == "javaScriptConsoleMessage" &&
                method.parameterCount() == 4 &&
                method.parameterMetaType(1) == QMetaType::fromType<QString>() &&
                method.parameterMetaType(2) == QMetaType::fromType<int>() &&
                method.parameterMetaType(3) == QMetaType::fromType<QString>())
                signal = i;
        }
        if (signal < 0) {
            qCWarning(lcWeb) << "The web view reports no console messages";
            return;
        }
        auto *sink = new PageConsole(view);
        const int slot = sink->metaObject()->indexOfMethod("log(int,QString,int,QString)");
        QMetaObject::connect(view, signal, sink, slot, Qt::DirectConnection);
    }

private:
    // A page may log anything: one line stays readable.
    static constexpr qsizetype kMaxMessageLength = 2000;
    static constexpr qsizetype kMaxSourceLength = 500;
};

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

QtWebViewController::QtWebViewController(QQuickItem *view, QQuickWebEngineProfile *profile,
                                         FileAccessPolicy *policy)
    : _view(view), _policy(policy)
{
    if (!_view)
        return;
    _view->setProperty("profile", QVariant::fromValue(profile));
    if (QObject *s = settings()) {
        // Sound needs a user gesture, as on the platforms the pages were made for.
        s->setProperty("playbackRequiresUserGesture", true);
        s->setProperty("localContentCanAccessFileUrls", true);
        s->setProperty("localContentCanAccessRemoteUrls", false);
        // A page that cannot be loaded leaves the view blank, never the engine's error page.
        s->setProperty("errorPageEnabled", false);
    }
    if (!_view->findChild<PageConsole *>(QString(), Qt::FindDirectChildrenOnly))
        PageConsole::follow(_view);
    connect(_view, SIGNAL(loadingChanged(QWebEngineLoadingInfo)), this,
            SLOT(onLoadingChanged(QWebEngineLoadingInfo)));
    connect(_view, SIGNAL(navigationRequested(QWebEngineNavigationRequest *)), this,
            SLOT(onNavigationRequested(QWebEngineNavigationRequest *)));
}

QtWebViewController::~QtWebViewController()
{
    if (_policy)
        _policy->revoke(this);
    if (_view)
        _view->disconnect(this);
}

QObject *QtWebViewController::settings() const
{
    return _view ? _view->property("settings").value<QObject *>() : nullptr;
}

void QtWebViewController::setJavaScriptMode(JavaScriptMode mode)
{
    if (QObject *s = settings())
        s->setProperty("javascriptEnabled", mode == JavaScriptMode::Unrestricted);
}

void QtWebViewController::setBackgroundColor(const QColor &color)
{
    if (_view)
        _view->setProperty("backgroundColor", color);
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
    if (!_view)
        return;
    QObject *scripts = _view->property("userScripts").value<QObject *>();
    if (!scripts)
        return;
    if (!_channel) {
        _channel = new QQmlWebChannel(_view);
        _bridge = new ChannelBridge(this, _channel);
        _channel->registerObject(kBridgeObjectName, _bridge);
        _view->setProperty("webChannelWorld", QVariant::fromValue(kBridgeWorld));
        _view->setProperty("webChannel", QVariant::fromValue(_channel.data()));
        QMetaObject::invokeMethod(
            scripts, "insert",
            Q_ARG(QWebEngineScript, makeScript(kBridgeScriptName, bridgeScript(), kBridgeWorld, false)));
    }
    QList<QWebEngineScript> old;
    QMetaObject::invokeMethod(scripts, "find", Q_RETURN_ARG(QList<QWebEngineScript>, old),
                              Q_ARG(QString, kChannelScriptName));
    for (const QWebEngineScript &script : std::as_const(old)) {
        bool removed = false;
        QMetaObject::invokeMethod(scripts, "remove", Q_RETURN_ARG(bool, removed),
                                  Q_ARG(QWebEngineScript, script));
    }
    QMetaObject::invokeMethod(
        scripts, "insert",
        Q_ARG(QWebEngineScript, makeScript(kChannelScriptName, channelGlobalsScript(_channelNames),
                                           QWebEngineScript::MainWorld, true)));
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

void QtWebViewController::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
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
    if (!_policy || !_policy->grants(this))
        return true;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"about" || scheme == u"data" || scheme == u"blob" || scheme == u"javascript")
        return true;
    if (scheme == u"file")
        return _policy->allows(url);
    // The pages of a confined view may not reach the network.
    return false;
}

void QtWebViewController::onNavigationRequested(QWebEngineNavigationRequest *request)
{
    // A page that goes where it can never be shown would leave the child on an error
    // page without a way back; it stays where it is instead.
    const QUrl url = request->url();
    const bool mainFrame = request->isMainFrame();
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
    if (!_view)
        throw PlatformException(QStringLiteral("WebViewGone"), QStringLiteral("The web view is gone"));
    if (_policy)
        _policy->grant(this, readAccessPath);
    _view->setProperty("url", QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    co_return;
}

QCoro::Task<> QtWebViewController::loadRequest(QUrl url)
{
    if (!_view)
        throw PlatformException(QStringLiteral("WebViewGone"), QStringLiteral("The web view is gone"));
    _view->setProperty("url", url);
    co_return;
}

QCoro::Task<> QtWebViewController::loadHtmlString(QString html, QUrl baseUrl, QString readAccessPath)
{
    if (!_view)
        throw PlatformException(QStringLiteral("WebViewGone"), QStringLiteral("The web view is gone"));
    if (_policy)
        _policy->grant(this, readAccessPath);
    QMetaObject::invokeMethod(_view, "loadHtml", Q_ARG(QString, html), Q_ARG(QUrl, baseUrl));
    co_return;
}

QCoro::Task<std::optional<QUrl>> QtWebViewController::currentUrl()
{
    const QUrl url = _view ? _view->property("url").toUrl() : QUrl();
    if (url.isEmpty())
        co_return std::nullopt;
    co_return std::optional<QUrl>(url);
}

QCoro::Task<QVariant> QtWebViewController::runWrapped(QString wrapped)
{
    QJSEngine *engine = _view ? qjsEngine(_view) : nullptr;
    if (!engine)
        throw PlatformException(QStringLiteral("WebViewGone"),
                                QStringLiteral("The web view is not available"));
    auto call = std::make_shared<ScriptCall>();
    ScriptResults *results = ScriptResults::of(_view);
    const int id = results->add(call);
    QJSValue receiver = engine->newQObject(results);
    QJSEngine::setObjectOwnership(results, QJSEngine::CppOwnership);
    const QJSValue forward = engine->evaluate(QStringLiteral(
        "(function (receiver, id) { return function (result) { receiver.complete(id, result); }; })"));
    const QJSValue function = forward.call({receiver, QJSValue(id)});
    QMetaObject::invokeMethod(_view, "runJavaScript", Q_ARG(QString, wrapped), Q_ARG(QJSValue, function));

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

// --- factory ---

QtWebViewControllerFactory::~QtWebViewControllerFactory() = default;

std::unique_ptr<WebViewController> QtWebViewControllerFactory::create(QObject *webView)
{
    if (!_profile) {
        // Lives for the run; created only when a page first needs a web view.
        _profile = new QQuickWebEngineProfile(QCoreApplication::instance());
        _profile->setStorageName(QStringLiteral("brimble-pages"));
        _profile->setOffTheRecord(false);
        _policy = new FileAccessPolicy(_profile);
        _profile->setUrlRequestInterceptor(_policy);
    }
    return std::make_unique<QtWebViewController>(qobject_cast<QQuickItem *>(webView), _profile, _policy);
}

void registerWebViewPlugin()
{
    PlatformServices::instance().set<WebViewControllerFactory>(
        std::make_shared<QtWebViewControllerFactory>());
}

} // namespace brimble

#include "QtWebView.moc"
