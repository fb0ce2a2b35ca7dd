/*
 * Vets pack ids and entry paths as plain strings, without touching the disk, before they become
 * paths, and formats sizes for display.
 */
#include "PackChecks.h"

#include "AssetPackException.h"
#include "AssetPackTexts.h"

#include <QDir>

#include <algorithm>

namespace brimble::packcheck {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The work area itself (".downloads") is out of reach. An id is also written into
// tab-separated lines and logs, so control characters (tabs, line breaks) are refused.
bool isUsablePackId(const QString &packId)
{
    // The leading-dot test also refuses "." and "..", which would name the content directory or
    // its parent.
    if (packId.isEmpty() || packId.startsWith(u'.') || packId.contains(u'/') || packId.contains(u'\\'))
        return false;
    return std::none_of(packId.cbegin(), packId.cend(), [](QChar c) {
        // U+2028 and U+2029 are separators in Unicode, not control characters, so the category
        // test alone would let them through.
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
}

void requireUsablePackId(const QString &packId)
{
    if (!isUsablePackId(packId))
        throw PackRefusedError(
            QStringLiteral("Refusing the pack id \"%1\": it cannot name a folder").arg(packId));
}

AssetPack usablePack(const AssetPackManifest &manifest, const QString &packId)
{
    const AssetPack *found = manifest.find(packId);
    if (!found)
        throw AssetPackException(text(packtext::kUnknownPack) + packId);
    requireUsablePackId(packId);
    return *found;
}

bool entryLiesInPack(const QString &packId, const QString &entry)
{
    if (entry.isEmpty() || entry.startsWith(u'/') || entry.contains(QChar(0)))
        return false;
    // Cleaning comes before the prefix test: for pack "math", "math/../art/a.html" becomes
    // "art/a.html" and fails. The added slash keeps "math2/a.html" out and refuses the bare folder
    // "math".
    const QString cleaned = QDir::cleanPath(entry);
    return cleaned.startsWith(packId + u'/') && !cleaned.split(u'/').contains(QStringLiteral(".."));
}

QString formatBytes(qint64 byteCount)
{
    if (byteCount <= 0)
        return QStringLiteral("?");
    // 1536 gives "1.5 KB"; 1048576 is the first size shown in MB, as "1.0 MB".
    if (byteCount < 1024 * 1024)
        return QString::number(double(byteCount) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(byteCount) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

} // namespace brimble::packcheck
