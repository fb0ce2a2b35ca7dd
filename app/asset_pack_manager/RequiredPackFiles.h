#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace brimble {

// The files, besides their entry files, that the app's screens take from installed
// packs, by pack id (paths below the content directory). A pack counts as installed
// only when they exist, so that a tree without them is installed again. The home
// screen's background picture is the shared pack's bg.gif. The pack command line
// installs by the same rule.
inline QHash<QString, QStringList> requiredPackFiles()
{
    return {{QStringLiteral("shared_assets"), {QStringLiteral("shared_assets/bg.gif")}}};
}

} // namespace brimble
