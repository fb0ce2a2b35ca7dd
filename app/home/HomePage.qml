pragma ComponentBehavior: Bound

import QtQuick
import Brimble

// The home screen: the shared background, the logo, the close and mute buttons and
// the grid of the menu's section cards. The layout is this file's; every decision
// (opening a section, music, leaving) is BrimbleHomePage's.
Item {
    id: page
    property var contentRootPath: null

    // Everything scales with the width (s kept within 0.42 and 1.0); the layout is
    // wide when the shorter side is at least 600.
    readonly property real sizeScale: Math.min(1.0, Math.max(0.42, width / 1840))
    readonly property bool wide: Math.min(width, height) >= 600
    readonly property int columns: 4
    readonly property real columnGap: 4
    readonly property real rowGap: 1
    // Buttons keep their right edges (and the mute button its bottom) 0.025 of the
    // screen from the edge.
    readonly property real edgeX: 0.025 * width
    readonly property real edgeY: 0.025 * height

    BrimbleHomePage {
        id: home
        contentRootPath: page.contentRootPath
    }

    // The background: the shared pack's animated picture stretched over the whole
    // screen, or a green-to-blue gradient without it.
    Rectangle {
        anchors.fill: parent
        visible: home.backgroundUrl.toString().length === 0
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.homeTop }
            GradientStop { position: 1.0; color: Theme.homeBottom }
        }
    }
    AnimatedImage {
        anchors.fill: parent
        visible: source.toString().length > 0
        source: home.backgroundUrl
        fillMode: Image.Stretch
        // Each frame is decoded when it is due: kept, the full-screen frames would
        // hold tens of MiB while the home screen is shown.
        cache: false
        playing: visible
    }

    Image {
        x: 0.001 * page.width
        y: 0.035 * page.height
        width: 0.22 * page.width
        fillMode: Image.PreserveAspectFit
        source: AppAssets.url("server_assets/source/shared_assets/main-logo.png")
        sourceSize.width: width * 2
        smooth: true
        mipmap: true
        Accessible.role: Accessible.Graphic
        Accessible.name: "Brimble Education"
    }

    ImageButton {
        objectName: "closeButton"
        size: 104 * page.sizeScale
        x: page.width - page.edgeX - size
        y: 0.02 * page.height
        image: "server_assets/source/shared_assets/close.png"
        label: "Close"
        onTapped: home.closeApp()
    }

    // The menu's box: the cards in four columns of square cells; it scrolls when its
    // rows do not fit.
    GridView {
        id: grid
        objectName: "menuGrid"
        readonly property real boxWidth: (page.wide ? 0.715 : 0.67) * page.width
        readonly property real cellSize: (boxWidth - (page.columns - 1) * page.columnGap) / page.columns
        x: (page.wide ? 0.27 : 0.205) * page.width
        height: (page.wide ? 0.76 : 0.81) * page.height
        y: page.height - (page.wide ? 0.015 * page.height : 0) - height
        // Each cell carries its gap on the right; the last column's lies outside the box.
        width: boxWidth + page.columnGap
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        cellWidth: cellSize + page.columnGap
        cellHeight: cellSize + page.rowGap
        model: home.menu
        delegate: Item {
            id: card
            required property string label
            required property string image
            required property int index
            width: grid.cellSize
            height: grid.cellSize

            Accessible.role: Accessible.Button
            Accessible.name: label
            Accessible.onPressAction: home.openCard(index)

            Image {
                anchors.fill: parent
                source: AppAssets.url(card.image)
                fillMode: Image.PreserveAspectFit
                sourceSize.width: width * 1.5
                smooth: true
                mipmap: true
                // Pressed: a little smaller and faded, from the touch on.
                scale: cardArea.pressed ? 0.94 : 1.0
                opacity: cardArea.pressed ? 0.8 : 1.0
                Accessible.role: Accessible.Graphic
                Accessible.name: card.label
            }
            MouseArea {
                id: cardArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: home.openCard(card.index)
            }
        }
    }

    ImageButton {
        objectName: "muteButton"
        size: (page.wide ? 104 : 112) * page.sizeScale
        x: page.width - page.edgeX - size
        y: page.height - page.edgeY - size
        image: home.muted ? "assets/speaker-on.png" : "assets/speaker-off.png"
        label: home.muted ? "Unmute background music" : "Mute background music"
        onTapped: home.toggleMusic()
    }
}
