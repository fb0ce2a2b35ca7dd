#pragma once

#include "asset_pack_manager/PackProgress.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace brimble {

// The screens' view of the pack system: make sure a pack is installed, reporting
// progress, and complete with the absolute path of its entry file. Screens take it
// as a function so that tests can give them a scripted one.
using EnsurePackFunction = std::function<QCoro::Task<QString>(QString packId, AssetPackProgress onProgress)>;

// ensurePack of the app's one AssetPackManager.
EnsurePackFunction sharedEnsurePack();

// The text to show for a failure of ensurePack: an AssetPackException's message,
// or, for failures that carry no message for the user, `fallback`.
QString userMessageForPackFailure(std::exception_ptr error, const QString &fallback);

} // namespace brimble
