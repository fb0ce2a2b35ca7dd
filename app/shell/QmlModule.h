#pragma once

class QQmlEngine;

namespace brimble {

// Makes the QML module "Brimble" known to an engine: registers its types (also when
// nothing else of the app library has been used yet) and adds the resource path
// where its files lie, which Qt 6.4 does not search by itself.
void useAppQmlModule(QQmlEngine &engine);

} // namespace brimble
