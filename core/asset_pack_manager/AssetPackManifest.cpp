#include "AssetPackManifest.h"

#include "AssetPackTexts.h"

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
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(number);
    } else if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // 2^63 is exactly representable as a double; anything at or beyond it is out of range.
        if (std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return qint64(number);
    }
    throw ManifestTypeError(std::string("\"") + member + "\" must be a number that fits in 64 bits");
}

QString requiredString(const Json &record, const char *member)
{
    const auto it = record.find(member);
    if (it == record.end() || !it->is_string())
        throw ManifestTypeError(std::string("\"") + member + "\" must be a string");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

Json parseManifestText(const char *begin, const char *end)
{
    // The reader calls back as each array or object opens, with the number of those
    // already open around it.
    const Json::parser_callback_t boundDepth = [](int depth, Json::parse_event_t event, Json &) {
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
        manifest._index.insert(packId, qsizetype(manifest._packs.size()));
        manifest._packs.emplace_back(packId, AssetPack::fromJson(record));
    }
    manifest._baseUri = std::move(baseUri);
    return manifest;
}

const AssetPack *AssetPackManifest::find(const QString &packId) const
{
    const auto it = _index.constFind(packId);
    return it == _index.constEnd() ? nullptr : &_packs[size_t(*it)].second;
}

} // namespace brimble
