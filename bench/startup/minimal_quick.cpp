// The baselines of the start-up benchmark, each closed as soon as its first frame has
// been drawn:
// - without arguments, the smallest Qt Quick window: no QML at all, the first frame
//   only clears the window;
// - with --qml, the smallest QML screen with text: Qt Quick's own module, one rounded
//   rectangle and one line of text (what any first screen of an app pays at least).
#include <QDateTime>
#include <QGuiApplication>
#include <QQuickView>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    const bool withQml = argc > 1 && std::strcmp(argv[1], "--qml") == 0;
    QGuiApplication app(argc, argv);
    QQuickView view;
    if (withQml)
        view.setSource(QUrl(QStringLiteral(
            "data:text/plain,import QtQuick\n"
            "Rectangle { color: \"%23F2F3F5\"\n"
            "  Rectangle { anchors.centerIn: parent; width: 400; height: 80; radius: 20\n"
            "    Text { anchors.centerIn: parent; text: \"Ready\"; font.pixelSize: 14 } } }")));
    else
        view.setSource(QUrl(QStringLiteral("data:text/plain,")));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0xF2, 0xF3, 0xF5));
    view.resize(1280, 720);
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [] {
            std::printf("first-frame-ms %lld\n", QDateTime::currentMSecsSinceEpoch());
            std::fflush(stdout);
            std::_Exit(0);
        },
        Qt::DirectConnection);
    view.show();
    return app.exec();
}
