import QtQuick
import QtWebEngine
import Brimble

// The content page: a pack's activity in a web view and the home/back button.
Item {
    id: root

    property string entryPath

    // The platform's back action: true when the page handled it itself.
    function handleSystemBack() {
        return page.handleSystemBack()
    }

    WebEngineView {
        id: webView
        anchors.fill: parent
    }

    FlashcardsWebViewPageState {
        id: page
        entryPath: root.entryPath
        webView: webView
    }

    WebBackButton {
        objectName: "homeBackButton"
        x: 12
        y: 12
        size: 48
        visible: page.showHomeBackButton
        label: page.homeBackButtonLabel
        onTapped: page.handleHomeBackButtonTap()
    }

    Component.onCompleted: page.create()
}
