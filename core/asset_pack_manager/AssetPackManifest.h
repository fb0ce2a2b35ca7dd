#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace brimble {

// A document or record that is not shaped like a manifest.
class ManifestFormatError : public std::runtime_error {
public:
    explicit ManifestFormatError(const char *message) : std::runtime_error(message) {}
};

// A member of a pack record that has the wrong JSON type (or is missing).
class ManifestTypeError : public std::runtime_error {
public:
    explicit ManifestTypeError(const std::string &message) : std::runtime_error(message) {}
};

// Limits on a manifest document, which comes from outside: its size in bytes and how
// deep its arrays and objects nest (the document itself is an object at depth 1).
inline constexpr qint64 kMaxManifestBytes = 8 * 1024 * 1024;
inline constexpr int kMaxManifestDepth = 64;

// Decodes manifest text as JSON. Throws nlohmann's parse error for text that is not
// JSON, and ManifestFormatError for nesting deeper than kMaxManifestDepth, which no
// manifest needs and which would otherwise exhaust the stack of whoever walks it.
nlohmann::ordered_json parseManifestText(const char *begin, const char *end);

// One record of the manifest: where a pack's archive lies and what it holds.
class AssetPack {
public:
    // Throws ManifestFormatError or ManifestTypeError.
    static AssetPack fromJson(const nlohmann::ordered_json &value);

    qint64 version = 0;
    QString url;
    QString sha256;
    qint64 size = 0; // 0: unknown
    QString entry;
    QStringList dependencies;
};

// The content server's list of packs, in document order. Relative archive addresses
// are resolved against baseUri, the manifest's own address.
class AssetPackManifest {
public:
    // Throws ManifestFormatError or ManifestTypeError.
    static AssetPackManifest fromJson(const nlohmann::ordered_json &document, QUrl baseUri);

    const QUrl &baseUri() const { return _baseUri; }
    const std::vector<std::pair<QString, AssetPack>> &packs() const { return _packs; }
    // Null when the manifest has no pack of that id (ids compare exactly).
    const AssetPack *find(const QString &packId) const;

private:
    QUrl _baseUri;
    std::vector<std::pair<QString, AssetPack>> _packs;
    QHash<QString, qsizetype> _index;
};

} // namespace brimble
