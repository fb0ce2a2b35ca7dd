#include "Http.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QTimer>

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
    reply->deleteLater();
}

namespace {

// At most this many redirects per request.
constexpr int kMaxRedirects = 5;

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
}

} // namespace

HttpClient::HttpClient(QObject *parent) : QObject(parent), _redirectRule(isAllowedServerAddress)
{
    _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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
    if (!isRedirectStatus(statusOf(reply)) || !target.isValid())
        return std::nullopt;
    const QUrl from = reply->url();
    const QUrl to = from.resolved(target.toUrl());
    if (redirectsSoFar >= kMaxRedirects)
        throw HttpError(QStringLiteral("more than %1 redirects, the last from %2 to %3")
                            .arg(kMaxRedirects)
                            .arg(from.toString(), to.toString()));
    if (from.scheme().compare(u"https", Qt::CaseInsensitive) == 0 &&
        to.scheme().compare(u"https", Qt::CaseInsensitive) != 0)
        throw HttpRedirectRefused(
            QStringLiteral("refused to follow the redirect from %1 to %2: never from https to anything else")
                .arg(from.toString(), to.toString()));
    if (!_redirectRule(to))
        throw HttpRedirectRefused(
            QStringLiteral("refused to follow the redirect from %1 to %2: only https, or "
                           "http on this machine, is allowed")
                .arg(from.toString(), to.toString()));
    return to;
}

QByteArray HttpClient::encodeForm(const FormFields &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name).replace("%20", "+");
        body += '=';
        body += QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return body;
}

int HttpClient::statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void HttpClient::throwIfTransportFailed(QNetworkReply *reply)
{
    // Network-layer errors (refused, closed, timed out, cancelled) are numbered below
    // 100; higher ones come with an HTTP status and are answers.
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error < 100)
        throw HttpError(reply->errorString());
    if (statusOf(reply) == 0 && reply->isFinished())
        throw HttpError(QStringLiteral("no HTTP response from %1").arg(reply->url().toString()));
}

QCoro::Task<HttpResponse> HttpClient::finish(QNetworkReply *raw, std::chrono::milliseconds totalLimit,
                                             qint64 maxBodyBytes)
{
    bool timedOut = false;
    bool tooLarge = false;
    if (maxBodyBytes > 0) {
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                         [raw, maxBodyBytes, &tooLarge](qint64 received, qint64 total) {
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
    limit.start(totalLimit);
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    limit.stop();
    QObject::disconnect(raw, &QNetworkReply::downloadProgress, raw, nullptr);
    if (tooLarge)
        throw HttpError(QStringLiteral("the response from %1 is larger than %2 bytes")
                            .arg(raw->url().toString())
                            .arg(maxBodyBytes));
    if (timedOut)
        throw HttpTimeout(QStringLiteral("no complete response from %1 within %2 s")
                              .arg(raw->url().toString())
                              .arg(double(totalLimit.count()) / 1000.0));
    throwIfTransportFailed(raw);
    co_return HttpResponse{statusOf(raw), raw->readAll(), raw->url()};
}

QCoro::Task<ReplyPtr> HttpClient::followRedirects(QUrl url, SendHop send)
{
    for (int redirects = 0;; ++redirects) {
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
    HttpResponse response;
    // Named, not built inside the co_await (GCC 12 may destroy such a temporary twice).
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        ReplyPtr reply(_network.get(makeRequest(hop)));
        response = co_await finish(reply.get(), remaining(deadline), maxBodyBytes);
        co_return reply;
    };
    co_await followRedirects(std::move(url), sendHop);
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::postForm(QUrl url, FormFields fields, HttpHeaders headers,
                                               std::chrono::milliseconds totalLimit)
{
    const QDeadlineTimer deadline(totalLimit);
    const QByteArray body = encodeForm(fields);
    bool post = true;
    HttpResponse response;
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        QNetworkRequest request = makeRequest(hop);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        ReplyPtr reply;
        if (post) {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"));
            reply.reset(_network.post(request, body));
        } else {
            reply.reset(_network.get(request));
        }
        response = co_await finish(reply.get(), remaining(deadline));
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
    const QDeadlineTimer deadline(headerLimit);
    SendHop sendHop = [&](QUrl hop) -> QCoro::Task<ReplyPtr> {
        QNetworkRequest request = makeRequest(hop);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        ReplyPtr reply(_network.get(request));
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
        while (!raw->isFinished() && statusOf(raw) == 0)
            co_await qCoro(&wakeup, &Wakeup::fired);
        limit.stop();
        QObject::disconnect(raw, nullptr, &wakeup, nullptr);
        if (timedOut)
            throw HttpTimeout(QStringLiteral("no response from %1 within %2 s")
                                  .arg(raw->url().toString())
                                  .arg(double(headerLimit.count()) / 1000.0));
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
            reply->abort();
            throw HttpTimeout(QStringLiteral("no data from %1 for %2 s")
                                  .arg(reply->url().toString())
                                  .arg(double(blockLimit.count()) / 1000.0));
        }
    }
    if (reply->bytesAvailable() > 0)
        co_return reply->read(std::min(reply->bytesAvailable(), maxBytes));
    // Finished with nothing left to read: the end of the body, or a transfer that broke off.
    if (reply->error() != QNetworkReply::NoError)
        throw HttpError(reply->errorString());
    co_return std::nullopt;
}

} // namespace brimble
