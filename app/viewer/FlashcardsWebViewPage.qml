import QtQuick
import Brimble

// The content page: a pack's activity in a web view and the home/back button.
Item {
    id: root

    property string entryPath

    // The platform's back action: true when the page handled it itself.
    function handleSystemBack() {
        return page.handleSystemBack()
    }

    // The page is closed while its web view still exists, so that its media are
    // silenced before the view goes.
    function removedFromStack() {
        page.close()
    }

    // What the child sees from the tap until the page has drawn itself.
    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
    }

    // The first web view (and with it the web engine and its module) comes only once
    // the page's background is on the screen: setting the engine up holds this thread
    // for a while, and the tap is answered first. A view that an earlier page left is
    // taken again (PageWebViewPool) at once: that is quick, and its page starts loading
    // while the background goes to the screen.
    Item {
        id: webViewArea
        anchors.fill: parent
    }
    readonly property url webViewSource: Qt.resolvedUrl("PageWebViewHost.qml")
    // The view's type, loading on the QML engine's loader thread from the background's
    // first frame on: the web engine's module and libraries are read there while this
    // thread draws, and making the view then finds them loaded.
    property Component webViewType: null
    function showWebView() {
        const view = PageWebViewPool.take(webViewArea, webViewSource)
        webViewType = null
        if (!view)
            return
        view.anchors.fill = webViewArea
        view.prepare()
        page.webView = view.controller
        page.create()
    }
    Component.onCompleted: {
        if (PageWebViewPool.hasParked())
            showWebView()
    }
    Connections {
        property int swapped: 0
        target: root.Window.window
        enabled: swapped < 2 && !page.webView
        // The second frame after the page came (the first one may have been under way
        // before it); nothing else may ask for it.
        function onFrameSwapped() {
            if (++swapped >= 2) {
                root.showWebView()
            } else {
                root.webViewType = Qt.createComponent(root.webViewSource, Component.Asynchronous)
                root.Window.window.update()
            }
        }
    }

    FlashcardsWebViewPageState {
        id: page
        entryPath: root.entryPath
    }

    WebBackButton {
        objectName: "homeBackButton"
        x: Theme.backButtonMargin
        y: Theme.backButtonMargin
        size: Theme.backButtonSize
        visible: page.showHomeBackButton
        label: page.homeBackButtonLabel
        onTapped: page.handleHomeBackButtonTap()
    }
}
