#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// Gives the content viewer's views the URLs of app assets.
class ViewerAssets : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    // The file URL of an app asset by its path in the source tree
    // ("server_assets/source/shared_assets/left.png").
    Q_INVOKABLE QUrl url(const QString &relativePath) const;
};

} // namespace brimble
