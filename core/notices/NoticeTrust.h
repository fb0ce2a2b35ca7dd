#pragma once

#include "asset_pack_manager/ManifestSignature.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <optional>

namespace brimble {

// Which server may put a notice on a child's screen. The configured content server
// (content_server) is trusted as it always was: its address must be one the app may use
// (https, or http where the settings allow it), and its events are shown as they come.
// Any other server, one found on the local network say, is trusted for notices only
// through the setting notice_keys: every event it sends must carry the Ed25519
// signature of one of those keys over its id and data, and an event that does not is
// dropped whole (neither shown nor its id kept). So anyone who announces a server with
// the publisher's signed manifest can serve lessons, but not notices; and since the
// signature is checked, plain http from such a server is as good as https.

// What an event's signature covers: this text, the event's id, a line feed and its
// data (its data lines joined by line feeds, empty when it has none). An id holds no
// line break, so the three parts cannot be read another way.
inline constexpr char kNoticeSignatureContext[] = "brimble-notice-v1\n";
QByteArray noticeSignedBytes(QByteArrayView id, QByteArrayView data);

// The event-stream field of an event that carries its signature, base64 of 64 bytes:
// "sig: BASE64". Clients that know no such field ignore it, as event streams do.
inline constexpr char kNoticeSignatureField[] = "sig";

// The keys of the setting notice_keys (environment BRIMBLE_NOTICE_KEYS, settings files).
// A key that cannot be used leaves `problem` set: then no other server's notice is shown.
PublisherKeys configuredNoticeKeys();

// A server the app listens to for notices.
struct NoticeServer {
    QUrl baseUrl;           // the server's base address, as content_server names one
    bool configured = true; // it is the content server of the settings

    // The content server of the settings.
    static NoticeServer configuredServer();
    // The server at this base address; configured when it is the content server itself
    // (the same scheme, host and port).
    static NoticeServer at(const QUrl &baseUrl);

    // An endpoint's address ("/resource/...") on this server.
    QUrl urlOf(const QString &path) const;
    // "the content server (URL)", "the server URL (not content_server)".
    QString describe() const;

    bool operator==(const NoticeServer &) const = default;
};

class NoticeTrust {
public:
    enum class Verdict {
        Trusted,        // from the configured server: shown as it comes
        Verified,       // signed by one of the notice keys
        NoKeys,         // another server, and no usable notice key
        Unsigned,       // another server, and the event has no signature
        Malformed,      // its signature is not base64 of 64 bytes
        WrongSignature, // no notice key signed this id with this data
    };

    NoticeTrust(NoticeServer server, PublisherKeys keys);

    const NoticeServer &server() const { return _server; }
    // Why the app takes no notices from the server at all (nor sends it the push token);
    // empty when it may listen. The configured server needs an address the app may use;
    // another server needs a usable notice key, over https or plain http.
    QString refusal() const;
    // Whether each event must be signed by a notice key to be taken.
    bool checksSignatures() const { return !_server.configured; }
    // What to make of one event: its id ("" for none) and data ("" for none) as they
    // came, and its signature field.
    Verdict check(QByteArrayView id, QByteArrayView data, const std::optional<QByteArray> &signature) const;

    static bool shows(Verdict verdict) { return verdict == Verdict::Trusted || verdict == Verdict::Verified; }
    // Why an event was dropped, for the log: "it is not signed", ...
    static QString describe(Verdict verdict);

private:
    NoticeServer _server;
    PublisherKeys _keys;
};

} // namespace brimble
