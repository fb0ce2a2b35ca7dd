import QtQuick
import QtQuick.Controls.Basic
import Brimble

// "Do you really want to leave?": closes with true (leave) or false (stay).
Item {
    id: dialogRoot
    property var dialog
    anchors.fill: parent

    Rectangle {
        id: frame
        anchors.centerIn: parent
        width: Math.min(430, parent.width - 48)
        height: card.height + 2 * Theme.dialogFrameWidth
        radius: Theme.dialogFrameRadius
        // A thin frame shaded from yellow to teal.
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Theme.exitFrameStart }
            GradientStop { position: 1.0; color: Theme.frameEnd }
        }

        Rectangle {
            id: card
            x: Theme.dialogFrameWidth
            y: Theme.dialogFrameWidth
            width: parent.width - 2 * Theme.dialogFrameWidth
            height: column.implicitHeight + 48
            radius: Theme.dialogCardRadius
            color: Theme.card

            Column {
                id: column
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.margins: 24
                spacing: 22

                Text {
                    width: parent.width
                    text: "Brimble ကနေ ထွက်ချင်တာ သေချာပြီလား?"
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: Theme.exitQuestion
                }
                Row {
                    width: parent.width
                    spacing: 12

                    Button {
                        id: stay
                        width: (parent.width - parent.spacing) / 2
                        height: 48
                        text: "မဟုတ်ပါ"
                        font.pixelSize: 17
                        font.weight: Font.ExtraBold
                        Accessible.name: text
                        contentItem: Text {
                            text: stay.text
                            font: stay.font
                            color: Theme.primary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 24
                            color: stay.down ? Theme.primaryContainer : Theme.card
                            border.color: Theme.primary
                            border.width: 2
                        }
                        onClicked: if (dialogRoot.dialog) dialogRoot.dialog.close(false)
                    }
                    Button {
                        id: leave
                        width: (parent.width - parent.spacing) / 2
                        height: 48
                        text: "ပိတ်မည်"
                        font.pixelSize: 17
                        font.weight: Font.ExtraBold
                        Accessible.name: text
                        contentItem: Text {
                            text: leave.text
                            font: leave.font
                            color: Theme.onPrimary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 24
                            color: leave.down ? Qt.darker(Theme.primary, 1.2) : Theme.primary
                        }
                        onClicked: if (dialogRoot.dialog) dialogRoot.dialog.close(true)
                    }
                }
            }
        }
        // Taps on the card do not reach the scrim.
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }
}
