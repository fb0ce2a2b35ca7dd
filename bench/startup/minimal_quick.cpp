// The baseline of the start-up benchmark: the smallest Qt Quick window, closed as
// soon as its first frame has been drawn.
#include <QDateTime>
#include <QGuiApplication>
#include <QQuickView>
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickView view;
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
