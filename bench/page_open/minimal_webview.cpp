// The baseline of the page-open benchmark: the least a Qt Quick program does to show
// an installed page when a key is pressed. A full-screen window; Space creates a
// WebEngineView (its QML module is loaded on that first press, as the app loads its
// own) that fills the window and loads the file given on the command line; Escape
// destroys it again. Set up as the app sets up its window (shared OpenGL contexts,
// OpenGL scene graph).
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QUrl>

#include <cstdio>

namespace {
const char kRoot[] = R"(
import QtQuick
Rectangle {
    id: root
    color: "#3a7bd5"
    focus: true
    property Item view: null
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space && !root.view) {
            root.view = Qt.createQmlObject(
                'import QtWebEngine; WebEngineView { anchors.fill: parent }', root)
            root.view.url = pageUrl
        } else if (event.key === Qt.Key_Escape && root.view) {
            root.view.destroy()
            root.view = null
        }
    }
}
)";
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAGE_FILE\n", argv[0]);
        return 2;
    }
    QQuickView view;
    view.setTitle(QStringLiteral("bench-minimal-webview"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.engine()->rootContext()->setContextProperty(QStringLiteral("pageUrl"),
                                                     QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    QQmlComponent component(view.engine());
    component.setData(kRoot, QUrl());
    auto *root = qobject_cast<QQuickItem *>(component.create());
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    view.setContent(QUrl(), &component, root);
    if (QScreen *screen = view.screen())
        view.setGeometry(screen->geometry());
    view.showFullScreen();
    return app.exec();
}
