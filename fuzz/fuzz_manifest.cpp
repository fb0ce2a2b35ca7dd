// libFuzzer target: manifest text as it comes from the content server or the stored
// copy. Whatever the bytes, the reader either refuses them or yields a document that
// can be walked, stored and read back as the same document.

#include "asset_pack_manager/AssetPackManifest.h"

#include <nlohmann/json.hpp>

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *begin = reinterpret_cast<const char *>(data);
    Json document;
    try {
        document = brimble::parseManifestText(begin, begin + size);
    } catch (const Json::exception &) {
        return 0;
    } catch (const brimble::ManifestFormatError &) {
        return 0;
    }
    // The loader stores an accepted document as text and reads it back at the next start.
    const std::string stored = document.dump();
    if (brimble::parseManifestText(stored.data(), stored.data() + stored.size()) != document)
        std::abort();
    try {
        const auto manifest = brimble::AssetPackManifest::fromJson(
            document, QUrl(QStringLiteral("https://example.org/m.json")));
        for (const auto &[id, pack] : manifest.packs()) {
            if (manifest.find(id) == nullptr)
                std::abort();
        }
    } catch (const brimble::ManifestFormatError &) {
    } catch (const brimble::ManifestTypeError &) {
    }
    return 0;
}
