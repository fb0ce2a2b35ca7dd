import QtQuick
import QtWebEngine
import Brimble.WebView

// The content page's web view. It stays transparent (drawing all the same, so that
// the page's animation frames run) until the page in it has put its first frame on
// the screen: neither the engine's empty frame nor a half-drawn page shows over the
// page's background. A page that cannot be loaded, or that never reports its frame
// (no script), is shown once its load has ended.
PageWebEngineView {
    id: view

    property bool revealed: false

    opacity: revealed ? 1 : 0

    // Hidden again for the next page (a view an earlier page left).
    function prepare() {
        unreported.stop()
        revealed = false
    }

    Connections {
        target: view.controller
        function onPagePainted() {
            view.revealed = true
        }
    }
    onLoadingChanged: loadingInfo => {
        if (loadingInfo.status === WebEngineLoadingInfo.LoadFailedStatus)
            view.revealed = true
        else if (loadingInfo.status === WebEngineLoadingInfo.LoadSucceededStatus
                 && loadingInfo.url.toString() !== "about:blank")
            unreported.restart()
    }
    Timer {
        id: unreported
        interval: 1500
        onTriggered: view.revealed = true
    }
}
