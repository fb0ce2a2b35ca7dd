#include "QmlModule.h"

#include <QQmlEngine>

extern void qml_register_types_Brimble();

namespace brimble {

void useAppQmlModule(QQmlEngine &engine)
{
    static const bool registered = [] {
        qml_register_types_Brimble();
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

} // namespace brimble
