/*
 * Decides whether the app may listen to a server for notices, and whether a single event from it
 * may be shown. A NoticeServer pairs a base address with a flag for the configured content server.
 * NoticeTrust joins it with the notice keys: refusal() judges the server as a whole, check() each
 * event. The configured server's events pass without a look at the keys, while another server's
 * need a signature over noticeSignedBytes().
 */
#include "NoticeTrust.h"

#include "asset_pack_manager/ManifestSource.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"

namespace brimble {

QByteArray noticeSignedBytes(QByteArrayView id, QByteArrayView data)
{
    // For id "7" and data "hi" the context is followed by "7", a line feed and "hi". Signer and
    // app must build the same bytes, so any change here makes existing signatures fail.
    QByteArray bytes;
    bytes.reserve(qsizetype(sizeof kNoticeSignatureContext) + id.size() + 1 + data.size());
    bytes += kNoticeSignatureContext;
    bytes += id;
    bytes += '\n';
    bytes += data;
    return bytes;
}

PublisherKeys configuredNoticeKeys()
{
    return parseEd25519PublicKeys(
        settingText(kNoticeKeysSetting, QString()), QStringLiteral("notice_keys"),
        QStringLiteral("no notice from a server other than content_server is shown"));
}

NoticeServer NoticeServer::configuredServer()
{
    return NoticeServer{contentServerUrl(QString()), true};
}

NoticeServer NoticeServer::at(const QUrl &baseUrl)
{
    return NoticeServer{baseUrl, sameServer(baseUrl, contentServerUrl(QString()))};
}

QUrl NoticeServer::urlOf(const QString &path) const
{
    if (baseUrl.isLocalFile()) {
        QString folder = baseUrl.toLocalFile();
        // Trailing slashes go because path brings its own: "/school/" and "/resource/x" give
        // "/school/resource/x", not a double slash.
        while (folder.endsWith(u'/'))
            folder.chop(1);
        return QUrl::fromLocalFile(folder + path);
    }
    QUrl url = baseUrl;
    QString base = url.path();
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + path);
    return url;
}

QString NoticeServer::describe() const
{
    return configured ? QStringLiteral("the content server (%1)").arg(addressForDisplay(baseUrl))
                      : QStringLiteral("the server %1 (not content_server)").arg(addressForDisplay(baseUrl));
}

NoticeTrust::NoticeTrust(NoticeServer server, PublisherKeys keys)
    : _server(std::move(server)), _keys(std::move(keys))
{
}

QString NoticeTrust::refusal() const
{
    const QUrl url = _server.urlOf(QStringLiteral("/"));
    if (_server.configured) {
        // The token addresses this installation: it goes over https only, or plain http
        // where the rest of the app's requests may.
        if (url.isLocalFile() || !isAllowedServerAddress(url))
            return QStringLiteral("the notice stream at %1 cannot be used (%2)")
                .arg(addressForDisplay(_server.baseUrl), allowedServersText());
        // Returns before the keys are looked at, so an unusable notice_keys does not silence the
        // content server.
        return {};
    }
    if (!_keys.problem.isEmpty())
        return _keys.problem;
    if (_keys.keys.isEmpty())
        return QStringLiteral("%1 is not the content server, and notice_keys names no key whose "
                              "signature would make its notices trusted")
            .arg(addressForDisplay(_server.baseUrl));
    const QString scheme = url.scheme().toLower();
    if ((scheme != u"https" && scheme != u"http") || url.host().isEmpty())
        return QStringLiteral("the notice stream at %1 cannot be used (a server on the network is reached "
                              "over https or http)")
            .arg(addressForDisplay(_server.baseUrl));
    return {};
}

NoticeTrust::Verdict NoticeTrust::check(QByteArrayView id, QByteArrayView data,
                                        const std::optional<QByteArray> &signature) const
{
    if (_server.configured)
        return Verdict::Trusted;
    // The same key conditions as in refusal(), tested again so that the verdict does not depend on
    // refusal() having been asked first.
    if (!_keys.problem.isEmpty() || _keys.keys.isEmpty())
        return Verdict::NoKeys;
    if (!signature)
        return Verdict::Unsigned;
    // Space around the field is allowed, but a wrong character inside makes decoding fail; Qt's
    // default would skip it and decode the rest.
    const auto decoded =
        QByteArray::fromBase64Encoding(signature->trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kEd25519SignatureBytes)
        return Verdict::Malformed;
    // An empty answer means that no key matched. Since the id is signed along with the data, a
    // signature cannot be moved to another id.
    if (keyThatSigned(_keys, noticeSignedBytes(id, data), decoded.decoded).isEmpty())
        return Verdict::WrongSignature;
    return Verdict::Verified;
}

QString NoticeTrust::describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Trusted:
        return QStringLiteral("it comes from the content server");
    case Verdict::Verified:
        return QStringLiteral("it is signed by a notice key");
    case Verdict::NoKeys:
        return QStringLiteral("notice_keys names no usable key");
    case Verdict::Unsigned:
        return QStringLiteral("it is not signed");
    case Verdict::Malformed:
        return QStringLiteral("its signature is not base64 of 64 bytes");
    case Verdict::WrongSignature:
        return QStringLiteral("its signature does not verify with any key of notice_keys");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

} // namespace brimble
