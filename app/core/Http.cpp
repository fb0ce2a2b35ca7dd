/*
 * Runs HTTP requests as coroutines on Qt's network classes. get and postForm wait in finish for
 * the whole body under one total limit, while openStream returns once the final headers are in and
 * leaves the body to repeated readBlock calls, until one yields nullopt. A status such as 404 is
 * returned as an answer; transport failures and expired limits are thrown as HttpError and
 * HttpTimeout.
 */
#include "Http.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QTimer>

#include <algorithm>

#include "Wakeup.h"

namespace brimble {

void ReplyDeleter::operator()(QNetworkReply *reply) const
{
    if (!reply)
        return;
    if (reply->isRunning())
        reply->abort();
    // Deferred, because the reply may be released while one of its own signals is still being
    // delivered.
    reply->deleteLater();
}

HttpClient::HttpClient(QObject *parent) : QObject(parent)
{
    _network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QNetworkRequest HttpClient::makeRequest(const QUrl &url)
{
    // Up to five redirects are followed, but none from https to http. Callers that restrict
    // servers must still check the final address in the reply.
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    return request;
}

QByteArray HttpClient::encodeForm(const FormFields &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        // A literal plus is already %2B at this point, so the plus signs written here can only
        // mean spaces: "a b+c" becomes "a+b%2Bc".
        body += QUrl::toPercentEncoding(name).replace("%20", "+");
        body += '=';
        body += QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return body;
}

int HttpClient::statusOf(QNetworkReply *reply)
{
    // A missing attribute converts to 0, which the other methods read as "no HTTP status yet".
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void HttpClient::throwIfTransportFailed(QNetworkReply *reply)
{
    // Network-layer errors (refused, closed, timed out, cancelled, redirects refused)
    // are numbered below 100; higher ones come with an HTTP status and are answers.
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error < 100)
        throw HttpError(reply->errorString());
    // While the reply is still running, a missing status only means that the headers have not
    // arrived.
    if (statusOf(reply) == 0 && reply->isFinished())
        throw HttpError(QStringLiteral("no HTTP response from %1").arg(reply->url().toString()));
}

QCoro::Task<HttpResponse> HttpClient::finish(ReplyPtr reply, std::chrono::milliseconds totalLimit)
{
    QNetworkReply *raw = reply.get();
    // abort() leaves an ordinary cancellation error in the reply, so this flag is what identifies
    // an expired limit. It is tested before throwIfTransportFailed, which would otherwise report
    // the cancellation.
    bool timedOut = false;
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
    if (timedOut)
        throw HttpTimeout(QStringLiteral("no complete response from %1 within %2 s")
                              .arg(raw->url().toString())
                              .arg(double(totalLimit.count()) / 1000.0));
    throwIfTransportFailed(raw);
    // The address is the one reached after redirects, so it can differ from the one requested.
    co_return HttpResponse{statusOf(raw), raw->readAll(), raw->url()};
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, std::chrono::milliseconds totalLimit)
{
    ReplyPtr reply(_network.get(makeRequest(url)));
    co_return co_await finish(std::move(reply), totalLimit);
}

QCoro::Task<HttpResponse> HttpClient::postForm(QUrl url, FormFields fields, HttpHeaders headers,
                                               std::chrono::milliseconds totalLimit)
{
    QNetworkRequest request = makeRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    ReplyPtr reply(_network.post(request, encodeForm(fields)));
    co_return co_await finish(std::move(reply), totalLimit);
}

QCoro::Task<ReplyPtr> HttpClient::openStream(QUrl url, std::chrono::milliseconds headerLimit,
                                             qint64 readBufferSize, HttpHeaders headers)
{
    QNetworkRequest request = makeRequest(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    ReplyPtr reply(_network.get(request));
    if (readBufferSize > 0)
        reply->setReadBufferSize(readBufferSize);
    QNetworkReply *raw = reply.get();
    bool timedOut = false;
    // Merges the header and finish signals into one that the loop below can await; each wakeup
    // only means that the reply should be looked at again.
    Wakeup wakeup;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = true;
        raw->abort();
    });
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &wakeup, &Wakeup::fire);
    QObject::connect(raw, &QNetworkReply::finished, &wakeup, &Wakeup::fire);
    limit.start(headerLimit);
    // Redirect responses also announce headers: a redirect that is being followed shows
    // its own 3xx status (already with the next address and without a redirection
    // target). Wait for the final response; one that is not followed finishes.
    auto haveFinalHeaders = [raw] {
        const int status = statusOf(raw);
        const bool redirecting = status == 301 || status == 302 || status == 303 || status == 305 ||
                                 status == 307 || status == 308;
        return status != 0 && !redirecting &&
               !raw->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
    };
    // With a 302 followed by a 200, the first wakeup still sees 302 and waits again, and the 200
    // ends the loop. An expired limit ends it too, since abort() finishes the reply.
    while (!raw->isFinished() && !haveFinalHeaders())
        co_await qCoro(&wakeup, &Wakeup::fired);
    // This limit covers the headers only; left running, it would abort the body transfer.
    limit.stop();
    QObject::disconnect(raw, nullptr, &wakeup, nullptr);
    if (timedOut)
        throw HttpTimeout(QStringLiteral("no response from %1 within %2 s")
                              .arg(raw->url().toString())
                              .arg(double(headerLimit.count()) / 1000.0));
    throwIfTransportFailed(raw);
    co_return reply;
}

QCoro::Task<std::optional<QByteArray>>
HttpClient::readBlock(QNetworkReply *reply, std::chrono::milliseconds blockLimit, qint64 maxBytes)
{
    // Buffered data and a finished reply are handled without waiting, as no further signal need
    // come for them.
    if (reply->bytesAvailable() == 0 && !reply->isFinished()) {
        bool timedOut = false;
        Wakeup wakeup;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &wakeup, [&timedOut, &wakeup] {
            timedOut = true;
            wakeup.fire();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, &wakeup, &Wakeup::fire);
        QObject::connect(reply, &QNetworkReply::finished, &wakeup, &Wakeup::fire);
        // The limit starts afresh with each call, so a long download may exceed it in total as
        // long as no single wait does.
        limit.start(blockLimit);
        while (!timedOut && reply->bytesAvailable() == 0 && !reply->isFinished())
            co_await qCoro(&wakeup, &Wakeup::fired);
        QObject::disconnect(reply, nullptr, &wakeup, nullptr);
        // Data that arrived along with the timeout still counts; the transfer is aborted only when
        // there is nothing to read.
        if (timedOut && reply->bytesAvailable() == 0 && !reply->isFinished()) {
            reply->abort();
            throw HttpTimeout(QStringLiteral("no data from %1 for %2 s")
                                  .arg(reply->url().toString())
                                  .arg(double(blockLimit.count()) / 1000.0));
        }
    }
    // Data goes out before the error check, so bytes received ahead of a broken connection are
    // delivered first and a later call throws. With 150 bytes buffered and maxBytes 100, two calls
    // return 100 and 50.
    if (reply->bytesAvailable() > 0)
        co_return reply->read(std::min(reply->bytesAvailable(), maxBytes));
    // Finished with nothing left to read: the end of the body, or a transfer that broke off.
    if (reply->error() != QNetworkReply::NoError)
        throw HttpError(reply->errorString());
    co_return std::nullopt;
}

} // namespace brimble
