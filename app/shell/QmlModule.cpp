#include "QmlModule.h"

#include "base/AppConfig.h"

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
    // The modules with a plugin of their own (the web view), loaded when a screen
    // first imports them. Searched last: the other imports never look there.
    const QString pluginModules = appPrivateLibraryDirectory() + QStringLiteral("/qml");
    QStringList paths = engine.importPathList();
    if (!paths.contains(pluginModules))
        engine.setImportPathList(paths << pluginModules);
}

} // namespace brimble
