#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace brimble {

// The server that the manifest in use came from, which serves the rest of the run too:
// the video page's player, the videos and pictures pages ask for, and whatever else
// lies below the server's base address. When the stored manifest serves (no server
// answered), it is the server that served that manifest, recorded with it.
struct ContentOrigin {
    enum class Kind {
        Configured, // the content server of the settings
        Found,      // a content server announced on the local network
        Folder,     // a folder on this machine (a mirror on a USB stick)
    };

    // The server's base address, ending in "/": the manifest lies at
    // base + "resource/brimbleeduction/assets/upload/manifest.json". For a folder, its
    // file URL.
    QUrl base;
    Kind kind = Kind::Configured;
    // How adults are told of it: the address, "the school server "NAME" (URL)", the folder.
    QString displayName;

    // The base address at its root: scheme, host and port followed by "/" (any path of
    // the base left out); the folder itself for a folder.
    QUrl root() const;
    // An address a page gives without a scheme ("resource/...", "/resource/..."), below
    // the base address; an address with a scheme is returned as it is.
    QString resolve(const QString &address) const;
    bool isFolder() const { return base.isLocalFile(); }
    // "configured", "found", "folder".
    QString kindName() const;

    friend bool operator==(const ContentOrigin &, const ContentOrigin &) = default;

    // The origin of a manifest fetched from manifestUrl (the server's base address is the
    // manifest's without the fixed manifest path); `found` names a server found on the
    // local network.
    static ContentOrigin ofManifest(const QUrl &manifestUrl, const QString &foundName = {});
    // As recorded beside the stored manifest (a small JSON object); std::nullopt for a
    // record that is not one (it is then the configured server).
    static std::optional<ContentOrigin> fromRecord(const QString &record);
    QString toRecord() const;
};

// Tells who uses the origin (media, notices) that it changed: once per change.
class ContentOriginSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed(const brimble::ContentOrigin &origin);
};

} // namespace brimble
