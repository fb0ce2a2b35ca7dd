#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// Lets QML views find the app's own pictures: AppAssets.url("assets/card1.png").
class AppAssets : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QUrl url(const QString &relativePath) const;
    // A file on disk (for example inside the content directory) as a URL.
    Q_INVOKABLE QUrl fileUrl(const QString &path) const { return QUrl::fromLocalFile(path); }
};

} // namespace brimble
