/*
 * Turns manifest text into checked records in two steps: parseManifestText builds a JSON tree of
 * bounded depth, and AssetPackManifest::fromJson walks it, passing each member of "packs" to
 * AssetPack::fromJson. A pack record that fails a check throws and so refuses the whole manifest,
 * while an unusable "media_index" only leaves its reason in _mediaIndexProblem. Packs sit in a
 * vector in document order, and a hash from id to position serves find().
 */
#include "AssetPackManifest.h"

#include "AssetPackTexts.h"
#include "MediaFiles.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

// A JSON number as a signed 64-bit integer, a fraction truncated toward zero. Numbers
// that no 64-bit integer can hold are refused like a value of the wrong type.
qint64 truncatedInteger(const Json &value, const char *member)
{
    // The library counts unsigned numbers as integers too, so the second test keeps only signed
    // ones here. The parser stores a non-negative integer as unsigned, which the next branch
    // bounds.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(number);
    } else if (value.is_number_float()) {
        // Truncation comes before the range test: 3.9 gives 3, and -0.5 gives 0, so a version of
        // -0.5 passes as 0. Integers too large for 64 bits are parsed as floating point and end up
        // here.
        const double number = std::trunc(value.get<double>());
        // 2^63 is exactly representable as a double; anything at or beyond it is out of range.
        if (std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return qint64(number);
    }
    throw ManifestTypeError(std::string("\"") + member + "\" must be a number that fits in 64 bits");
}

// Accepts an empty string; a missing member or another JSON type, null included, is refused.
QString requiredString(const Json &record, const char *member)
{
    const auto it = record.find(member);
    if (it == record.end() || !it->is_string())
        throw ManifestTypeError(std::string("\"") + member + "\" must be a string");
    return QString::fromStdString(it->get<std::string>());
}

// The "media_index" member, or why it cannot be used.
std::optional<MediaIndexRecord> readMediaIndexRecord(const Json &value, const QUrl &baseUri, QString *problem)
{
    const auto member = [&value](const char *name) {
        const auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    if (!value.is_object()) {
        *problem = QStringLiteral("\"media_index\" must be an object");
        return std::nullopt;
    }
    const Json *url = member("url");
    const Json *sha256 = member("sha256");
    const Json *size = member("size");
    if (!url || !url->is_string() || url->get<std::string>().empty()) {
        *problem = QStringLiteral("\"media_index\" needs the index's address as a string \"url\"");
        return std::nullopt;
    }
    MediaIndexRecord record;
    record.url = baseUri.resolved(QUrl(QString::fromStdString(url->get<std::string>())));
    if (!sha256 || !sha256->is_string() ||
        !isMediaDigest(QString::fromStdString(sha256->get<std::string>()))) {
        *problem = QStringLiteral("\"media_index\" needs a \"sha256\" of 64 hexadecimal digits");
        return std::nullopt;
    }
    record.sha256 = QString::fromStdString(sha256->get<std::string>()).toLower();
    // The order of the tests matters: an unsigned value is compared as unsigned before the last
    // test reads it as qint64, since 2^63 would turn negative there and slip under the upper
    // bound. A size written as 12.0 is refused, unlike in truncatedInteger.
    if (!size || !size->is_number_integer() || (!size->is_number_unsigned() && size->get<qint64>() < 0) ||
        (size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(kMaxMediaIndexBytes)) ||
        size->get<qint64>() > kMaxMediaIndexBytes) {
        *problem =
            QStringLiteral("\"media_index\" needs a \"size\" from 0 to %1 bytes").arg(kMaxMediaIndexBytes);
        return std::nullopt;
    }
    record.size = size->get<qint64>();
    return record;
}

} // namespace

Json parseManifestText(const char *begin, const char *end)
{
    // The reader calls back as each array or object opens, with the number of those
    // already open around it.
    const Json::parser_callback_t boundDepth = [](int depth, Json::parse_event_t event, Json &) {
        // The outermost object arrives with depth 0, so with a limit of 64 the 64th level (depth
        // 63) passes and the 65th throws.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxManifestDepth)
            throw ManifestFormatError(packtext::kManifestTooDeep);
        return true;
    };
    return Json::parse(begin, end, boundDepth);
}

AssetPack AssetPack::fromJson(const Json &value)
{
    if (!value.is_object())
        throw ManifestFormatError(packtext::kPackNotObject);
    AssetPack pack;
    const auto version = value.find("version");
    if (version == value.end())
        throw ManifestTypeError("\"version\" is missing");
    pack.version = truncatedInteger(*version, "version");
    // Files are named ID-VERSION: with a sign allowed, "a" version -1 and "a-" version 1
    // would share one name.
    if (pack.version < 0)
        throw ManifestTypeError("\"version\" must not be negative");
    pack.url = requiredString(value, "url");
    pack.sha256 = requiredString(value, "sha256");
    pack.entry = requiredString(value, "entry");
    const auto size = value.find("size");
    if (size != value.end() && !size->is_null())
        pack.size = truncatedInteger(*size, "size");
    const auto dependencies = value.find("dependencies");
    // A member that is not an array counts as no dependencies. An element that is not a string is
    // kept as its JSON text, so the number 7 becomes the id "7" instead of vanishing from the
    // list.
    if (dependencies != value.end() && dependencies->is_array()) {
        for (const Json &dependency : *dependencies)
            pack.dependencies.append(QString::fromStdString(
                dependency.is_string() ? dependency.get<std::string>() : dependency.dump()));
    }
    return pack;
}

AssetPackManifest AssetPackManifest::fromJson(const Json &document, QUrl baseUri)
{
    if (!document.is_object())
        throw ManifestFormatError(packtext::kManifestNotObject);
    const auto packs = document.find("packs");
    if (packs == document.end() || !packs->is_object())
        throw ManifestFormatError(packtext::kManifestPacksMissing);
    AssetPackManifest manifest;
    manifest._packs.reserve(packs->size());
    for (const auto &[id, record] : packs->items()) {
        const QString packId = QString::fromStdString(id);
        // The vector's size before the append is the position this pack is about to take, so the
        // insert must come first.
        manifest._index.insert(packId, qsizetype(manifest._packs.size()));
        manifest._packs.emplace_back(packId, AssetPack::fromJson(record));
    }
    const auto mediaIndex = document.find("media_index");
    if (mediaIndex != document.end() && !mediaIndex->is_null())
        manifest._mediaIndex = readMediaIndexRecord(*mediaIndex, baseUri, &manifest._mediaIndexProblem);
    // Moved last, because reading the media index above still resolves against it.
    manifest._baseUri = std::move(baseUri);
    return manifest;
}

const AssetPack *AssetPackManifest::find(const QString &packId) const
{
    const auto it = _index.constFind(packId);
    // The pointer leads into _packs, so it is valid only while this manifest lives and is not
    // assigned to.
    return it == _index.constEnd() ? nullptr : &_packs[size_t(*it)].second;
}

} // namespace brimble
