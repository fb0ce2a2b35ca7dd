#pragma once

#include "AssetPackManifest.h"

#include <QString>

#include <chrono>

// Checks and helpers that the parts of the pack system (the manifest source, the
// installer and the installed packs) share.
namespace brimble::packcheck {

// Bounds on disk work done off the GUI thread: reading or writing one small file, and
// reading, hashing or deleting a whole tree.
inline constexpr std::chrono::milliseconds kSmallFileTimeLimit{30'000};
inline constexpr std::chrono::milliseconds kTreeTimeLimit{10 * 60'000};
// The work area of installs, below the content directory.
inline constexpr char kDownloadsFolder[] = "/.downloads";

QString text(const char *utf8);

// A pack id names a folder of the content directory and files of its work area, so it
// must be a single plain name without control characters.
bool isUsablePackId(const QString &packId);
// Throws PackRefusedError for an id that isUsablePackId refuses.
void requireUsablePackId(const QString &packId);
// The manifest's pack of that id, refused when there is none or its id cannot be used.
AssetPack usablePack(const AssetPackManifest &manifest, const QString &packId);
// The entry must name a file inside the pack's own folder.
bool entryLiesInPack(const QString &packId, const QString &entry);

// "0.5 KB", "3.4 MB", "?" for an unknown size.
QString formatBytes(qint64 byteCount);

} // namespace brimble::packcheck
