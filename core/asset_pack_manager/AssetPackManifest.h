#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <optional>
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

// The manifest's "media_index" member: where the media index lies (resolved against the
// manifest's address, as archives are), its SHA-256 digest (lower case) and its size. A
// signed manifest thereby signs every video and picture the index lists.
struct MediaIndexRecord {
    QUrl url;
    QString sha256;
    qint64 size = 0;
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
    // The media index the manifest names; std::nullopt without the member (a manifest
    // made before media were signed) or with one that cannot be used.
    const std::optional<MediaIndexRecord> &mediaIndex() const { return _mediaIndex; }
    // Why the "media_index" member cannot be used, or empty. The packs still serve; the
    // videos do not, since the publisher meant them to be checked.
    const QString &mediaIndexProblem() const { return _mediaIndexProblem; }

private:
    QUrl _baseUri;
    std::optional<MediaIndexRecord> _mediaIndex;
    QString _mediaIndexProblem;
    std::vector<std::pair<QString, AssetPack>> _packs;
    QHash<QString, qsizetype> _index;
};

} // namespace brimble
