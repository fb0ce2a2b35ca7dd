#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace brimble {

// Anything that stops a build: a missing or malformed packs.json, a missing folder or
// entry file, an unknown dependency, a link that leads out of its pack, a write error.
class PackBuildError : public std::runtime_error {
public:
    explicit PackBuildError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

struct BuiltPack {
    QString id;
    qint64 version = 0;
    QString archiveName; // "<id>-<version>.zip", also the manifest's "url"
    QString sha256;
    qint64 size = 0;
};

// Builds the packs described by sourceDir/packs.json:
//
//   {"packs": {"songs": {"version": 3, "entry": "songs/index.html",
//                        "dependencies": ["shared_assets"]}, ...}}
//
// ("entry" defaults to "<id>/index.html", "dependencies" to none). Each pack's files
// are the folder sourceDir/<id>. Writes outDir/<id>-<version>.zip for each pack and
// outDir/manifest.json listing them, in the order of packs.json. The same sources
// always give the same bytes.
std::vector<BuiltPack> buildPacks(const QString &sourceDir, const QString &outDir);

// Writes one pack archive: every file and link below folder, sorted by name, inside a
// top-level folder topName; fixed timestamps; already-compressed media stored as they are.
void writePackArchive(const QString &folder, const QString &topName, const QString &archivePath);

} // namespace brimble
