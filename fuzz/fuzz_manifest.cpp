// libFuzzer target: manifest text as it comes from the content server or the stored
// copy. Whatever the bytes, the reader either refuses them or yields a document that
// can be walked, stored and read back as the same document. The same bytes go through
// the readers of the manifest's signature file and of the publisher key setting, which
// refuse or accept them without ever letting a forged signature verify.

#include "asset_pack_manager/AssetPackManifest.h"
#include "asset_pack_manager/ManifestSignature.h"

#include <nlohmann/json.hpp>

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

void fuzzSignature(const char *begin, std::size_t size)
{
    const QByteArray bytes(begin, qsizetype(size));
    try {
        if (brimble::readSignatureText(bytes).size() != brimble::kEd25519SignatureBytes)
            std::abort();
    } catch (const brimble::ManifestSignatureError &) {
    }
    const brimble::PublisherKeys keys = brimble::parsePublisherKeys(QString::fromUtf8(bytes));
    for (const QByteArray &key : keys.keys) {
        if (key.size() != brimble::kEd25519PublicKeyBytes)
            std::abort();
    }
    // A public key whose private half no one here has: nothing the fuzzer makes verifies.
    static const brimble::PublisherKeys publisher =
        brimble::parsePublisherKeys(QStringLiteral("4NCrY3Hpt4MMDr/fw1ziyj9HXt1zkrnMOFopBg8Phrg="));
    if (publisher.keys.size() != 1)
        std::abort();
    const qsizetype half = bytes.size() / 2;
    try {
        brimble::verifyManifestSignature(publisher, bytes.left(half), bytes.mid(half));
        std::abort();
    } catch (const brimble::ManifestSignatureError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *begin = reinterpret_cast<const char *>(data);
    fuzzSignature(begin, size);
    Json document;
    try {
        document = brimble::parseManifestText(begin, begin + size);
    } catch (const Json::exception &) {
        return 0;
    } catch (const brimble::ManifestFormatError &) {
        return 0;
    }
    try {
        brimble::manifestSerial(document);
    } catch (const brimble::ManifestSignatureError &) {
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
