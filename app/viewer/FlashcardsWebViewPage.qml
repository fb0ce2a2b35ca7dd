import QtQuick
import Brimble
import Brimble.WebView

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

    PageWebEngineView {
        id: webView
        anchors.fill: parent
        // Hidden until its first page has loaded: the engine's empty white first frame
        // never flashes over the screen.
        opacity: 0
        onLoadingChanged: if (!loading) opacity = 1
        Behavior on opacity { NumberAnimation { duration: 120 } }
    }

    FlashcardsWebViewPageState {
        id: page
        entryPath: root.entryPath
        webView: webView.controller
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

    Component.onCompleted: page.create()
}
