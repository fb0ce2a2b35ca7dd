#pragma once

#include <QString>

#include <functional>

namespace brimble {

// Called on the UI thread for each step of ensuring a pack: the pack concerned, its
// progress from 0.0 to 1.0 and a text for the user.
using AssetPackProgress = std::function<void(QString packId, double fraction, QString message)>;

} // namespace brimble
