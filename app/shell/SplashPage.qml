pragma ComponentBehavior: Bound

import QtQuick
import Brimble

// The splash screen: the animated picture, and a card with the pack system's
// status line and progress. It takes no input.
Rectangle {
    id: page
    color: Theme.splashBackground

    BrimbleSplashPage {
        id: splash
    }

    // The music, the pack check and the animation start once the splash is on
    // screen, so that nothing delays its first frame.
    property bool shown: false
    Connections {
        id: firstFrame
        target: page.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            page.shown = true
            splash.start()
        }
    }
    // A window that is never drawn (minimised at start) must not hold the splash up.
    Timer {
        interval: 500
        running: !page.shown
        onTriggered: { page.shown = true; splash.start() }
    }
    // Without a window (a test of the view alone) start at once.
    Component.onCompleted: if (!page.Window.window) { page.shown = true; splash.start() }

    AnimatedImage {
        anchors.centerIn: parent
        height: parent.height
        width: parent.width
        fillMode: Image.PreserveAspectFit
        source: page.shown ? AppAssets.url("assets/main.gif") : ""
        playing: true
        asynchronous: true
        cache: false
    }

    Item {
        id: cardArea
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(560, parent.width - 2 * 56)
        height: card.height

        // A soft shadow: a few widening, fading outlines under the card.
        Repeater {
            model: 6
            Rectangle {
                required property int index
                x: -index * 2
                y: -index * 2 + 3
                width: card.width + index * 4
                height: card.height + index * 4
                radius: card.radius + index * 2
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.05 - index * 0.008)
            }
        }
        Rectangle {
            id: card
            width: parent.width
            height: column.implicitHeight + 32
            radius: 20
            color: Theme.splashCard

            Column {
                id: column
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                spacing: 12

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    width: Math.min(implicitWidth, column.width)

                    Text {
                        id: sparkle
                        text: "\u2726"
                        color: Theme.sparkle
                        font.pixelSize: 18
                        renderType: Text.NativeRendering
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        width: Math.min(implicitWidth, column.width - sparkle.width - 8)
                        text: splash.statusMessage
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        renderType: Text.NativeRendering
                        font.bold: true
                        color: Theme.statusText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                KidsProgressBar {
                    width: parent.width
                    barHeight: 9
                    value: splash.progress
                }
            }
        }
    }
}
