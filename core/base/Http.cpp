/*
 * Sends GET and POST requests over one network manager and turns each reply into a full response,
 * an open stream or a thrown error. get, post and openStream each wrap a single hop in a lambda
 * and give it to followRedirects, which awaits the hop, asks nextHop for the next permitted
 * address and repeats. The deadline is set before the first hop and shared by them all, so
 * redirects cannot stretch a limit. finish waits for the whole body, while openStream stops at the
 * headers and leaves the body to readBlock. Certificate problems are stored on the reply while it
 * runs, for describeFailure to find later.
 */
#include "Http.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QTimer>
#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslError>
#endif

#include <algorithm>

#include "AppConfig.h"
#include "Wakeup.h"

namespace brimble {

void ReplyDeleter::operator()(QNetworkReply *reply) const
{
    if (!reply)
        return;
    // A reply that already failed (a 404 whose body is still coming, say) is not aborted:
    // a second error makes Qt print a warning on stderr, where the tools' messages go.
    // One still running is aborted at once, so that Qt does not send it again when the
    // server closes the connection.
    if (reply->isRunning() && reply->error() == QNetworkReply::NoError)
        reply->abort();
    // The coroutine that held the reply may have been resumed by one of the reply's own signals,
    // so the object has to survive until that emission has returned. Its children, a TlsProblem
    // among them, go with it.
    reply->deleteLater();
}

namespace {

// At most this many redirects per request.
constexpr int kMaxRedirects = 5;

bool isRedirectStatus(int status)
{
    // Other 3xx statuses, such as 304, count as final answers and reach the caller like any other
    // response.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    // What is left for the current hop: with a 20 s limit and 19.5 s spent on earlier hops, the
    // next one gets 500 ms. A deadline that has passed gives 0, raised to 1 ms so that the hop
    // ends through its timer like any other time-out. A deadline that never expires reports -1 and
    // would become 1 ms too, so limits must be finite.
    return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
}

// "20 s", "1.5 s".
QString seconds(std::chrono::milliseconds duration)
{
    // The default number format drops trailing zeros: 20000 ms gives "20" and 1500 ms gives "1.5".
    return QString::number(double(duration.count()) / 1000.0) + QStringLiteral(" s");
}

// "content.example.org:443", "[::1]:8080".
QString hostAndPort(const QUrl &url)
{
    const bool https = url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
    const QString host = url.host();
    // QUrl::host() returns an IPv6 address without its brackets, so a colon in the host marks one.
    // The brackets are put back to keep the address apart from the port.
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' +
           QString::number(url.port(https ? 443 : 80));
}

// What was wrong with the server's certificate, kept with its reply (as a child) for the
// reply's error text.
class TlsProblem : public QObject {
    Q_OBJECT
public:
    // The reply becomes the parent and so the owner. Q_OBJECT gives the class a meta-object of its
    // own, by which findChild tells it from the reply's other children; as the class is declared
    // in a .cpp file, Http.moc has to be included at the end.
    TlsProblem(QString text, QObject *reply) : QObject(reply), text(std::move(text)) {}
    const QString text;
};

#if QT_CONFIG(ssl)
// The names a certificate is valid for: its subject alternative names, else its common name.
QString certificateNames(const QSslCertificate &certificate)
{
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    // The map is keyed by the kind of name (DNS, IP address and so on); just the values are
    // wanted, in the map's order.
    for (auto it = alternatives.begin(); it != alternatives.end(); ++it)
        names.append(it.value());
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", "));
}

// One line for adults on why a server's certificate was refused.
QString describeTlsErrors(const QList<QSslError> &errors, const QUrl &url)
{
    // One handshake can report several errors, so they are first gathered into flags and the
    // message is chosen afterwards. A self-signed certificate for the wrong host sets
    // nameMismatch, selfSigned and untrusted, and yields the "not valid for" line ending in ",
    // self-signed and not trusted".
    QSslCertificate certificate;
    bool nameMismatch = false;
    bool selfSigned = false;
    bool untrusted = false;
    bool expired = false;
    bool notYetValid = false;
    for (const QSslError &error : errors) {
        // The first error that carries a certificate decides which one the message describes;
        // later errors may concern others in the chain.
        if (certificate.isNull() && !error.certificate().isNull())
            certificate = error.certificate();
        switch (error.error()) {
        case QSslError::HostNameMismatch:
            nameMismatch = true;
            break;
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
            selfSigned = true;
            // Self-signed implies untrusted, so the branches below need to test just untrusted and
            // use selfSigned for the wording.
            untrusted = true;
            break;
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::InvalidCaCertificate:
            untrusted = true;
            break;
        case QSslError::CertificateExpired:
            expired = true;
            break;
        case QSslError::CertificateNotYetValid:
            notYetValid = true;
            break;
        default:
            break;
        }
    }
    const QString issuer = certificate.isNull()
                               ? QStringLiteral("an unknown issuer")
                               : QStringLiteral("\"%1\"").arg(certificate.issuerDisplayName());
    const QString trust = untrusted ? (selfSigned ? QStringLiteral(", self-signed and not trusted")
                                                  : QStringLiteral(", not trusted"))
                                    : QString();
    // The order of these tests is the ranking: wrong name, then trust, then expiry, then not yet
    // valid. The trust suffix is added in this branch alone, since the next one states the trust
    // problem itself.
    if (nameMismatch)
        return QStringLiteral("TLS certificate not valid for %1: it is for %2 (issued by %3%4)")
            .arg(url.host(), certificateNames(certificate), issuer, trust);
    if (untrusted)
        return QStringLiteral("TLS certificate of %1 not trusted: %2 (issued by %3)")
            .arg(hostAndPort(url),
                 selfSigned ? QStringLiteral("self-signed") : QStringLiteral("unknown issuer"), issuer);
    if (expired)
        return QStringLiteral("TLS certificate of %1 expired on %2 (issued by %3)")
            .arg(hostAndPort(url), certificate.expiryDate().toString(Qt::ISODate), issuer);
    if (notYetValid)
        return QStringLiteral("TLS certificate of %1 not valid before %2 (issued by %3)")
            .arg(hostAndPort(url), certificate.effectiveDate().toString(Qt::ISODate), issuer);
    // Reached when no flag was set, that is, for errors that fell to the switch's default or for
    // an empty list. The first error then speaks for itself.
    return QStringLiteral("TLS certificate of %1 refused: %2 (issued by %3)")
        .arg(hostAndPort(url),
             errors.isEmpty() ? QStringLiteral("unknown problem") : errors.first().errorString(), issuer);
}
#endif

// Keeps the certificate problems of a reply's TLS handshake for its error text.
void watchTls(QNetworkReply *reply)
{
#if QT_CONFIG(ssl)
    // This handler just records the problem. It does not call ignoreSslErrors(), so the handshake
    // still fails. It has to be connected before control returns to the event loop, which is why
    // the callers do so right after sending.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
        // The signal can come more than once for a reply; the earlier record is removed so that
        // findChild returns the latest.
        delete reply->findChild<TlsProblem *>(QString(), Qt::FindDirectChildrenOnly);
        new TlsProblem(describeTlsErrors(errors, reply->url()), reply);
    });
#else
    Q_UNUSED(reply);
#endif
}

} // namespace

QString HttpClient::describeFailure(QNetworkReply *reply)
{
    const QUrl url = reply->url();
    // Checked before the error code, which would say no more than that the handshake failed.
    if (const auto *tlsProblem = reply->findChild<TlsProblem *>(QString(), Qt::FindDirectChildrenOnly))
        return tlsProblem->text;
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused at %1").arg(hostAndPort(url));
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host name not found: %1").arg(url.host());
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the server at %1 closed the connection (%2)")
            .arg(hostAndPort(url), addressForDisplay(url));
    case QNetworkReply::TimeoutError:
        return QStringLiteral("the connection to %1 timed out").arg(hostAndPort(url));
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake with %1 failed: %2").arg(hostAndPort(url), reply->errorString());
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("no network to reach %1").arg(hostAndPort(url));
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("the proxy for %1 failed").arg(hostAndPort(url));
    // This is the code that abort() leaves behind. finish and openStream test their own flags
    // first, so a time limit or size limit of theirs is reported in its own words instead.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("the transfer from %1 was stopped").arg(addressForDisplay(url));
    default:
        break;
    }
    // Qt's own text may quote the address, password and all.
    QString detail = reply->errorString();
    // The emptiness test matters: replacing an empty string would insert the asterisks between all
    // the characters.
    if (!url.password().isEmpty())
        detail.replace(url.password(), QStringLiteral("***"));
    // Both values go into one arg() call, which substitutes in a single pass. Percent escapes in
    // an address, such as %20, are therefore not taken for placeholders.
    return QStringLiteral("%1 (%2)").arg(detail, addressForDisplay(url));
}

QString HttpClient::describeStatus(int status, const QUrl &url)
{
    // The number goes in before the address, so that percent escapes in the address cannot be
    // mistaken for a placeholder still to be filled.
    return QStringLiteral("HTTP %1 at %2").arg(status).arg(addressForDisplay(url));
}

HttpClient::HttpClient(QObject *parent) : QObject(parent)
{
    // Set on the manager as well as in makeRequest, because network() hands the manager out and
    // requests sent through it directly need not pass makeRequest.
    _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    setRedirectRule(isAllowedServerAddress);
}

void HttpClient::setRedirectRule(AddressRule rule)
{
    // Adapts the yes-or-no rule to the check that nextHop calls, ignoring where the redirect comes
    // from. Both setters write the same field, so the last call wins and a rule replaces a check
    // set earlier.
    _redirectCheck = [rule = std::move(rule)](const QUrl &, const QUrl &to) {
        return rule(to) ? QString() : allowedServersText();
    };
}

QNetworkRequest HttpClient::makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects are followed here, hop by hop (nextHop), so that every target is checked
    // before a request goes there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

std::optional<QUrl> HttpClient::nextHop(QNetworkReply *reply, int redirectsSoFar) const
{
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    // A redirect status without a target is not an error: the reply is treated as the final
    // answer.
    if (!isRedirectStatus(statusOf(reply)) || !target.isValid())
        return std::nullopt;
    const QUrl from = reply->url();
    const QUrl to = from.resolved(target.toUrl());
    // redirectsSoFar counts the redirects already followed, 0 for the first reply. With a limit of
    // 5, the sixth request may still be sent, and this throws if its answer redirects again.
    if (redirectsSoFar >= kMaxRedirects)
        throw HttpError(QStringLiteral("more than %1 redirects, the last from %2 to %3")
                            .arg(kMaxRedirects)
                            .arg(addressForDisplay(from), addressForDisplay(to)));
    // Tested ahead of the replaceable check, so no rule or check that is installed can permit
    // leaving https.
    if (from.scheme().compare(u"https", Qt::CaseInsensitive) == 0 &&
        to.scheme().compare(u"https", Qt::CaseInsensitive) != 0)
        throw HttpRedirectRefused(
            QStringLiteral("refused to follow the redirect from %1 to %2: never from https to anything else")
                .arg(addressForDisplay(from), addressForDisplay(to)));
    // An empty text means permission. The check must be callable, as it is invoked without a test.
    const QString refusal = _redirectCheck(from, to);
    if (!refusal.isEmpty())
        throw HttpRedirectRefused(QStringLiteral("refused to follow the redirect from %1 to %2: %3")
                                      .arg(addressForDisplay(from), addressForDisplay(to), refusal));
    return to;
}

QByteArray HttpClient::encodeForm(const FormFields &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        // Each field adds at least its "=", so the body is empty just before the first field, even
        // if names or values are empty.
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name).replace("%20", "+");
        body += '=';
        // Turning %20 into "+" is unambiguous because a literal plus has already become %2B: the
        // value "a b+c" is sent as "a+b%2Bc".
        body += QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return body;
}

int HttpClient::statusOf(QNetworkReply *reply)
{
    // A missing attribute is an invalid QVariant, which converts to 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void HttpClient::throwIfTransportFailed(QNetworkReply *reply)
{
    // Network-layer errors (refused, closed, timed out, cancelled) are numbered below
    // 100; higher ones come with an HTTP status and are answers.
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error < 100)
        throw HttpError(describeFailure(reply));
    // A reply can finish without an error and still have no status, as with schemes other than
    // HTTP. One that is still running is left alone, since its status may yet arrive.
    if (statusOf(reply) == 0 && reply->isFinished())
        throw HttpError(QStringLiteral("no HTTP response from %1").arg(addressForDisplay(reply->url())));
}

std::optional<std::chrono::seconds> retryAfterSeconds(const QByteArray &value)
{
    const QByteArray trimmed = value.trimmed();
    // Nine digits give at most 999999999, so the conversion below cannot overflow. The digit test
    // also turns down signs and fractions: " 120 " gives 120 s, while "-5" and "1.5" give nothing.
    if (trimmed.isEmpty() || trimmed.size() > 9)
        return std::nullopt;
    for (const char c : trimmed) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return std::chrono::seconds(trimmed.toLongLong());
}

QCoro::Task<HttpResponse> HttpClient::finish(QNetworkReply *raw, QDeadlineTimer deadline,
                                             std::chrono::milliseconds totalLimit, qint64 maxBodyBytes)
{
    // These flags live in the coroutine's frame, so the handlers below can hold references to them
    // while it is suspended. They record why the transfer was aborted, which the reply's error
    // code alone does not tell.
    bool timedOut = false;
    bool tooLarge = false;
    if (maxBodyBytes > 0) {
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                         [raw, maxBodyBytes, &tooLarge](qint64 received, qint64 total) {
                             // total is the announced length, or -1 if unknown. An announced
                             // length over the limit stops the transfer early; otherwise the count
                             // of bytes received does.
                             if (received > maxBodyBytes || total > maxBodyBytes) {
                                 tooLarge = true;
                                 raw->abort();
                             }
                         });
    }
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = true;
        raw->abort();
    });
    limit.start(remaining(deadline));
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    limit.stop();
    // The reply outlives this coroutine, but the handler refers to tooLarge in its frame, so the
    // connection has to be cut. The timer's connection ends with the timer.
    QObject::disconnect(raw, &QNetworkReply::downloadProgress, raw, nullptr);
    // Both flags are tested before throwIfTransportFailed, which would see an aborted reply and
    // report just that the transfer was stopped.
    if (tooLarge)
        throw HttpError(QStringLiteral("the response from %1 is larger than %2 bytes")
                            .arg(addressForDisplay(raw->url()))
                            .arg(maxBodyBytes));
    if (timedOut)
        throw HttpTimeout(QStringLiteral("time-out after %1: no complete response from %2")
                              .arg(seconds(totalLimit), addressForDisplay(raw->url())));
    throwIfTransportFailed(raw);
    // Responses such as 404 or 500 get here too and are returned with their bodies; judging the
    // status is left to the caller.
    co_return HttpResponse{statusOf(raw), raw->readAll(), raw->url(), raw->rawHeader("Retry-After")};
}

// send is taken by value because a lambda coroutine reaches its captures through the closure
// object, which must stay alive in this frame until each hop has completed.
QCoro::Task<ReplyPtr> HttpClient::followRedirects(QUrl url, SendHop send)
{
    for (int redirects = 0;; ++redirects) {
        // Each pass owns its reply, so it is released on a redirect and also when nextHop throws.
        ReplyPtr reply = co_await send(url);
        const std::optional<QUrl> next = nextHop(reply.get(), redirects);
        if (!next)
            co_return reply;
        url = *next; // the redirect response itself is dropped (and its transfer stopped)
    }
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, std::chrono::milliseconds totalLimit, qint64 maxBodyBytes)
{
    // One limit for the whole exchange, redirects included.
    const QDeadlineTimer deadline(totalLimit);
    // Every hop overwrites this, so once followRedirects completes it holds the last hop's answer.
    // The reply that followRedirects returns can then be dropped, its body having been read
    // already.
    HttpResponse response;
    // Named, not built inside the co_await (GCC 12 may destroy such a temporary twice).
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        ReplyPtr reply(_network.get(makeRequest(hop)));
        watchTls(reply.get());
        response = co_await finish(reply.get(), deadline, totalLimit, maxBodyBytes);
        co_return reply;
    };
    co_await followRedirects(std::move(url), sendHop);
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::postForm(QUrl url, FormFields fields, HttpHeaders headers,
                                               std::chrono::milliseconds totalLimit)
{
    // Not a coroutine itself: the fields are encoded here, before post starts, and post's task is
    // passed on. The final 0 leaves the size of the answer unbounded.
    return post(std::move(url), encodeForm(fields),
                QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"), std::move(headers),
                totalLimit, 0);
}

QCoro::Task<HttpResponse> HttpClient::postJson(QUrl url, QByteArray json, HttpHeaders headers,
                                               std::chrono::milliseconds totalLimit, qint64 maxBodyBytes)
{
    return post(std::move(url), std::move(json), QByteArrayLiteral("application/json"), std::move(headers),
                totalLimit, maxBodyBytes);
}

QCoro::Task<HttpResponse> HttpClient::post(QUrl url, QByteArray body, QByteArray contentType,
                                           HttpHeaders headers, std::chrono::milliseconds totalLimit,
                                           qint64 maxBodyBytes)
{
    const QDeadlineTimer deadline(totalLimit);
    // Whether the next hop is a POST. It is never set back to true, so after a 303 a later 307
    // repeats the GET and not the original POST.
    bool post = true;
    HttpResponse response;
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        QNetworkRequest request = makeRequest(hop);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        ReplyPtr reply;
        if (post) {
            // Set after the caller's headers, so it replaces a Content-Type given among them. A
            // hop that continues with GET has no body and skips this.
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
            reply.reset(_network.post(request, body));
        } else {
            reply.reset(_network.get(request));
        }
        watchTls(reply.get());
        response = co_await finish(reply.get(), deadline, totalLimit, maxBodyBytes);
        // As browsers do: a redirect by 307 or 308 repeats the POST, the others
        // continue with a GET.
        if (response.status != 307 && response.status != 308)
            post = false;
        co_return reply;
    };
    co_await followRedirects(std::move(url), sendHop);
    co_return response;
}

QCoro::Task<ReplyPtr> HttpClient::openStream(QUrl url, std::chrono::milliseconds headerLimit,
                                             qint64 readBufferSize, HttpHeaders headers)
{
    // Covers the wait for headers across all hops. Reading the body afterwards has its own limit
    // for each block, in readBlock.
    const QDeadlineTimer deadline(headerLimit);
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        QNetworkRequest request = makeRequest(hop);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        ReplyPtr reply(_network.get(request));
        watchTls(reply.get());
        // Done before control returns to the event loop, so that the bound is in place when the
        // first bytes arrive.
        if (readBufferSize > 0)
            reply->setReadBufferSize(readBufferSize);
        QNetworkReply *raw = reply.get();
        bool timedOut = false;
        Wakeup wakeup;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, raw, [raw, &timedOut] {
            timedOut = true;
            raw->abort();
        });
        QObject::connect(raw, &QNetworkReply::metaDataChanged, &wakeup, &Wakeup::fire);
        QObject::connect(raw, &QNetworkReply::finished, &wakeup, &Wakeup::fire);
        limit.start(remaining(deadline));
        // The condition is tested again after each wake-up, because a signal by itself does not
        // prove that the status has arrived. A failed transfer ends the loop through isFinished().
        while (!raw->isFinished() && statusOf(raw) == 0)
            co_await qCoro(&wakeup, &Wakeup::fired);
        // From here the header limit no longer applies; a timer left running could abort a body
        // that is arriving normally.
        limit.stop();
        // Cuts just the connections to the local wakeup, which is about to go out of scope. The
        // certificate handler has the reply itself as receiver and stays connected.
        QObject::disconnect(raw, nullptr, &wakeup, nullptr);
        if (timedOut)
            throw HttpTimeout(QStringLiteral("time-out after %1: no response from %2")
                                  .arg(seconds(headerLimit), addressForDisplay(raw->url())));
        // Once the answer has begun, a transfer that broke off still hands over what
        // arrived: the body reader delivers those bytes and then reports the break.
        if (statusOf(raw) == 0)
            throwIfTransportFailed(raw);
        co_return reply;
    };
    co_return co_await followRedirects(std::move(url), sendHop);
}

QCoro::Task<std::optional<QByteArray>>
HttpClient::readBlock(QNetworkReply *reply, std::chrono::milliseconds blockLimit, qint64 maxBytes)
{
    // Waits just when nothing is buffered and more may come. Buffered bytes are handed out first
    // even if the transfer has already failed, and the error follows once they are used up.
    if (reply->bytesAvailable() == 0 && !reply->isFinished()) {
        Wakeup wakeup;
        QObject::connect(reply, &QNetworkReply::readyRead, &wakeup, &Wakeup::fire);
        QObject::connect(reply, &QNetworkReply::finished, &wakeup, &Wakeup::fire);
        const std::function<bool()> readable = [reply] {
            return reply->bytesAvailable() > 0 || reply->isFinished();
        };
        const bool ready = co_await waitForWakeups(wakeup, readable, blockLimit);
        QObject::disconnect(reply, nullptr, &wakeup, nullptr);
        if (!ready) {
            // A time-out ends the stream for good: the reply is aborted, so the caller cannot
            // carry on with a later block.
            reply->abort();
            throw HttpTimeout(QStringLiteral("time-out after %1: no data from %2")
                                  .arg(seconds(blockLimit), addressForDisplay(reply->url())));
        }
    }
    // With 3000000 bytes waiting and the default limit of 1048576, three calls return 1048576,
    // 1048576 and 902848 bytes. maxBytes must be above 0, or the reader would get empty blocks
    // without advancing.
    if (reply->bytesAvailable() > 0)
        co_return reply->read(std::min(reply->bytesAvailable(), maxBytes));
    // Finished with nothing left to read: the end of the body, or a transfer that broke off.
    if (reply->error() != QNetworkReply::NoError)
        throw HttpError(describeFailure(reply));
    // The end of the body is told by the missing value and not by an empty block.
    co_return std::nullopt;
}

} // namespace brimble

#include "Http.moc"
