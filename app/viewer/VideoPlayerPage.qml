import QtQuick
import Brimble
import Brimble.WebView

// The video page: the player document in a web view and the back button.
Rectangle {
    id: root

    property string videoUrl
    property string thumbnailUrl

    color: Theme.videoBackground

    // The page is closed while its web view still exists, so that the video is
    // silenced before the view goes.
    function removedFromStack() {
        page.close()
    }

    PageWebEngineView {
        id: webView
        anchors.fill: parent
    }

    VideoPlayerPageState {
        id: page
        videoUrl: root.videoUrl
        thumbnailUrl: root.thumbnailUrl
        webView: webView.controller
    }

    WebBackButton {
        objectName: "backButton"
        x: Theme.backButtonMargin
        y: Theme.backButtonMargin
        size: Theme.backButtonSize
        label: page.backButtonLabel
        onTapped: page.handleBackButtonTap()
    }

    Component.onCompleted: page.create()
}
