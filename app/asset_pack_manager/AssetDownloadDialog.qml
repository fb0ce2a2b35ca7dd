import QtQuick
import Qt5Compat.GraphicalEffects
import Brimble

// The pack download dialog: an animated picture, the progress bar, the installer's
// message and the percentage. It shows whatever its holder says and cannot be
// closed by the user; its opener closes it.
Item {
    id: dialogRoot
    property var dialog
    // The state holder (PackDownloadStateHolder) given by the opener.
    property var downloadState
    anchors.fill: parent

    Item {
        id: cardBox
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        height: frame.height

        DropShadow {
            anchors.fill: frame
            source: frame
            radius: 18
            samples: 37
            verticalOffset: 6
            color: Theme.dialogShadow
        }
        // A thin frame shaded from orange to teal around the white card.
        Rectangle {
            id: frame
            width: parent.width
            height: card.height + 2 * Theme.dialogFrameWidth
            radius: Theme.dialogFrameRadius
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: Theme.downloadFrameStart }
                GradientStop { position: 1.0; color: Theme.frameEnd }
            }
            Rectangle {
                id: card
                x: Theme.dialogFrameWidth
                y: Theme.dialogFrameWidth
                width: parent.width - 2 * Theme.dialogFrameWidth
                height: content.implicitHeight + 44
                radius: Theme.dialogCardRadius
                color: Theme.card

                Column {
                    id: content
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 22
                    spacing: 16

                    AnimatedImage {
                        id: picture
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 150
                        height: 150
                        fillMode: Image.PreserveAspectFit
                        // A new source restarts the animation from its first frame.
                        source: AppAssets.url(dialogRoot.downloadState && dialogRoot.downloadState.done
                                              ? "assets/load_finished.gif" : "assets/load_start.gif")
                        playing: true
                    }
                    KidsProgressBar {
                        width: parent.width
                        barHeight: 13
                        value: dialogRoot.downloadState ? dialogRoot.downloadState.progress : 0
                    }
                    Row {
                        width: parent.width
                        spacing: 12
                        Text {
                            id: messageText
                            width: parent.width - percent.width - parent.spacing
                            // The last two words stay together, so a wrapped message never
                            // ends with one word alone on its line (Burmese breaks only at spaces).
                            text: dialogRoot.downloadState
                                  ? dialogRoot.downloadState.message.replace(/ (\S+\s*)$/, "\u00a0$1") : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 15
                            color: Theme.downloadMessage
                        }
                        Text {
                            id: percent
                            text: dialogRoot.downloadState ? dialogRoot.downloadState.percentText : "0%"
                            font.pixelSize: 22
                            font.weight: Font.ExtraBold
                            color: Theme.downloadPercent
                        }
                    }
                }
            }
        }
    }
}
