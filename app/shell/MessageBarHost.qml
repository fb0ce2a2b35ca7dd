import QtQuick
import Brimble

// The transient message bar at the bottom of the screen. Messages queue up and are
// shown one after the other.
Item {
    id: host
    property var queue: []

    function enqueue(text, isError, durationMs) {
        queue.push({ text: text, isError: isError, durationMs: durationMs })
        if (!bar.visible)
            showNext()
    }
    function showNext() {
        if (queue.length === 0) {
            bar.visible = false
            return
        }
        const next = queue.shift()
        bar.text = next.text
        bar.isError = next.isError
        hideTimer.interval = next.durationMs
        bar.visible = true
        hideTimer.restart()
    }

    Timer {
        id: hideTimer
        onTriggered: host.showNext()
    }

    Rectangle {
        id: bar
        property string text
        property bool isError: false
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.messageBarMargin
        width: Math.min(parent.width - 2 * Theme.messageBarMargin, Theme.messageBarMaxWidth)
        height: row.implicitHeight + (isError ? 28 : 24)
        radius: isError ? Theme.errorBarRadius : Theme.messageBarRadius
        color: isError ? Theme.errorBar : Theme.messageBar
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text

        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: Theme.messageBarMargin
            anchors.rightMargin: Theme.messageBarMargin
            spacing: bar.isError ? 12 : 0

            WifiOffIcon {
                visible: bar.isError
                width: visible ? 24 : 0
                height: 24
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                width: row.width - (bar.isError ? 36 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: bar.text
                textFormat: Text.PlainText
                color: Theme.onGradient
                font.pixelSize: Theme.messageFontSize
                font.weight: bar.isError ? Font.DemiBold : Font.Normal
                wrapMode: Text.Wrap
            }
        }
    }
}
