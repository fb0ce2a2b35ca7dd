pragma ComponentBehavior: Bound

import QtQuick
import Brimble

// The home screen: the shared background, the logo, the close and mute buttons and
// the grid of eight section cards. All decisions are BrimbleHomePage's.
Item {
    id: page
    property var contentRootPath: null

    BrimbleHomePage {
        id: home
        contentRootPath: page.contentRootPath
        areaSize: Qt.size(page.width, page.height)
    }

    // The background: the shared pack's animated picture stretched over the whole
    // screen, or a green-to-blue gradient without it.
    Rectangle {
        anchors.fill: parent
        visible: home.backgroundUrl.toString().length === 0
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#7ED957" }
            GradientStop { position: 1.0; color: "#42C7E8" }
        }
    }
    AnimatedImage {
        anchors.fill: parent
        visible: source.toString().length > 0
        source: home.backgroundUrl
        fillMode: Image.Stretch
        cache: true
        playing: visible
    }

    Image {
        x: home.logoRect.x
        y: home.logoRect.y
        width: home.logoRect.width
        fillMode: Image.PreserveAspectFit
        source: AppAssets.url("server_assets/source/shared_assets/main-logo.png")
        sourceSize.width: width * 2
        smooth: true
        mipmap: true
        Accessible.role: Accessible.Graphic
        Accessible.name: "Brimble Education"
    }

    ImageButton {
        x: home.closeRect.x
        y: home.closeRect.y
        size: home.closeRect.width
        image: "server_assets/source/shared_assets/close.png"
        label: "Close"
        onTapped: home.closeApp()
    }

    GridView {
        id: grid
        x: home.gridRect.x
        y: home.gridRect.y
        // Each cell carries its gap on the right; the last column's lies outside the box.
        width: home.gridRect.width + 4
        height: home.gridRect.height
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        cellWidth: home.cellSize + 4
        cellHeight: home.cellSize + 1
        model: home.menuCards()
        delegate: Item {
            required property var modelData
            required property int index
            width: home.cellSize
            height: home.cellSize

            Accessible.role: Accessible.Button
            Accessible.name: modelData.label
            Accessible.onPressAction: home.openCard(index)

            Image {
                anchors.fill: parent
                source: AppAssets.url(parent.modelData.image)
                fillMode: Image.PreserveAspectFit
                sourceSize.width: width * 1.5
                smooth: true
                mipmap: true
                Accessible.role: Accessible.Graphic
                Accessible.name: parent.modelData.label
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: home.openCard(parent.index)
            }
        }
    }

    ImageButton {
        x: home.muteRect.x
        y: home.muteRect.y
        size: home.muteRect.width
        image: home.muted ? "assets/speaker-on.png" : "assets/speaker-off.png"
        label: home.muted ? "Unmute background music" : "Mute background music"
        onTapped: home.toggleMusic()
    }
}
