#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace brimble {

// A transport failure: no connection, a refused redirect, a time limit, a dropped
// connection. A response with any status is not an HttpError.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

class HttpTimeout : public HttpError {
public:
    using HttpError::HttpError;
};

// A redirect that was not followed because its target is not allowed; no request was
// sent to that target.
class HttpRedirectRefused : public HttpError {
public:
    using HttpError::HttpError;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QUrl url; // the address that answered, after redirects
    // The answer's Retry-After header as sent (a pause the server asks for), or empty.
    QByteArray retryAfter = {};
};

// The pause a Retry-After value asks for: a number of seconds (an HTTP date or anything
// else: std::nullopt).
std::optional<std::chrono::seconds> retryAfterSeconds(const QByteArray &value);

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;
using FormFields = QList<QPair<QString, QString>>;

// Deletes a reply later, on the event loop, so that no signal fires into freed memory.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The one place where HTTP requests are made. Every request follows at most five
// redirects, each checked before it is followed: never from https to http, and only to
// an allowed server address (https, or http on this machine). Every reply is checked
// and deleted here. The client must outlive every request it started (keep it for the
// whole run).
class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject *parent = nullptr);

    QNetworkAccessManager *network() { return &_network; }

    // Which redirect targets may be followed (besides never from https to http, and at
    // most five); by default isAllowedServerAddress. Tests narrow it to tell loopback
    // addresses apart.
    using AddressRule = std::function<bool(const QUrl &url)>;
    void setRedirectRule(AddressRule rule);
    // The same, told where the redirect comes from as well: why it may not be followed,
    // or empty when it may.
    using RedirectCheck = std::function<QString(const QUrl &from, const QUrl &to)>;
    void setRedirectCheck(RedirectCheck check) { _redirectCheck = std::move(check); }

    // GET with a limit on the whole exchange, body included; maxBodyBytes > 0 also
    // bounds the body's size (a longer one fails with HttpError).
    QCoro::Task<HttpResponse> get(QUrl url, std::chrono::milliseconds totalLimit, qint64 maxBodyBytes = 0);

    // POST of form fields (application/x-www-form-urlencoded, UTF-8, in the given order).
    QCoro::Task<HttpResponse> postForm(QUrl url, FormFields fields, HttpHeaders headers,
                                       std::chrono::milliseconds totalLimit);
    // POST of a JSON document (application/json); maxBodyBytes > 0 bounds the answer.
    QCoro::Task<HttpResponse> postJson(QUrl url, QByteArray json, HttpHeaders headers,
                                       std::chrono::milliseconds totalLimit, qint64 maxBodyBytes = 0);

    // Sends a GET and completes once the status line and headers have arrived (or the
    // reply finished), within headerLimit. The caller reads the body from the reply.
    // readBufferSize > 0 bounds how much of the body the network layer holds ahead of
    // the reader, from the first byte on.
    // headers are added to the request (a byte range, for example).
    QCoro::Task<ReplyPtr> openStream(QUrl url, std::chrono::milliseconds headerLimit,
                                     qint64 readBufferSize = 0, HttpHeaders headers = {});

    // The next block of a streamed body: what has arrived (at most maxBytes), waiting up
    // to blockLimit when nothing has; std::nullopt once the body has ended. Throws
    // HttpTimeout when nothing arrives in time (the transfer is aborted) and HttpError
    // when the transfer fails part-way. The reply must stay alive while this waits.
    static QCoro::Task<std::optional<QByteArray>>
    readBlock(QNetworkReply *reply, std::chrono::milliseconds blockLimit, qint64 maxBytes = 1 << 20);

    static QNetworkRequest makeRequest(const QUrl &url);
    static QByteArray encodeForm(const FormFields &fields);
    // The HTTP status of a reply, 0 when none arrived.
    static int statusOf(QNetworkReply *reply);
    // Throws HttpError when the reply failed without any HTTP status.
    static void throwIfTransportFailed(QNetworkReply *reply);
    // Why a reply failed, in one English line for adults: "connection refused at
    // HOST:PORT", "host name not found: HOST", what was wrong with a TLS certificate
    // (and who issued it), ... Addresses in it have their passwords masked.
    static QString describeFailure(QNetworkReply *reply);
    // "HTTP 404 at URL", the password masked.
    static QString describeStatus(int status, const QUrl &url);

private:
    // Waits for the whole reply until `deadline`; totalLimit is the limit that deadline
    // stands for, named when it passes.
    QCoro::Task<HttpResponse> finish(QNetworkReply *reply, QDeadlineTimer deadline,
                                     std::chrono::milliseconds totalLimit, qint64 maxBodyBytes = 0);
    // Where a redirect response sends the request next, once the target has been checked
    // (throws HttpRedirectRefused, or HttpError past the redirect limit); std::nullopt
    // when the reply is not a redirect to follow.
    std::optional<QUrl> nextHop(QNetworkReply *reply, int redirectsSoFar) const;
    // Sends one hop with `send` (which completes once that hop's answer has begun or
    // ended) and follows the redirects; completes with the reply of the last hop.
    using SendHop = std::function<QCoro::Task<ReplyPtr>(QUrl url)>;
    QCoro::Task<ReplyPtr> followRedirects(QUrl url, SendHop send);
    QCoro::Task<HttpResponse> post(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers,
                                   std::chrono::milliseconds totalLimit, qint64 maxBodyBytes);

    QNetworkAccessManager _network;
    RedirectCheck _redirectCheck;
};

} // namespace brimble
